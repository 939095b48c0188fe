// Random, mutated and truncated plan documents through the parser and the engine: whatever
// arrives, nothing throws, the parsed plan keeps its invariants and decisions stay coherent.
#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/plan/EnforcementEngine.h"
#include "core/plan/EnforcementPlan.h"
#include "core/base/Text.h"
#include "support/PlanTreeWalk.h"

namespace brindlecove {
namespace {

using nlohmann::json;
using TimePoint = EnforcementEngine::TimePoint;

// A mostly valid document, so that cuts and small edits still reach deep into the parser. It
// already has some odd input: a fractional limit, a number for always_allowed, a window without id
// or label, a grant that expired long ago and a member named web.
const char kSample[] = R"({
  "timezone": "America/New_York",
  "default_app_action": "limited",
  "app_rules": [
    {"package_name": " com.example.Game\n", "action": "limited", "daily_limit_minutes": 45.9,
     "always_allowed": false},
    {"package_name": "org.mozilla.firefox", "action": "pending_review"},
    {"package_name": "com.apple.Terminal", "action": "block", "always_allowed": 1}
  ],
  "schedules": [
    {"id": "night", "kind": "bedtime", "label": "Bedtime", "days": [1, 2, 3, 4, 7],
     "start_minute": 1320, "end_minute": 420},
    {"days": [6], "start_minute": 540, "end_minute": 600}
  ],
  "pause": {"active": true, "scope": "recreational", "until_ms": 1717761600000},
  "time_grants": [{"package_name": "com.example.game", "minutes": 15,
                   "expires_at_ms": 1717765200000}, {"minutes": 5, "expires_at_ms": 1}],
  "app_exceptions": [{"package_name": "org.mozilla.firefox", "expires_at_ms": 1717765200000}],
  "web": {}, "diagnostics_enabled": true
})";

// Random objects draw their names from here, so oddly typed values land in members the parser
// looks at instead of being passed over as unknown.
const char* const kKeys[] = {"timezone",       "default_app_action",
                             "app_rules",      "schedules",
                             "pause",          "time_grants",
                             "app_exceptions", "package_name",
                             "action",         "daily_limit_minutes",
                             "always_allowed", "id",
                             "kind",           "label",
                             "days",           "start_minute",
                             "end_minute",     "active",
                             "scope",          "until_ms",
                             "minutes",        "expires_at_ms"};

// Each entry has to be valid UTF-8, because dump() in nlohmann::json throws on a string that is
// not. Broken bytes come in through mutated() and bytes() instead.
const char* const kTexts[] = {"",
                              " ",
                              "\n",
                              "allow",
                              "block",
                              "limited",
                              "pending_review",
                              "Block",
                              "UTC",
                              "America/New_York",
                              "Asia/Kathmandu",
                              "../../etc/passwd",
                              "/etc/localtime",
                              "com.example.game",
                              "COM.EXAMPLE.GAME ",
                              "Stra\u00DFe",
                              "\u212A",
                              "\xF0\x9F\x98\x80",
                              "a\tb"};

// All draws share one generator, so a fixed seed repeats a run, but adding or reordering a draw
// changes everything after it.
class Fuzzer {
 public:
  explicit Fuzzer(uint32_t seed) : random_(seed) {}

  // Returns 0 to count - 1. The count must be at least 1, since the distribution needs a lower
  // bound no greater than its upper one.
  int pick(int count) { return std::uniform_int_distribution<int>(0, count - 1)(random_); }

