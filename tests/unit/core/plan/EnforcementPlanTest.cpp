/*
 * Checks how EnforcementPlan::parse turns documents, given as text or as decoded JSON, into plans.
 * Two tables feed the tests: kCases pairs each document with the plan it must give, while
 * kAwkwardDocuments holds text alone. ParsesDocuments settles expected values; the tests at the
 * end hand both tables, raw bytes and a generated document to testing::readBothWays and demand
 * that its two plans agree. PrintTo spells out both sides when a comparison fails, and has to stay
 * outside the unnamed namespace, because GoogleTest finds it by argument-dependent lookup in the
 * namespace of EnforcementPlan.
 */
#include "core/plan/EnforcementPlan.h"

#include <gtest/gtest.h>

#include <cctype>
#include <limits>
#include <ostream>
#include <string>

#include <nlohmann/json.hpp>

#include "support/PlanTreeWalk.h"

namespace brindlecove {

// Readable failure output for plan comparisons.
void PrintTo(const EnforcementPlan& plan, std::ostream* out) {
  *out << "{default " << rawValue(plan.defaultAppAction) << ", timezone \"" << plan.timezone
       << "\", rules [";
  // Names are quoted so that blanks and empty text show up in a failure. An absent limit prints as
  // none, which keeps it apart from a limit that holds a number, and the flag prints as 0 or 1
  // under the stream's default format.
  for (const AppRule& r : plan.appRules) {
    *out << "(\"" << r.packageName << "\" " << rawValue(r.action) << " limit "
         << (r.dailyLimitMinutes ? std::to_string(*r.dailyLimitMinutes) : "none") << " always "
         << r.alwaysAllowed << ")";
  }
  *out << "], windows [";
  // Windows print in plan order, since two plans with the same windows in another order are
  // different plans. The minutes print as held, so a window across midnight reads 1320-420.
  for (const ScheduleWindow& w : plan.schedules) {
    *out << "(\"" << w.id << "\" \"" << w.kind << "\" \"" << w.label << "\" days";
    // Days keep their order and repeats, because the parser does not sort or merge them: the list
    // {1, 7, 1} prints as "days 1 7 1".
    for (int day : w.days) {
      *out << " " << day;
    }
    *out << " " << w.startMinute << "-" << w.endMinute << ")";
  }
  *out << "], pause (" << plan.pause.active << " \"" << plan.pause.scope << "\" "
       << plan.pause.untilMs << "), grants [";
  // A grant without a name prints as a bare any, while an empty name prints as a pair of quotes.
  // The two are different values: the case "grant names kept as given" expects both, one from a
  // missing name and one from "".
  for (const TimeGrant& g : plan.timeGrants) {
    *out << "(" << (g.packageName ? "\"" + *g.packageName + "\"" : "any") << " " << g.minutes << " "
         << g.expiresAtMs << ")";
  }
  *out << "], exceptions [";
  // The quotes matter here too, as an exception may be named by a single space, which is kept and
  // not trimmed the way a rule name is.
  for (const AppException& e : plan.appExceptions) {
    *out << "(\"" << e.packageName << "\" " << e.expiresAtMs << ")";
  }
  *out << "]}";
}

namespace {

// The value a number too large for 64 bits ends at: a daily limit of 1e300 is expected as kMax,
// not as a dropped or wrapped value.
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
// The lower counterpart: a pause until -1e300 is expected to hold kMin.
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

// Builds an expected window from the members that decide when it applies. Kind and label are left
// to the defaults of ScheduleWindow, so a case using this helper also demands that the parser
// leaves those defaults in place. A case that expects its own kind or label has to spell the
// window out, as "window across midnight with every field" does.
ScheduleWindow window(std::string id, std::vector<int> days, int start, int end) {
  return ScheduleWindow{
      .id = std::move(id), .days = std::move(days), .startMinute = start, .endMinute = end};
}

// One row of the table: a document and the whole plan it must give. Since whole plans are
// compared, a row also fails when the document changes a member that the row does not mention.
struct Case {
  // Shown when the row fails, because the document itself does not say which rule it is meant to
  // exercise.
  const char* name;
  std::string document;
  // Designated initializers name only the members that should differ from the default plan; the
  // others take their default member values. An empty pair of braces is therefore the complete
  // default plan.
  EnforcementPlan expected;
};

// An element that is not an object voids its whole list, while an object with unusable members
// costs just that entry or falls back to a default. Fractions are cut towards zero before the
// range is judged: 45.9 gives 45, and 0.9 gives 0, which counts as no limit. Booleans read as 1
// and 0 where a number is wanted, but numeric text such as "30" does not count. A window that is
// kept needs a text id here, since any other gets a fresh UUID that no row could predict.
// TextReadsAsTheTreeWalk reuses these rows.
const Case kCases[] = {
    // Documents that give the default plan.
    {"empty bytes", "", {}},
    {"not JSON", "plan please", {}},
    {"array", R"([{"timezone":"Europe/Paris"}])", {}},
    {"string", R"("{\"timezone\":\"Europe/Paris\"}")", {}},
    {"number", "5", {}},
    {"truncated", R"({"timezone":"Europe/Paris","app_rules":[)", {}},
    {"invalid UTF-8", "{\"timezone\":\"Europe/Paris\xff\"}", {}},
    {"number beyond double", R"({"timezone":"Europe/Paris","pause":{"until_ms":1e400}})", {}},
    {"empty object", "{}", {}},
    {"keys of other readers", R"({"web":{},"diagnostics_enabled":true})", {}},

    // Top-level values.
    {"timezone kept unchecked", R"({"timezone":"Mars/Olympus"})", {.timezone = "Mars/Olympus"}},
    {"empty timezone kept", R"({"timezone":""})", {.timezone = ""}},
    {"timezone not text", R"({"timezone":5})", {}},
    {"default action",
     R"({"default_app_action":"pending_review"})",
     {.defaultAppAction = AppAction::pendingReview}},
    {"default action in another case", R"({"default_app_action":"Block"})", {}},
    {"default action not text", R"({"default_app_action":1})", {}},

    // App rules.
    {"one stray element voids the rules",
     R"({"app_rules":[{"package_name":"com.a","action":"block"},5]})",
     {}},
    {"the same rule alone",
     R"({"app_rules":[{"package_name":"com.a","action":"block"}]})",
     {.appRules = {{"com.a", AppAction::block, std::nullopt, false}}}},
    {"rules not a list", R"({"app_rules":{"package_name":"com.a","action":"block"}})", {}},
    {"rule names trimmed, blank or missing names dropped",
     R"({"app_rules":[{"package_name":"  com.a\n","action":"allow"},
                      {"package_name":"   ","action":"allow"},
                      {"action":"allow"},
                      {"package_name":7,"action":"allow"}]})",
     {.appRules = {{"com.a", AppAction::allow, std::nullopt, false}}}},
    {"actions compared exactly",
     R"({"app_rules":[{"package_name":"a","action":"Block"},
                      {"package_name":"b","action":"pending-review"},
                      {"package_name":"c"},
                      {"package_name":"d","action":"pending_review"}]})",
     {.appRules = {{"d", AppAction::pendingReview, std::nullopt, false}}}},
    {"daily limits",
     R"({"app_rules":[{"package_name":"a","action":"limited","daily_limit_minutes":0},
                      {"package_name":"b","action":"limited","daily_limit_minutes":"30"},
                      {"package_name":"c","action":"limited","daily_limit_minutes":45.9},
                      {"package_name":"d","action":"limited","daily_limit_minutes":-5},
                      {"package_name":"e","action":"limited","daily_limit_minutes":true},
                      {"package_name":"f","action":"limited","daily_limit_minutes":1e300},
                      {"package_name":"g","action":"limited","daily_limit_minutes":0.9}]})",
     {.appRules = {{"a", AppAction::limited, std::nullopt, false},
                   {"b", AppAction::limited, std::nullopt, false},
                   {"c", AppAction::limited, 45, false},
                   {"d", AppAction::limited, std::nullopt, false},
                   {"e", AppAction::limited, 1, false},
                   {"f", AppAction::limited, kMax, false},
                   {"g", AppAction::limited, std::nullopt, false}}}},
    {"always allowed from booleans or 1 and 0",
     R"({"app_rules":[{"package_name":"a","action":"block","always_allowed":true},
                      {"package_name":"b","action":"block","always_allowed":1},
                      {"package_name":"c","action":"block","always_allowed":0},
                      {"package_name":"d","action":"block","always_allowed":"true"},
                      {"package_name":"e","action":"block","always_allowed":2}]})",
     {.appRules = {{"a", AppAction::block, std::nullopt, true},
                   {"b", AppAction::block, std::nullopt, true},
                   {"c", AppAction::block, std::nullopt, false},
                   {"d", AppAction::block, std::nullopt, false},
                   {"e", AppAction::block, std::nullopt, false}}}},
    {"duplicate rules kept in order",
     R"({"app_rules":[{"package_name":"a","action":"block"},
                      {"package_name":"A","action":"allow","always_allowed":true}]})",
     {.appRules = {{"a", AppAction::block, std::nullopt, false},
                   {"A", AppAction::allow, std::nullopt, true}}}},

    // Schedule windows.
    {"window across midnight with every field",
     R"({"schedules":[{"id":"w1","kind":"bedtime","label":"Bedtime","days":[5,6],
                       "start_minute":1320,"end_minute":420}]})",
     {.schedules = {{"w1", "bedtime", "Bedtime", {5, 6}, 1320, 420}}}},
    {"kind and label defaults, empty id kept",
     R"({"schedules":[{"id":"","kind":3,"label":null,"days":[3],"start_minute":540,
                       "end_minute":600.7}]})",
     {.schedules = {window("", {3}, 540, 600)}}},
    {"window minutes equal, out of range or not numbers",
     R"({"schedules":[{"id":"equal","days":[1],"start_minute":600,"end_minute":600},
                      {"id":"1440","days":[1],"start_minute":1440,"end_minute":60},
                      {"id":"-1","days":[1],"start_minute":-1,"end_minute":60},
                      {"id":"text","days":[1],"start_minute":"60","end_minute":120},
                      {"id":"no end","days":[1],"start_minute":60},
                      {"id":"edges","days":[1],"start_minute":1439,"end_minute":0}]})",
     {.schedules = {window("edges", {1}, 1439, 0)}}},
    {"days filtered",
     R"({"schedules":[{"id":"mixed","days":[0,1,"2",7,8,1],"start_minute":0,"end_minute":60},
                      {"id":"none left","days":[0,8],"start_minute":0,"end_minute":60},
                      {"id":"no days","start_minute":0,"end_minute":60},
                      {"id":"days not a list","days":1,"start_minute":0,"end_minute":60},
                      {"id":"booleans and fractions","days":[true,7.9],"start_minute":0,
                       "end_minute":60}]})",
     {.schedules = {window("mixed", {1, 7, 1}, 0, 60),
                    window("booleans and fractions", {1, 7}, 0, 60)}}},

    // Pause.
    {"pause not an object", R"({"pause":true})", {}},
    {"pause with only active", R"({"pause":{"active":true}})", {.pause = {.active = true}}},
    {"pause with every field",
     R"({"pause":{"active":1,"scope":"all","until_ms":1717000000000.7}})",
     {.pause = {true, "all", 1717000000000}}},
    {"pause values of other types", R"({"pause":{"active":"yes","scope":5,"until_ms":"5"}})", {}},
    {"pause time saturates",
     R"({"pause":{"active":true,"until_ms":-1e300}})",
     {.pause = {true, "recreational", kMin}}},

    // Time grants.
    {"grants without positive minutes dropped",
     R"({"time_grants":[{"minutes":0},{"package_name":"a"},{"minutes":-3},{"minutes":"15"},
                        {"minutes":0.5}]})",
     {}},
    {"grant names kept as given",
     R"({"time_grants":[{"minutes":15},
                        {"minutes":15.9,"package_name":" com.a ","expires_at_ms":1717000000000},
                        {"minutes":5,"package_name":"","expires_at_ms":"soon"},
                        {"minutes":true,"package_name":5}]})",
     {.timeGrants = {{std::nullopt, 15, 0},
                     {" com.a ", 15, 1717000000000},
                     {"", 5, 0},
                     {std::nullopt, 1, 0}}}},

    // App exceptions.
    {"exceptions need a name of at least one character",
     R"({"app_exceptions":[{"package_name":""},{"package_name":" "},{"expires_at_ms":5},
                           {"package_name":"com.a","expires_at_ms":1717000000000}]})",
     {.appExceptions = {{" ", 0}, {"com.a", 1717000000000}}}},
    {"exceptions with a stray element",
     R"({"app_exceptions":[{"package_name":"com.a"},"com.b"]})",
     {}},
};

