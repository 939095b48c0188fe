// Runs one self-update attempt through the daemon's updater, as after a sync, but with a
// code signature that names a team (a Linux build has none, so the daemon never gets past
// that check here): the software question to the family server, last-attempt.json, the
// download and the package checks with the system's tools.
//   bc-update-attempt --api URL --token-file FILE --updates DIR --running VERSION
//                     [--download-host HOST] [--at SECONDS]
// --at fixes the attempt's time (seconds since the epoch; else the clock's). Prints the
// updater's lines and exits 0 once the attempt has ended. For end-to-end tests.
#include <curl/curl.h>

#include <charconv>
#include <chrono>
#include <iostream>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "agent/daemon/AgentUpdater.h"
#include "core/base/FileRead.h"
#include "core/base/Text.h"
#include "platform/CurlHttpTransport.h"
#include "platform/linux/SpawnToolRunner.h"
#include "support/FakeClock.h"
#include "support/FakePeerIdentity.h"

namespace {

constexpr char kTeam[] = "AB12CD34EF";
constexpr std::size_t kMaxTokenBytes = 4096;

int usage() {
  std::cerr << "usage: bc-update-attempt --api URL --token-file FILE --updates DIR --running "
               "VERSION [--download-host HOST] [--at SECONDS]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace brindlecove;
  const std::set<std::string> known = {"--api",     "--token-file",    "--updates",
                                       "--running", "--download-host", "--at"};
  std::map<std::string, std::string> options;
  for (int i = 1; i < argc; i += 2) {
    if (i + 1 >= argc || !known.contains(argv[i])) {
      return usage();
    }
    options[argv[i]] = argv[i + 1];
  }
  for (const char* required : {"--api", "--token-file", "--updates", "--running"}) {
    if (!options.contains(required)) {
      return usage();
    }
  }
  if (const auto problem = apiBaseProblem(options["--api"])) {
    std::cerr << *problem << "\n";
    return 2;
  }
  const auto token = readRegularFile(options["--token-file"], kMaxTokenBytes);
  if (!token) {
    std::cerr << "could not read " << options["--token-file"] << ": " << token.error().message()
              << "\n";
    return 2;
  }

  std::unique_ptr<Clock> clock = std::make_unique<SystemClock>();
  if (options.contains("--at")) {
    const std::string& at = options["--at"];
    long long seconds = 0;
    const auto [end, error] = std::from_chars(at.data(), at.data() + at.size(), seconds);
    if (error != std::errc() || end != at.data() + at.size()) {
      return usage();
    }
    clock = std::make_unique<testing::FakeClock>(
        std::chrono::system_clock::time_point(std::chrono::seconds(seconds)));
  }
  const std::set<std::string> hosts = options.contains("--download-host")
                                          ? std::set<std::string>{options["--download-host"]}
                                          : UpdateDecision::downloadHosts();

  curl_global_init(CURL_GLOBAL_DEFAULT);
  CurlHttpTransport transport;
  const SpawnToolRunner tools;
  const testing::FakeCodeSignature signature(std::nullopt, kTeam);
  AgentUpdater updater(
      AgentApi(options["--api"], transport), options["--running"],
      AgentUpdater::Services{transport, tools, signature, *clock,
                             [](std::string_view line) { std::cout << line << "\n"; }},
      options["--updates"], hosts);
  updater.maybeUpdate(text::trimmed(*token), clock->now());
  return 0;
}
