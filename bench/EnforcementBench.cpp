#include <benchmark/benchmark.h>

#include "PlanDocuments.h"
#include "core/plan/EnforcementEngine.h"
#include "core/plan/EnforcementPlan.h"
#include "core/plan/IndexedPlan.h"

namespace brindlecove::bench {
namespace {

constexpr int kRules = 10000;
constexpr int kWindows = 1000;
constexpr int kGrants = 1000;

void BM_ParsePlanDocument(benchmark::State& state) {
  const std::string document = makePlanDocument(kRules, 0, 0);
  for (auto _ : state) {
    EnforcementPlan plan = EnforcementPlan::parse(document);
    benchmark::DoNotOptimize(plan);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(document.size()));
  state.counters["rules"] = kRules;
}
BENCHMARK(BM_ParsePlanDocument)->Unit(benchmark::kMillisecond);

// Indexing a parsed plan, once per plan the agent receives.
void BM_IndexPlan(benchmark::State& state) {
  const EnforcementPlan plan = EnforcementPlan::parse(makePlanDocument(kRules, kWindows, kGrants));
  for (auto _ : state) {
    IndexedPlan indexed(plan);
    benchmark::DoNotOptimize(indexed);
  }
}
BENCHMARK(BM_IndexPlan)->Unit(benchmark::kMillisecond);

// What was the worst case of a walk of the plan: the application's rule is the last one, no
// exception or window stops the walk, and the daily limit sums every grant.
void BM_DecideLastRule(benchmark::State& state) {
  const IndexedPlan indexed(EnforcementPlan::parse(makePlanDocument(kRules, kWindows, kGrants)));
  const EnforcementPlan& plan = indexed.plan();
  const std::string identifier = lastRuleName(kRules);
  const auto now = quietFreeSunday();
  for (auto _ : state) {
    EnforcementDecision decision = EnforcementEngine::decide(indexed, identifier, 10, now);
    benchmark::DoNotOptimize(decision);
  }
  state.counters["rules"] = static_cast<double>(plan.appRules.size());
  state.counters["windows"] = static_cast<double>(plan.schedules.size());
  state.counters["grants"] = static_cast<double>(plan.timeGrants.size());
}
BENCHMARK(BM_DecideLastRule)->Unit(benchmark::kMicrosecond);

// An application the plan does not name, with a non-ASCII identifier.
void BM_DecideUnnamedApplication(benchmark::State& state) {
  const IndexedPlan indexed(EnforcementPlan::parse(makePlanDocument(kRules, kWindows, kGrants)));
  const auto now = quietFreeSunday();
  for (auto _ : state) {
    EnforcementDecision decision =
        EnforcementEngine::decide(indexed, "org.example.\u00C9cole", 10, now);
    benchmark::DoNotOptimize(decision);
  }
}
BENCHMARK(BM_DecideUnnamedApplication)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace brindlecove::bench
