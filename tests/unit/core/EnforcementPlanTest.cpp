/*
 * Tests how a plan document is parsed into an enforcement plan, largely through one table that
 * pairs a document with the plan it must give. Parsing never reports an error: a document that
 * can't be read gives the default plan, and a bad part falls back to its default or is dropped.
 * The remaining tests pin those defaults, cover already decoded JSON, and check generated window
 * ids, which the table can't hold because they differ on each parse. PrintTo stays outside the
 * unnamed namespace, where GoogleTest can find it to describe plans that differ.
 */
#include "core/EnforcementPlan.h"

#include <gtest/gtest.h>

#include <cctype>
#include <limits>
#include <ostream>
#include <string>

#include <nlohmann/json.hpp>

namespace brindlecove {

// Readable failure output for plan comparisons.
void PrintTo(const EnforcementPlan& plan, std::ostream* out) {
  *out << "{default " << rawValue(plan.defaultAppAction) << ", timezone \"" << plan.timezone
       << "\", rules [";
  // Names are printed in quotes so that blanks inside them show up in a failure message.
  for (const AppRule& r : plan.appRules) {
    *out << "(\"" << r.packageName << "\" " << rawValue(r.action) << " limit "
         << (r.dailyLimitMinutes ? std::to_string(*r.dailyLimitMinutes) : "none") << " always "
         << r.alwaysAllowed << ")";
  }
  *out << "], windows [";
  for (const ScheduleWindow& w : plan.schedules) {
    *out << "(\"" << w.id << "\" \"" << w.kind << "\" \"" << w.label << "\" days";
    for (int day : w.days) {
      *out << " " << day;
    }
    *out << " " << w.startMinute << "-" << w.endMinute << ")";
  }
  *out << "], pause (" << plan.pause.active << " \"" << plan.pause.scope << "\" "
       << plan.pause.untilMs << "), grants [";
  // A grant without a package prints as a bare word, which keeps it apart from one whose name is
  // the empty string.
  for (const TimeGrant& g : plan.timeGrants) {
    *out << "(" << (g.packageName ? "\"" + *g.packageName + "\"" : "any") << " " << g.minutes << " "
         << g.expiresAtMs << ")";
  }
  *out << "], exceptions [";
  for (const AppException& e : plan.appExceptions) {
    *out << "(\"" << e.packageName << "\" " << e.expiresAtMs << ")";
  }
  *out << "]}";
}

namespace {

// The value a number too large for the field settles at: a daily limit of 1e300 becomes kMax
// instead of overflowing.
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
// The same at the lower end: a pause time of -1e300 becomes kMin.
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

// Leaves kind and label at the struct's own defaults, so a window built here also states what a
// document without usable values for them must give.
ScheduleWindow window(std::string id, std::vector<int> days, int start, int end) {
  return ScheduleWindow{
      .id = std::move(id), .days = std::move(days), .startMinute = start, .endMinute = end};
}

// Damage is contained at different depths. An element that is not an object, such as the 5 beside
// a good rule, voids the whole list. An object with an unusable required field is dropped alone
// and its neighbours stay. An unusable optional field falls back to its default and the entry
// stays.
struct Case {
  const char* name;
  // Raw bytes, not decoded JSON, so syntax errors and invalid UTF-8 can be covered too. A number
  // beyond the range of double, such as 1e400, makes the whole document unreadable, and the valid
  // timezone beside it is lost; 1e300 still fits a double and is merely capped.
  std::string document;
  // An empty initialiser is the default plan; the other cases name just the members that must
  // differ from it.
  EnforcementPlan expected;
};

// Numbers are cut towards zero and booleans count as 1 or 0, while numbers in quotes are not
// accepted. A daily limit of 45.9 becomes 45 and true becomes 1; 0.9 becomes 0, which like 0 and
// -5 means no limit. Grants follow the same conversion but are dropped when no positive minutes
// remain: 15.9 gives 15, and 0.5 removes the grant. always_allowed is stricter, taking booleans, 1
// and 0, so a 2 reads as false.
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

// Window minutes run from 0 to 1439 and must differ from each other. A start after the end is
// valid and crosses midnight: 1320 to 420 is 22:00 to 07:00. Days run from 1 to 7, unusable ones
// are filtered out, and order and repeats are kept, so [0,1,"2",7,8,1] gives 1, 7, 1. A window
// left without a day is dropped.
TEST(EnforcementPlanTest, ParsesDocuments) {
  // Names are treated differently from list to list. Rule names are trimmed and dropped when
  // nothing remains. Grant names stay as given, even "" or " com.a ", and one that is not text
  // counts as absent. Exception names need one character, which may be a blank. Rules that share a
  // name are not merged; they keep the document's order.
  for (const Case& c : kCases) {
    // A mismatch doesn't stop the loop, so the case name is what tells several failures apart.
    EXPECT_EQ(EnforcementPlan::parse(c.document), c.expected) << c.name;
  }
}

// The table's empty expectations are compared with these defaults, so a changed default would pass
// there unnoticed; it is caught here.
TEST(EnforcementPlanTest, DefaultPlanAllowsEverything) {
  const EnforcementPlan plan;
  EXPECT_EQ(plan.defaultAppAction, AppAction::allow);
  EXPECT_EQ(plan.timezone, "UTC");
  EXPECT_TRUE(plan.appRules.empty());
  EXPECT_TRUE(plan.schedules.empty());
  EXPECT_TRUE(plan.timeGrants.empty());
  EXPECT_TRUE(plan.appExceptions.empty());
  EXPECT_EQ(plan.pause, PauseState::none);
  EXPECT_FALSE(PauseState::none.active);
  EXPECT_EQ(PauseState::none.scope, "recreational");
  EXPECT_EQ(PauseState::none.untilMs, 0);
}

TEST(EnforcementPlanTest, ParsesDecodedValues) {
  // The braces make an array with one object in it, so the timezone is present but one level too
  // deep to count.
  const nlohmann::json array = nlohmann::json::array({{{"timezone", "Europe/Paris"}}});
  const nlohmann::json object = {{"timezone", "Europe/Paris"}};
  // A null pointer stands for an absent value and gives the default plan, as a value that is not
  // an object does.
  EXPECT_EQ(EnforcementPlan::parse(nullptr), EnforcementPlan{});
  EXPECT_EQ(EnforcementPlan::parse(&array), EnforcementPlan{});
  EXPECT_EQ(EnforcementPlan::parse(&object).timezone, "Europe/Paris");
}

// Accepts 32 hexadecimal digits in groups of 8, 4, 4, 4 and 12 with hyphens between them, 36
// characters in total. Lower-case letters are refused; the version and variant digits are not
// looked at.
bool isCanonicalUpperCaseUuid(const std::string& id) {
  if (id.size() != 36) {
    return false;
  }
  for (std::size_t i = 0; i < id.size(); ++i) {
    const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    const char c = id[i];
    // The four hyphen positions must hold a hyphen, and a hyphen anywhere else fails the digit
    // test.
    if (hyphen ? c != '-' : !(std::isdigit(c) || (c >= 'A' && c <= 'F'))) {
      return false;
    }
  }
  return true;
}

TEST(EnforcementPlanTest, WindowWithoutIdGetsAFreshUuid) {
  // The id is a number, not text, so it counts as missing and a new one is made. An empty text
  // would have been kept as it is.
  const std::string document =
      R"({"schedules":[{"id":7,"days":[1],"start_minute":0,"end_minute":60}]})";
  const EnforcementPlan first = EnforcementPlan::parse(document);
  const EnforcementPlan second = EnforcementPlan::parse(document);
  // The sizes are asserted first because the checks below index element 0.
  ASSERT_EQ(first.schedules.size(), 1u);
  ASSERT_EQ(second.schedules.size(), 1u);
  EXPECT_TRUE(isCanonicalUpperCaseUuid(first.schedules[0].id)) << first.schedules[0].id;
  // Parsing the same bytes twice gives different ids, so two such plans don't compare equal even
  // though their document is the same.
  EXPECT_NE(first.schedules[0].id, second.schedules[0].id);
}

}  // namespace
}  // namespace brindlecove