  // At depth 0 only the first seven cases can come up, all of them scalars. Arrays and objects
  // pass on depth - 1, which is what ends the recursion.
  json value(int depth) {
    switch (pick(depth > 0 ? 9 : 7)) {
      case 0:
        return nullptr;
      case 1:
        return pick(2) == 1;
      case 2:
        return integer();
      case 3:
        return std::uniform_real_distribution<double>(-3000, 3000)(random_);
      case 4: {
        // All but 0.5 lie outside the range of int64_t, which ends near 9.22e18, so casting them
        // straight to an integer would be undefined behaviour.
        const double huge[] = {1e300, -1e300, 9.3e18, -9.3e18, 1.8446744073709552e19, 0.5};
        return huge[pick(6)];
      }
      // Two cases share this branch to make text twice as likely as any other scalar kind.
      case 5:
      case 6:
        return kTexts[pick(std::size(kTexts))];
      case 7: {
        json array = json::array();
        for (int n = pick(5); n > 0; --n) {
          // Two elements in three are objects, the form that entries of the plan's lists take; the
          // rest may be anything.
          array.push_back(pick(3) == 0 ? value(depth - 1) : object(depth - 1));
        }
        return array;
      }
      default:
        return object(depth - 1);
    }
  }

  // Passes depth on unchanged, because value() does the counting down. A name drawn twice
  // overwrites the earlier value, so duplicate names cannot come from here.
  json object(int depth) {
    json object = json::object();
    for (int n = pick(8); n > 0; --n) {
      object[kKeys[pick(std::size(kKeys))]] = value(depth);
    }
    return object;
  }

  // Makes one to four edits, each overwriting, erasing or inserting at a random place. The text
  // must not run empty, as pick() needs a positive count; four edits remove at most 32 characters,
  // far fewer than kSample holds.
  std::string mutated(std::string document) {
    static const char kAlphabet[] = "{}[]\",:0123456789-.eE tfn\\\xff\x80";
    for (int n = 1 + pick(4); n > 0; --n) {
      const std::size_t at = static_cast<std::size_t>(pick(static_cast<int>(document.size())));
      switch (pick(3)) {
        case 0:
          // The - 1 leaves out the terminating zero of the array.
          document[at] = kAlphabet[pick(sizeof kAlphabet - 1)];
          break;
        case 1:
          // erase stops at the end of the string when fewer characters are left than asked for.
          document.erase(at, 1 + static_cast<std::size_t>(pick(8)));
          break;
        default:
          document.insert(at, 1, kAlphabet[pick(sizeof kAlphabet - 1)]);
      }
    }
    return document;
  }

  // Gives 0 to 63 bytes of any value, so empty documents and embedded zeros occur.
  std::string bytes() {
    std::string out(static_cast<std::size_t>(pick(64)), '\0');
    for (char& c : out) {
      c = static_cast<char>(pick(256));
    }
    return out;
  }

  // Values at the edges the code has to tell apart: 1439 is the last minute of a day and 1440 the
  // first beyond it, and the int64_t limits overflow in careless sums.
  int64_t integer() {
    const int64_t edges[] = {0,
                             1,
                             -1,
                             59,
                             60,
                             1439,
                             1440,
                             std::numeric_limits<int64_t>::max(),
                             std::numeric_limits<int64_t>::min(),
                             1717761600000};
    return edges[pick(std::size(edges))];
  }

  // Half the draws are the ends of the clock's range, where adding even a zone offset can
  // overflow. The others run from about 1843 to 2223.
  TimePoint time() {
    switch (pick(4)) {
      case 0:
        return TimePoint::min();
      case 1:
        return TimePoint::max();
      default:
        return TimePoint{std::chrono::seconds{
            std::uniform_int_distribution<int64_t>(-4'000'000'000, 8'000'000'000)(random_)}};
    }
  }

 private:
  std::mt19937 random_;
};

