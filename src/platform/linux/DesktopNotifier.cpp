#include "platform/linux/DesktopNotifier.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <string>
#include <vector>

#include "core/base/Console.h"
#include "platform/linux/ProcessHandle.h"
#include "platform/linux/Spawn.h"

extern char** environ;

namespace brindlecove {
namespace {

// Notification services read the body as markup; a name in it must stay plain text.
std::string escapedMarkup(std::string_view body) {
  std::string plain;
  for (const char c : body) {
    switch (c) {
      case '&':
        plain += "&amp;";
        break;
      case '<':
        plain += "&lt;";
        break;
      case '>':
        plain += "&gt;";
        break;
      default:
        plain += c;
    }
  }
  return plain;
}

}  // namespace

void DesktopNotifier::notify(std::string_view title, std::string_view body) {
  if (showOnDesktop(title, body)) {
    return;
  }
  std::string line(title);
  line += ": ";
  line += body;
  console::writeLine(options_.fallbackDescriptor, line);
}

bool DesktopNotifier::showOnDesktop(std::string_view title, std::string_view body) {
  const std::string tool = options_.notifySend.string();
  if (::access(tool.c_str(), X_OK) != 0) {
    return false;
  }
  std::vector<std::string> arguments = {tool, "--app-name=" + std::string(title), "--",
                                        std::string(title), escapedMarkup(body)};
  std::vector<char*> argv;
  for (auto& argument : arguments) {
    argv.push_back(argument.data());
  }
  argv.push_back(nullptr);

  SpawnActions actions;  // /dev/null as its standard descriptors, and nothing else
  pid_t child = 0;
  if (::posix_spawn(&child, tool.c_str(), actions.get(), nullptr, argv.data(), environ) != 0) {
    return false;
  }
  // Without a session bus the tool may wait long for a service that never answers.
  const auto process = ProcessHandle::open(child);
  if (process && !process->waitForExit(options_.timeout)) {
    process->signal(SIGKILL);
  }
  const int status = reapChild(child);
  return status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace brindlecove
