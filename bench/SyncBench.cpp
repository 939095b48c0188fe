// One full sync of the agent host against the local family server on loopback: how many
// requests it makes and how long it takes, then the process's resident memory after ten.
// Given the address of a family server already running, it syncs once against that one and
// prints the session token too, so that bench/compare can replay the same requests with curl.
//
//   sync_bench [BASE_URL]

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "agent/host/AgentHost.h"
#include "core/Clock.h"
#include "platform/CurlHttpTransport.h"
#include "platform/linux/FileKeychain.h"
#include "support/LocalTestServer.h"
#include "support/TempDir.h"

namespace {

using namespace brindlecove;
using nlohmann::json;

std::string residentMemory() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) {
      return line.substr(6);
    }
  }
  return "unknown";
}

json post(HttpTransport& transport, const std::string& url, const json& body) {
  auto answer = transport.send({"POST", url, {{"Content-Type", "application/json"}}, body.dump()});
  return answer ? json::parse(answer->body, nullptr, false) : json();
}

std::size_t requestCount(HttpTransport& transport, const std::string& base) {
  auto answer = transport.send({"GET", base + "/_control/requests"});
  return answer ? json::parse(answer->body).size() : 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<testing::LocalFamilyServer> local;
  const std::string base = argc > 1 ? argv[1] : local.emplace().baseUrl();
  testing::TempDir dir;
  CurlHttpTransport transport;

  const json enrollment =
      post(transport, base + "/device-enrollment/start",
           {{"display_name", "bench"}, {"platform", "macos"}, {"installation_id", "bench"}});
  post(transport, base + "/_control/claim", {{"claim_token", enrollment["claim_token"]}});
  json blocked = json::array();
  for (int i = 0; i < 200; ++i) {
    blocked.push_back("site" + std::to_string(i) + ".example");
  }
  post(transport, base + "/_control/plan",
       {{"plan", {{"default_app_action", "allow"}, {"web", {{"blocked_domains", blocked}}}}}});

  FileKeychain keychain(dir / "System.keychain");
  TokenStore tokens(keychain, dir / "session");
  if (!tokens.save(enrollment["session_token"].get<std::string>())) {
    std::cerr << "could not store the credential\n";
    return 1;
  }
  DiagnosticMarker diagnostics(dir / "diagnostic.signal", dir / "diagnostic.pending",
                               DiagnosticFrameSource(dir / "reports"));
  SystemClock clock;
  AgentHostCallbacks callbacks;
  callbacks.inventory = [] {
    return std::vector<RunningApp>(40, RunningApp{"org.example.Editor", "Editor"});
  };
  AgentHost host(AgentApi(base, transport), TokenStore(keychain, dir / "session"),
                 PolicyCache(dir / "plan.json"), diagnostics, clock,
                 AgentVersions{"1.0.0.1", "Linux 6.1.0"}, std::move(callbacks));

  const std::size_t before = requestCount(transport, base);
  const auto start = std::chrono::steady_clock::now();
  const bool complete = host.sync();
  const auto elapsed = std::chrono::steady_clock::now() - start;
  const std::size_t requests = requestCount(transport, base) - before;
  std::printf("one sync: %s, %zu requests, %.2f ms wall time\n",
              complete ? "complete" : "INCOMPLETE", requests,
              std::chrono::duration<double, std::milli>(elapsed).count());

  if (argc > 1) {
    std::printf("token %s\n", enrollment["session_token"].get<std::string>().c_str());
    return complete ? 0 : 1;
  }
  for (int i = 1; i < 10; ++i) {
    host.sync();
  }
  std::printf("resident memory after 10 syncs: %s\n", residentMemory().c_str());
  return complete ? 0 : 1;
}
