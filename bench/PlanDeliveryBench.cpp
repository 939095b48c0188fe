// The daemon's handling of one plan answer, from the answer's bytes to the plan applied, the
// site filter's hosts file written and the plan handed to the per-user agents' publisher:
// one sync of the agent host against a transport that answers from memory. Run it under
// peak_rss beside `jq -c .` on the same document for the memory figure.
//
//   plan_delivery_bench write FILE     writes a plan of about 3.3 MB: 40,000 rules, 1,000
//                                      windows, 1,000 grants and 20,000 blocked names
//   plan_delivery_bench run FILE [N]   N syncs (default 1); prints the mean time of one

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "PlanDocuments.h"
#include "agent/daemon/PlanDelivery.h"
#include "agent/host/AgentHost.h"
#include "core/base/Clock.h"
#include "core/sites/SafeSearchPins.h"
#include "core/sites/SiteFilter.h"
#include "platform/linux/FileKeychain.h"
#include "support/TempDir.h"

namespace {

using namespace brindlecove;
using nlohmann::json;

// Answers the plan route with the document, read from its file as if it arrived then, and
// every other route with a good answer.
class FileTransport : public HttpTransport {
 public:
  explicit FileTransport(std::string planPath) : planPath_(std::move(planPath)) {}

  std::expected<HttpResponse, std::string> send(const HttpRequest& request) override {
    if (request.url.ends_with("/device-session/enforcement-plan")) {
      std::ifstream in(planPath_, std::ios::binary);
      std::string answer = R"({"policy_version":7,"plan":)";
      answer.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      answer += "}";
      return HttpResponse{200, std::move(answer)};
    }
    if (request.url.ends_with("/device-session/heartbeat")) {
      return HttpResponse{200, R"({"status":"linked"})"};
    }
    return HttpResponse{200, "{}"};
  }

 private:
  const std::string planPath_;
};

int usage() {
  std::fprintf(stderr, "usage: plan_delivery_bench write FILE | run FILE [SYNCS]\n");
  return 2;
}

int write(const char* path) {
  json plan = json::parse(bench::makePlanDocument(40'000, 1'000, 1'000));
  json blocked = json::array();
  for (int i = 0; i < 20'000; ++i) {
    blocked.push_back("site" + std::to_string(i) + ".example");
  }
  plan["web"] = {{"enabled", true}, {"blocked_domains", blocked}, {"safe_search", false}};
  plan["diagnostics_enabled"] = true;
  std::ofstream out(path, std::ios::binary);
  out << plan.dump();
  return out.good() ? 0 : 1;
}

int run(const char* path, int syncs) {
  if (!std::ifstream(path) || syncs < 1) {
    return usage();
  }

  testing::TempDir dir;
  FileTransport transport(path);
  FileKeychain keychain(dir / "System.keychain");
  if (!TokenStore(keychain, dir / "session").save("bench")) {
    std::fprintf(stderr, "could not store the credential\n");
    return 1;
  }
  DiagnosticMarker diagnostics(dir / "diagnostic.signal", dir / "diagnostic.pending",
                               DiagnosticFrameSource(dir / "reports"));
  SiteFilter filter(dir / "hosts");
  SafeSearchPins pins(dir / "pins.json",
                      [](const std::string&) { return std::vector<std::string>{}; });
  std::size_t published = 0;
  PlanDelivery delivery([&](std::string_view plan, bool) { published += plan.size(); }, filter,
                        pins, [](std::string_view) {}, [](std::string_view) {});
  SystemClock clock;
  AgentHostCallbacks callbacks;
  // Takes the callback's arguments as they are, whatever the plan callback hands on.
  callbacks.onPlan = [&delivery](const auto&... arguments) { delivery.deliverPlan(arguments...); };
  AgentHost host(AgentApi("https://family.example", transport),
                 TokenStore(keychain, dir / "session"), PolicyCache(dir / "plan.json"), diagnostics,
                 clock, AgentVersions{"1.0.0.1", "Linux 6.1.0"}, std::move(callbacks));

  const auto start = std::chrono::steady_clock::now();
  bool complete = true;
  for (int i = 0; i < syncs; ++i) {
    complete = host.sync() && complete;
  }
  const auto elapsed = std::chrono::steady_clock::now() - start;
  std::printf("%zu rules, %zu bytes published: %.3f ms per sync (mean of %d)%s\n",
              host.plan().appRules.size(), published / syncs,
              std::chrono::duration<double, std::milli>(elapsed).count() / syncs, syncs,
              complete ? "" : ", INCOMPLETE");
  return complete ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::string_view(argv[1]) == "write") {
    return write(argv[2]);
  }
  if (argc >= 3 && std::string_view(argv[1]) == "run") {
    return run(argv[2], argc >= 4 ? std::atoi(argv[3]) : 1);
  }
  return usage();
}