TEST(EnforcementPlanTest, ParsesDocuments) {
  for (const Case& c : kCases) {
    // EXPECT rather than ASSERT lets the loop go on after a failure, so one run reports every
    // broken row, each under its name.
    EXPECT_EQ(EnforcementPlan::parse(c.document), c.expected) << c.name;
  }
}

// Pins the values that the empty braces in kCases stand for. Without this test, a changed default
// would move the parser's result and the expected plan together, and those rows would still pass.
TEST(EnforcementPlanTest, DefaultPlanAllowsEverything) {
  const EnforcementPlan plan;
  // The starting point for an unreadable document: no app is blocked by default, and the empty
  // lists below add no rule or window that could restrict one.
  EXPECT_EQ(plan.defaultAppAction, AppAction::allow);
  EXPECT_EQ(plan.timezone, "UTC");
  EXPECT_TRUE(plan.appRules.empty());
  EXPECT_TRUE(plan.schedules.empty());
  EXPECT_TRUE(plan.timeGrants.empty());
  EXPECT_TRUE(plan.appExceptions.empty());
  // A new plan has to hold the same pause as PauseState::none. The three lines after this one then
  // fix what that shared value contains, so both are covered.
  EXPECT_EQ(plan.pause, PauseState::none);
  EXPECT_FALSE(PauseState::none.active);
  // The scope has a non-empty default even though nothing is paused. The case "pause time
  // saturates" relies on it: its document gives no scope, and the expected pause holds
  // "recreational".
  EXPECT_EQ(PauseState::none.scope, "recreational");
  EXPECT_EQ(PauseState::none.untilMs, 0);
}

