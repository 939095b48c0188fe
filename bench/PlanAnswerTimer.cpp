// The daemon's handling of one plan answer as a whole process, for bench/compare: FILE holds
// the server's whole answer (the plan under "plan"). The answer goes through
// AgentApi::enforcementPlan (parsed into a document tree, the plan re-encoded compactly), the
// diagnostics switch is read, the tree walked into the plan, the "web" section moved out and
// its blocked names read, as AgentHost::sync and PlanDelivery do. No file is written and no
// request made. Linked as the agent is (AgentApi needs libcurl's URL parser).
//
//   plan_answer_timer FILE [REPETITIONS]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <string>

#include <nlohmann/json.hpp>

#include "core/base/FileRead.h"
#include "core/base/JsonRead.h"
#include "core/plan/EnforcementPlan.h"
#include "core/server/AgentApi.h"
#include "core/sites/BlockedHosts.h"

namespace {

int usage() {
  std::fprintf(stderr, "usage: plan_answer_timer FILE [REPETITIONS]\n");
  return 2;
}

// Answers every request with the file's bytes, read at each request as if they arrived then.
class FileAnswer final : public brindlecove::HttpTransport {
 public:
  explicit FileAnswer(const char* path) : path_(path) {}
  std::expected<brindlecove::HttpResponse, std::string> send(
      const brindlecove::HttpRequest&) override {
    auto bytes = brindlecove::readWholeFile(path_);
    if (!bytes) {
      return std::unexpected(std::string("unreadable"));
    }
    return brindlecove::HttpResponse{200, std::move(*bytes)};
  }

 private:
  const char* path_;
};

int answer(const char* path, int repetitions) {
  using nlohmann::json;
  namespace json_read = brindlecove::json_read;
  if (repetitions < 1) {
    return usage();
  }
  FileAnswer transport(path);
  const brindlecove::AgentApi api("https://family.example", transport);
  std::size_t rules = 0;
  std::size_t names = 0;
  std::size_t bytes = 0;
  bool diagnostics = false;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < repetitions; ++i) {
    auto plan = api.enforcementPlan("bench");
    if (!plan) {
      return usage();
    }
    bytes = plan->document.size();
    diagnostics =
        json_read::truth(json_read::member(plan->value, "diagnostics_enabled")).value_or(false);
    rules = brindlecove::EnforcementPlan::parse(&plan->value).appRules.size();
    json rest = json::object();
    if (const auto web = plan->value.find("web"); web != plan->value.end()) {
      rest["web"] = std::move(*web);
    }
    plan->value = json();
    names = brindlecove::blockedHostsIn(rest).size();
  }
  const std::chrono::duration<double, std::milli> elapsed =
      std::chrono::steady_clock::now() - start;
  std::printf(
      "%zu rules, %zu blocked names, %zu bytes re-encoded, diagnostics %d: %.3f ms per "
      "answer (mean of %d, in process)\n",
      rules, names, bytes, diagnostics, elapsed.count() / repetitions, repetitions);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    return usage();
  }
  return answer(argv[1], argc >= 3 ? std::atoi(argv[2]) : 1);
}