// What the engine may rely on after any parse, however damaged the text was.
void expectInvariants(const EnforcementPlan& plan) {
  for (const AppRule& rule : plan.appRules) {
    EXPECT_FALSE(rule.packageName.empty());
    EXPECT_EQ(text::trimmed(rule.packageName), rule.packageName);
    // A limit is either absent or positive; zero never stands for "no limit".
    EXPECT_TRUE(!rule.dailyLimitMinutes || *rule.dailyLimitMinutes > 0);
  }
  for (const ScheduleWindow& window : plan.schedules) {
    EXPECT_TRUE(window.startMinute >= 0 && window.startMinute < 1440);
    EXPECT_TRUE(window.endMinute >= 0 && window.endMinute < 1440);
    // Equal ends are ruled out, but an end below the start is fine and means an overnight window.
    EXPECT_NE(window.startMinute, window.endMinute);
    EXPECT_FALSE(window.days.empty());
    for (int day : window.days) {
      EXPECT_TRUE(day >= 1 && day <= 7);
    }
  }
  for (const TimeGrant& grant : plan.timeGrants) {
    EXPECT_GT(grant.minutes, 0);
  }
  // Unlike rule names, these are not required to be trimmed; the engine compares them as they are
  // given.
  for (const AppException& exception : plan.appExceptions) {
    EXPECT_FALSE(exception.packageName.empty());
  }
}

void expectCoherentDecisions(const EnforcementPlan& plan, Fuzzer& fuzzer) {
  // A blank name, one in mixed case and one that is not UTF-8. The plan's own rule names are added
  // so that rules get matched and not only the default action.
  std::vector<std::string> names = {"", "com.example.GAME", "\xff\xfe"};
  for (const AppRule& rule : plan.appRules) {
    names.push_back(rule.packageName);
  }
  for (const std::string& name : names) {
    const EnforcementDecision d =
        EnforcementEngine::decide(plan, name, fuzzer.integer(), fuzzer.time());
    const bool allowingReason = d.reason == EnforcementReason::allowed ||
                                d.reason == EnforcementReason::alwaysAllowed ||
                                d.reason == EnforcementReason::temporaryException;
    // Allowed has to follow from the reason alone: three reasons allow and all the others deny.
    EXPECT_EQ(d.allowed, allowingReason);
    EXPECT_EQ(d.label.has_value(), d.reason == EnforcementReason::scheduled);
    EXPECT_GE(d.minutesRemaining(), 0);
    // Denials must have a sentence and allowed decisions none, even for an empty or broken name.
    EXPECT_EQ(EnforcementEngine::explain(d, name).empty(), d.allowed);
    // The result is dropped; the call only has to return without throwing.
    EnforcementEngine::activeWindow(plan, fuzzer.time());
  }
}

// A failed ASSERT leaves only this function, so the calling loop goes on with its next document.
void check(const std::string& document, Fuzzer& fuzzer) {
  // Declared outside the macro, because ASSERT_NO_THROW runs its statement in a scope of its own
  // and the plan is needed afterwards.
  EnforcementPlan plan;
  ASSERT_NO_THROW(plan = EnforcementPlan::parse(document)) << document;
  expectInvariants(plan);
  ASSERT_NO_THROW(expectCoherentDecisions(plan, fuzzer)) << document;
}

// Shows that the seed document is kept in full; if entries were dropped here, the mutated
// documents would test far less. The long expired grant counts as well, since expiry is left to
// the engine.
TEST(EnforcementFuzzTest, SampleDocumentParses) {
  const EnforcementPlan plan = EnforcementPlan::parse(kSample);
  EXPECT_EQ(plan.appRules.size(), 3u);
  EXPECT_EQ(plan.schedules.size(), 2u);
  EXPECT_EQ(plan.timeGrants.size(), 2u);
  EXPECT_EQ(plan.appExceptions.size(), 1u);
}

TEST(EnforcementFuzzTest, TruncatedDocuments) {
  Fuzzer fuzzer(1);
  const std::string sample = kSample;
  // Starts at the empty document and stops one character short of the whole.
  for (std::size_t length = 0; length < sample.size(); ++length) {
    check(sample.substr(0, length), fuzzer);
  }
}

TEST(EnforcementFuzzTest, MutatedDocuments) {
  Fuzzer fuzzer(2);
  for (int i = 0; i < 2000; ++i) {
    // mutated() takes a copy, so every round starts from the sample and edits do not pile up.
    check(fuzzer.mutated(kSample), fuzzer);
  }
}