// Exercises the overload that takes a pointer to an already decoded value. It follows the same
// top-level rule as the text overload: whatever is not an object gives the default plan.
TEST(EnforcementPlanTest, ParsesDecodedValues) {
  // The extra pair of braces makes the single element an object, so this is
  // [{"timezone":"Europe/Paris"}]. Its element would be a good plan by itself, which shows that a
  // list is not unwrapped.
  const nlohmann::json array = nlohmann::json::array({{{"timezone", "Europe/Paris"}}});
  // A braced list whose elements are all pairs starting with text becomes an object in this
  // library, so this is the same content without the list around it.
  const nlohmann::json object = {{"timezone", "Europe/Paris"}};
  // A null pointer is accepted and means that there is no document; it must not be dereferenced.
  EXPECT_EQ(EnforcementPlan::parse(nullptr), EnforcementPlan{});
  EXPECT_EQ(EnforcementPlan::parse(&array), EnforcementPlan{});
  EXPECT_EQ(EnforcementPlan::parse(&object).timezone, "Europe/Paris");
}

// Tells whether the text has the canonical shape of a UUID in capitals: 36 characters, hyphens at
// four fixed places and hexadecimal digits elsewhere. Version and variant digits are not examined,
// so this checks the form and not how the value was made.
bool isCanonicalUpperCaseUuid(const std::string& id) {
  // With the length settled first, the loop can test positions alone, and a text cut short after a
  // valid prefix cannot pass.
  if (id.size() != 36) {
    return false;
  }
  for (std::size_t i = 0; i < id.size(); ++i) {
    // Groups of 8, 4, 4, 4 and 12 digits put the hyphens at 8, 8+1+4 = 13, 13+1+4 = 18 and 18+1+4
    // = 23; the last group fills 24 to 35.
    const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    const char c = id[i];
    // Each place accepts one kind of character only: a hyphen among the digits fails just as a
    // digit in a hyphen's place does. Letters a to f in lower case fail as well.
    if (hyphen ? c != '-' : !(std::isdigit(c) || (c >= 'A' && c <= 'F'))) {
      return false;
    }
  }
  return true;
}

