// Writes a plan document, or parses one as a whole process, for bench/compare.
//
//   plan_parse_timer write FILE [RULES WINDOWS GRANTS BLOCKED_NAMES]   (default 10000 0 0 0)
//   plan_parse_timer parse FILE [REPETITIONS]
//   plan_parse_timer answer FILE [REPETITIONS]
//
// parse is the per-user agent's reader (text straight into the plan). answer is the daemon's
// handling of one plan answer (FILE holds the server's whole answer, the plan under "plan"):
// the answer parsed into a document tree, the plan re-encoded compactly, the diagnostics
// switch read, the tree walked into the plan, then the "web" section's blocked names read, as
// the sync and the site filter's caller do. No file is written.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

#include "PlanDocuments.h"
#include "core/plan/EnforcementPlan.h"
#include "core/base/FileRead.h"
#include "core/base/JsonRead.h"
#include "core/server/AgentApi.h"
#include "core/sites/BlockedHosts.h"

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: plan_parse_timer write FILE [RULES WINDOWS GRANTS BLOCKED_NAMES] |"
               " parse FILE [REPETITIONS] | answer FILE [REPETITIONS]\n");
  return 2;
}

int write(const char* path, int rules, int windows, int grants, int blocked) {
  std::ofstream out(path, std::ios::binary);
  out << brindlecove::bench::makePlanDocument(rules, windows, grants, blocked);
  return out.good() ? 0 : 1;
}

int parse(const char* path, int repetitions) {
  const auto read = brindlecove::readWholeFile(path);
  if (!read || repetitions < 1) {
    return usage();
  }
  const std::string& document = *read;
  std::size_t rules = 0;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < repetitions; ++i) {
    rules = brindlecove::EnforcementPlan::parse(document).appRules.size();
  }
  const std::chrono::duration<double, std::milli> elapsed =
      std::chrono::steady_clock::now() - start;
  std::printf("%zu rules, %zu bytes: %.3f ms per parse (mean of %d, in process)\n", rules,
              document.size(), elapsed.count() / repetitions, repetitions);
  return 0;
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
  std::printf("%zu rules, %zu blocked names, %zu bytes re-encoded, diagnostics %d: %.3f ms per "
              "answer (mean of %d, in process)\n",
              rules, names, bytes, diagnostics, elapsed.count() / repetitions, repetitions);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string_view(argv[1]) == "write") {
    return write(argv[2], 10000, 0, 0, 0);
  }
  if (argc == 7 && std::string_view(argv[1]) == "write") {
    return write(argv[2], std::atoi(argv[3]), std::atoi(argv[4]), std::atoi(argv[5]),
                 std::atoi(argv[6]));
  }
  if (argc >= 3 && std::string_view(argv[1]) == "parse") {
    return parse(argv[2], argc >= 4 ? std::atoi(argv[3]) : 1);
  }
  if (argc >= 3 && std::string_view(argv[1]) == "answer") {
    return answer(argv[2], argc >= 4 ? std::atoi(argv[3]) : 1);
  }
  return usage();
}
