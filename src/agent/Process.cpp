/*
 * Small helpers shared by the process roles: stopping with a message, running a body on its own
 * thread, and settling the server address.
 */
#include "agent/Process.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <thread>

#include "core/base/Console.h"

namespace brindlecove {

void fail(std::string_view message) {
  // Flushed first so that earlier output appears before the error.
  std::cout.flush();
  console::err(message);
  std::exit(1);
}

void waitFor(const std::function<void()>& body) {
  std::thread task(body);
  task.join();
}

std::string resolvedApiBase(const ProcessContext& context) {
  const char* environment = std::getenv("BRINDLECOVE_API");
  auto resolved = resolveApiBase(
      context.settings, environment ? std::optional<std::string>(environment) : std::nullopt,
      context.productionApiBase);
  if (!resolved) {
    // Does not return, so the value below exists.
    fail(resolved.error());
  }
  return *resolved;
}

}  // namespace brindlecove