TEST(EnforcementFuzzTest, RandomBytes) {
  Fuzzer fuzzer(3);
  for (int i = 0; i < 2000; ++i) {
    check(fuzzer.bytes(), fuzzer);
  }
}

TEST(EnforcementFuzzTest, RandomlyTypedValues) {
  Fuzzer fuzzer(4);
  for (int i = 0; i < 2000; ++i) {
    // dump() gives well-formed JSON, so these documents get past the syntax and test the handling
    // of types and ranges.
    check(fuzzer.object(3).dump(), fuzzer);
  }
}

// Code that recurses once per bracket could exhaust the stack here, which would end the process
// instead of throwing.
TEST(EnforcementFuzzTest, DeeplyNestedDocument) {
  Fuzzer fuzzer(5);
  const std::string deep =
      R"({"app_rules":)" + std::string(100000, '[') + std::string(100000, ']') + "}";
  check(deep, fuzzer);
}

// Reading text straight into the plan agrees with walking the parsed tree on every kind of
// document the tests above make.
TEST(EnforcementFuzzTest, TextReadsAsTheTreeWalk) {
  Fuzzer fuzzer(7);
  std::vector<std::string> documents;
  const std::string sample = kSample;
  for (std::size_t length = 0; length < sample.size(); length += 7) {
    documents.push_back(sample.substr(0, length));
  }
  for (int i = 0; i < 1000; ++i) {
    documents.push_back(fuzzer.mutated(kSample));
    documents.push_back(fuzzer.object(3).dump());
    // Dropping the opening brace splices a second object onto the first, which can repeat
    // app_rules, something a json object cannot hold. An empty second object leaves a comma before
    // the closing brace, so malformed text is compared too.
    documents.push_back(R"({"app_rules":[)" + fuzzer.object(2).dump() + "]," +
                        fuzzer.object(2).dump().substr(1));
  }
  for (const std::string& document : documents) {
    const auto [text, tree] = testing::readBothWays(document);
    EXPECT_TRUE(text == tree) << document;
  }
}

// The engine's matching must agree with plain case-insensitive equality of the trimmed
// identifier, whatever mix of ASCII, folding-sensitive and broken characters a name holds.
TEST(EnforcementFuzzTest, NameMatchingAgreesWithCaseInsensitiveEquality) {
  const char* const kPieces[] = {"a",      "A", "s", "S", "\u00DF", "\u00E9", "\u00C9",
                                 "\u212A", "k", ".", " ", "\n",     "\xff",   "\xC3"};
  Fuzzer fuzzer(6);
  const auto randomName = [&] {
    std::string name;
    // At most five pieces from a small set, so that equal names turn up by chance.
    for (int n = fuzzer.pick(6); n > 0; --n) {
      name += kPieces[fuzzer.pick(std::size(kPieces))];
    }
    return name;
  };
  // Any instant would do, as the plan has no schedule, pause, grant or exception.
  const TimePoint now{};
  for (int i = 0; i < 20000; ++i) {
    const std::string ruleName = randomName();
    const std::string identifier = randomName();
    // Built without the parser, so the rule name may be empty or have blanks around it. Only the
    // identifier is trimmed: a rule for " a" does not match the identifier " a", which is compared
    // as "a".
    const EnforcementPlan plan{.appRules = {{ruleName, AppAction::block}}};
    const std::string trimmed = text::trimmed(identifier);
    // A blank identifier matches nothing, not even a rule with an empty name.
    const bool expected = !trimmed.empty() && text::equalsIgnoringCase(trimmed, ruleName);
    EXPECT_EQ(
        EnforcementEngine::decide(plan, identifier, 0, now).reason == EnforcementReason::blocked,
        expected)
        << "rule \"" << ruleName << "\", identifier \"" << identifier << "\"";
  }
}

}  // namespace
}  // namespace brindlecove
