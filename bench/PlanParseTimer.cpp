// Writes a plan document, or parses one as a whole process, for bench/compare.
//
//   plan_parse_timer write FILE [RULES WINDOWS GRANTS BLOCKED_NAMES]   (default 10000 0 0 0)
//   plan_parse_timer parse FILE [REPETITIONS]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

#include "PlanDocuments.h"
#include "core/plan/EnforcementPlan.h"
#include "core/base/FileRead.h"

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: plan_parse_timer write FILE [RULES WINDOWS GRANTS BLOCKED_NAMES] |"
               " parse FILE [REPETITIONS]\n");
  return 2;
}

// A path that cannot be opened leaves the stream failed, so the insertion writes nothing and the
// exit code is 1.
int write(const char* path, int rules, int windows, int grants, int blocked) {
  std::ofstream out(path, std::ios::binary);
  out << brindlecove::bench::makePlanDocument(rules, windows, grants, blocked);
  return out.good() ? 0 : 1;
}

int parse(const char* path, int repetitions) {
  const auto read = brindlecove::readWholeFile(path);
  // Rejecting counts below one also keeps the mean from dividing by zero; atoi turns text without
  // a leading number into 0, which ends here too.
  if (!read || repetitions < 1) {
    return usage();
  }
  const std::string& document = *read;
  std::size_t rules = 0;
  // The clock starts after the file is in memory, so disk time stays out of the figure.
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < repetitions; ++i) {
    // The parsed plan is a temporary, destroyed within the same statement, so each repetition also
    // times its release. Only the rule count outlives it, for the report.
    rules = brindlecove::EnforcementPlan::parse(document).appRules.size();
  }
  const std::chrono::duration<double, std::milli> elapsed =
      std::chrono::steady_clock::now() - start;
  std::printf("%zu rules, %zu bytes: %.3f ms per parse (mean of %d, in process)\n", rules,
              document.size(), elapsed.count() / repetitions, repetitions);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Argument counts are matched exactly for writing: either the file alone or all four sizes. A
  // partial list such as "write FILE 100" falls through to usage and exit code 2.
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
  return usage();
}