// An id that is not text is replaced, not treated as a reason to drop the window. Empty text is
// different: it is a given id and stays empty, as the case "kind and label defaults, empty id
// kept" shows.
TEST(EnforcementPlanTest, WindowWithoutIdGetsAFreshUuid) {
  const std::string document =
      R"({"schedules":[{"id":7,"days":[1],"start_minute":0,"end_minute":60}]})";
  // The same document is parsed twice so that the two generated ids can be compared. A fixed id,
  // or one derived from the content, would pass the shape check but fail the last line.
  const EnforcementPlan first = EnforcementPlan::parse(document);
  const EnforcementPlan second = EnforcementPlan::parse(document);
  // ASSERT stops the test here if the window was dropped, because indexing an empty vector below
  // would be undefined behaviour.
  ASSERT_EQ(first.schedules.size(), 1u);
  ASSERT_EQ(second.schedules.size(), 1u);
  EXPECT_TRUE(isCanonicalUpperCaseUuid(first.schedules[0].id)) << first.schedules[0].id;
  EXPECT_NE(first.schedules[0].id, second.schedules[0].id);
}

// Documents where reading text straight into the plan could part from walking a parsed tree:
// values of every wrong type, nesting where none is wanted, duplicate keys (the last counts),
// numbers at and past the limits, escapes and bytes that are not UTF-8.
const char* const kAwkwardDocuments[] = {
    // Whole documents.
    " \n{} ",
    "\xEF\xBB\xBF{\"timezone\":\"Europe/Paris\"}",
    R"({"timezone":"Europe/Paris"} x)",
    R"({"timezone":"Europe/Paris"}{"timezone":"Asia/Tokyo"})",
    R"({"timezone":"Europe/Paris"} /* note */)",
    R"({"timezone":"Europe/Paris",})",
    R"({'timezone':'Europe/Paris'})",
    "null",
    "[]",
    R"([{"app_rules":[{"package_name":"a","action":"block"}]}])",
    R"({"app_rules":[{"package_name":"a","action":"block"}]}])",

    // Duplicate keys at the top level: the last counts, whatever either holds.
    R"({"timezone":"Europe/Paris","timezone":"Asia/Tokyo"})",
    R"({"timezone":"Europe/Paris","timezone":5})",
    R"({"timezone":{"a":"b"},"timezone":"Asia/Tokyo"})",
    R"({"default_app_action":"block","default_app_action":"nonsense"})",
    R"({"default_app_action":"block","default_app_action":null})",
    R"({"app_rules":[{"package_name":"a","action":"block"}],"app_rules":5})",
    R"({"app_rules":5,"app_rules":[{"package_name":"a","action":"block"}]})",
    R"({"app_rules":[{"package_name":"a","action":"block"}],
        "app_rules":[{"package_name":"b","action":"allow"}]})",
    R"({"app_rules":[{"package_name":"a","action":"block"}],"app_rules":[1]})",
    R"({"app_rules":[{"package_name":"a","action":"block"}],"app_rules":{}})",
    R"({"app_rules":[{"package_name":"a","action":"block"}],"app_rules":[]})",
    R"({"pause":{"active":true},"pause":{"scope":"all"}})",
    R"({"pause":{"active":true},"pause":[{"active":true}]})",
    R"({"pause":{"active":true},"pause":null})",
    R"({"schedules":[{"id":"a","days":[1],"start_minute":0,"end_minute":5}],
        "schedules":"none"})",
    R"({"time_grants":[{"minutes":5}],"time_grants":[{"minutes":6},{"minutes":7}]})",
    R"({"app_exceptions":[{"package_name":"a"}],"app_exceptions":[{"package_name":"b"},[]]})",

    // Duplicate members of an entry.
    R"({"app_rules":[{"package_name":"a","action":"block","package_name":"b"}]})",
    R"({"app_rules":[{"package_name":"a","action":"block","package_name":5}]})",
    R"({"app_rules":[{"package_name":["a"],"action":"block","package_name":"c"}]})",
    R"({"app_rules":[{"package_name":"a","action":"block","action":"Block"}]})",
    R"({"app_rules":[{"package_name":"a","action":"limited","daily_limit_minutes":5,
                      "daily_limit_minutes":"5"}]})",
    R"({"app_rules":[{"package_name":"a","action":"block","always_allowed":true,
                      "always_allowed":{}}]})",
    R"({"schedules":[{"id":"a","days":[1,2],"start_minute":0,"end_minute":5,"days":[3]}]})",
    R"({"schedules":[{"id":"a","days":[1,2],"start_minute":0,"end_minute":5,"days":3}]})",
    R"({"schedules":[{"id":"a","days":5,"start_minute":0,"end_minute":5,"days":[4]}]})",
    R"({"schedules":[{"id":"a","id":null,"days":[1],"start_minute":0,"end_minute":5}]})",
    R"({"schedules":[{"id":"a","days":[1],"start_minute":0,"end_minute":5,"end_minute":0}]})",
    R"({"pause":{"active":true,"active":"yes","until_ms":5,"until_ms":[5]}})",
    R"({"time_grants":[{"minutes":5,"minutes":-1},{"minutes":-1,"minutes":5}]})",
    R"({"app_exceptions":[{"package_name":"a","package_name":""}]})",

    // Values of the wrong type everywhere.
    R"({"timezone":null,"default_app_action":true,"app_rules":"a","schedules":1,
        "pause":"on","time_grants":false,"app_exceptions":null})",
    R"({"timezone":[],"default_app_action":{},"app_rules":{},"schedules":{},"pause":[],
        "time_grants":{},"app_exceptions":{}})",
    R"({"app_rules":[null]})",
    R"({"app_rules":[{"package_name":"a","action":"block"},"b"]})",
    R"({"app_rules":["b",{"package_name":"a","action":"block"}]})",
    R"({"app_rules":[{"package_name":"a","action":"block"},true,{"package_name":"c",
                      "action":"block"}]})",
    R"({"app_rules":[{"package_name":{"x":"a"},"action":["block"],"daily_limit_minutes":{},
                      "always_allowed":[]}]})",
    R"({"app_rules":[{"package_name":"a","action":"limited","daily_limit_minutes":null,
                      "always_allowed":null}]})",
    R"({"schedules":[{"id":5,"kind":[],"label":{},"days":[1],"start_minute":true,
                      "end_minute":60}]})",
    R"({"schedules":[{"id":"a","days":[1],"start_minute":false,"end_minute":true}]})",
    R"({"pause":{"active":null,"scope":null,"until_ms":null}})",
    R"({"pause":{"active":{},"scope":[],"until_ms":{}}})",
    R"({"time_grants":[{"minutes":5,"package_name":null,"expires_at_ms":null}]})",
    R"({"app_exceptions":[{"package_name":null},{"package_name":"a","expires_at_ms":true}]})",

    // Nesting where none is wanted, and keys at the wrong level.
    R"({"app_rules":[[{"package_name":"a","action":"block"}]]})",
    R"({"app_rules":[{"package_name":"a","action":"block","x":{"app_rules":[1],"y":[[[]]]}}]})",
    R"({"schedules":[{"id":"a","days":[[1],2,{"d":3},null,"4",true,[[5]],6.5],
                      "start_minute":0,"end_minute":5}]})",
    R"({"schedules":[{"id":"a","days":[[1,2]],"start_minute":0,"end_minute":5}]})",
    R"({"pause":{"active":true,"pause":{"active":false},"scope":{"scope":"x"}}})",
    R"({"web":{"timezone":"Asia/Tokyo","app_rules":[{"package_name":"a","action":"block"}]}})",
    R"({"package_name":"a","action":"block","minutes":5,"days":[1]})",
    R"({"other":[{"timezone":"Asia/Tokyo"}],"timezone":"Europe/Paris"})",
    R"({"a":[[[[[[[[[[{"b":[[[[{}]]]]}]]]]]]]]]],"timezone":"Europe/Paris"})",
    R"({"time_grants":[{"minutes":5,"nested":{"minutes":-1}}]})",

    // Numbers at and past the limits.
    R"({"pause":{"until_ms":9223372036854775807}})",
    R"({"pause":{"until_ms":9223372036854775808}})",
    R"({"pause":{"until_ms":18446744073709551615}})",
    R"({"pause":{"until_ms":18446744073709551616}})",
    R"({"pause":{"until_ms":-9223372036854775808}})",
    R"({"pause":{"until_ms":-9223372036854775809}})",
    R"({"pause":{"until_ms":1e308,"active":-0.0}})",
    R"({"pause":{"until_ms":-1.7976931348623157e308,"active":1.0}})",
    R"({"pause":{"until_ms":9.2233720368547758e18,"active":1e0}})",
    R"({"pause":{"until_ms":-0,"active":0.0000000000000000001}})",
    R"({"pause":{"until_ms":1e-400,"active":0}})",
    R"({"pause":{"until_ms":1E400}})",
    R"({"pause":{"until_ms":-1e400}})",
    R"({"pause":{"until_ms":01}})",
    R"({"pause":{"until_ms":1.}})",
    R"({"pause":{"until_ms":+1}})",
    R"({"pause":{"until_ms":NaN}})",
    R"({"app_rules":[{"package_name":"a","action":"limited",
                      "daily_limit_minutes":18446744073709551615}]})",
    R"({"app_rules":[{"package_name":"a","action":"limited","daily_limit_minutes":-1e300}]})",
    R"({"app_rules":[{"package_name":"a","action":"block","always_allowed":18446744073709551615}]})",
    R"({"app_rules":[{"package_name":"a","action":"block","always_allowed":-1}]})",
    R"({"schedules":[{"id":"a","days":[1.9999999999999999,7.0000001,1e300,-1e300,
                      9223372036854775808],"start_minute":1439.9,"end_minute":-0.5}]})",
    R"({"schedules":[{"id":"a","days":[1],"start_minute":1e300,"end_minute":0}]})",
    R"({"time_grants":[{"minutes":1e-300},{"minutes":9223372036854775808,
                        "expires_at_ms":-1e19}]})",

    // Escapes.
    R"({"\u0074imezone":"Europe\/Paris","app_rules":[{"package_\u006Eame":"a","action":"bl\u006Fck"}]})",
    R"({"app_rules":[{"package_name":"\u00A0com.a\u2003","action":"block"},
                     {"package_name":"\u3000\u2028","action":"block"},
                     {"package_name":"\u0085com.b\u180E","action":"block"},
                     {"package_name":"\ud83d\ude00 ","action":"block"}]})",
    R"({"app_rules":[{"package_name":"\t\n\r\f\b com.a \u000b","action":"allow"}]})",
    R"({"app_rules":[{"package_name":"a\u0000b","action":"allow"},
                     {"package_name":"\u0000","action":"allow"}]})",
    R"({"app_rules":[{"package_name":"\"quoted\" \\ name","action":"allow"}]})",
    R"({"timezone":"\ud800"})",
    R"({"timezone":"\udc00\ud800"})",
    R"({"timezone":"\ud83d\u0041"})",
    R"({"timezone":"\x"})",
    R"({"timezone":"\u12"})",
    "{\"timezone\":\"tab\there\"}",
    "{\"timezone\":\"new\nline\"}",
    R"({"app_exceptions":[{"package_name":"\u0020"}],"time_grants":[{"minutes":1,
        "package_name":"\u0020a\u0020"}]})",

    // Bytes that are not UTF-8, in values and in keys.
    "{\"timezone\":\"\xFF\"}",
    "{\"timezone\":\"\xC0\xAF\"}",
    "{\"timezone\":\"\xED\xA0\x80\"}",
    "{\"timezone\":\"\xF4\x90\x80\x80\"}",
    "{\"timezone\":\"\xE2\x82\"}",
    "{\"\xFF\":1,\"timezone\":\"Europe/Paris\"}",
    "{\"app_rules\":[{\"package_name\":\"\xC3\xA9t\xC3\xA9\",\"action\":\"block\"}]}",
    "{\"app_rules\":[{\"package_name\":\"\xE3\x80\x80x\xC2\xA0\",\"action\":\"block\"}]}",
    "\xFF{}",
};

// Compares the two plans from readBothWays with each other and with nothing else. What a document
// should give is settled by ParsesDocuments, so a new row in kCases gets both checks, while a new
// entry in kAwkwardDocuments gets this one.
TEST(EnforcementPlanTest, TextReadsAsTheTreeWalk) {
  for (const Case& c : kCases) {
    const auto [text, tree] = testing::readBothWays(c.document);
    EXPECT_EQ(text, tree) << c.name;
  }
  // The hard part for a direct reader is to forget. With "pause" given twice, first
  // {"active":true} and then {"scope":"all"}, a parsed tree holds just the second object, so
  // active must not survive from the first. Likewise, app_rules followed by app_rules of 5 must
  // lose the rules already read, and a document that breaks off at its last character must lose
  // everything.
  for (const char* document : kAwkwardDocuments) {
    const auto [text, tree] = testing::readBothWays(document);
    // These documents have no names, so the text itself identifies the failing one.
    EXPECT_EQ(text, tree) << document;
  }
}

TEST(EnforcementPlanTest, TextReadsRawBytesAsTheTreeWalk) {
  // Bytes a C string cannot hold.
  const std::string documents[] = {
      std::string("{\"timezone\":\"a\0b\"}", 17),
      std::string("{\"timezone\":\"Europe/Paris\"}\0", 28),
      std::string("\0{}", 3),
  };
  // The strings are built with explicit lengths because the constructor from a plain pointer stops
  // at the first NUL. The second one's 28 covers 27 characters of JSON and the NUL after them,
  // without which it would read as an ordinary plan; the third starts with a NUL and would become
  // empty.
  for (const std::string& document : documents) {
    const auto [text, tree] = testing::readBothWays(document);
    EXPECT_EQ(text, tree) << document;
  }
}

// Runs the comparison over lists far longer than those in the tables, so that reading hundreds of
// entries in a row is covered as well.
TEST(EnforcementPlanTest, LargeDocumentReadsAsTheTreeWalk) {
  nlohmann::json rules = nlohmann::json::array();
  nlohmann::json windows = nlohmann::json::array();
  // The remainders vary the entries on different cycles. At i = 21 the rule is limited (21 % 3 is
  // 0) with a limit of 0 (21 % 7 is 0), which is read as no limit. Each name starts with a space
  // that the parser has to trim.
  for (int i = 0; i < 300; ++i) {
    rules.push_back({{"package_name", " com.example.app" + std::to_string(i)},
                     {"action", i % 3 == 0 ? "limited" : "block"},
                     {"daily_limit_minutes", i % 7}});
    // For i = 0 both minutes are 0, and a window with equal minutes is dropped. From i = 1 on the
    // end is three times the start, at most 897, so these windows lie within one day. None has an
    // id.
    windows.push_back({{"days", {1 + i % 7}}, {"start_minute", i}, {"end_minute", i * 3 % 1440}});
  }
  const nlohmann::json document = {{"app_rules", rules}, {"schedules", windows}};
  // The library's default object type sorts its keys, so the text does not follow the order
  // written above: action comes before package_name, and end_minute before start_minute. A reader
  // therefore cannot count on the name arriving first.
  const auto [text, tree] = testing::readBothWays(document.dump());
  EXPECT_EQ(text, tree);
  // Agreement alone would also hold for two empty plans. The names are all different and the
  // actions valid, so all 300 rules have to be there.
  EXPECT_EQ(text.appRules.size(), 300u);
}

}  // namespace
}  // namespace brindlecove
