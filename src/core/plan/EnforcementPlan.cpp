#include "core/plan/EnforcementPlan.h"

#include <exception>
#include <span>
#include <string>
#include <type_traits>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/base/JsonRead.h"
#include "core/base/Text.h"
#include "core/base/Uuid.h"

namespace brindlecove {
namespace {

using json_read::integer;
using json_read::member;
using json_read::text;
using json_read::truth;
using nlohmann::json;

constexpr int kMinutesPerDay = 1440;

// A list section counts only when it is an array of objects throughout; one stray element
// voids the whole section rather than shifting what the rest means.
bool isObjectList(const json& value) {
  if (!value.is_array()) {
    return false;
  }
  for (const json& element : value) {
    if (!element.is_object()) {
      return false;
    }
  }
  return true;
}

// Reads each entry of a list section with `entry`, keeping those it accepts.
template <typename Entry>
auto readList(const json& value, Entry entry) {
  using Item = typename std::invoke_result_t<Entry, const json&>::value_type;
  std::vector<Item> items;
  if (!isObjectList(value)) {
    return items;
  }
  items.reserve(value.size());
  for (const json& object : value) {
    if (auto item = entry(object)) {
      items.push_back(std::move(*item));
    }
  }
  return items;
}

std::optional<AppRule> rule(const json& object) {
  const std::optional<std::string> name = text(member(object, "package_name"));
  if (!name) {
    return std::nullopt;
  }
  std::string packageName = text::trimmed(*name);
  if (packageName.empty()) {
    return std::nullopt;
  }
  const std::optional<std::string> actionName = text(member(object, "action"));
  const std::optional<AppAction> action =
      actionName ? appActionFromRawValue(*actionName) : std::nullopt;
  if (!action) {
    return std::nullopt;
  }
  std::optional<int64_t> limit = integer(member(object, "daily_limit_minutes"));
  if (limit && *limit <= 0) {
    limit.reset();
  }
  const bool alwaysAllowed = truth(member(object, "always_allowed")).value_or(false);
  return AppRule{std::move(packageName), *action, limit, alwaysAllowed};
}

bool isMinuteOfDay(int64_t minute) {
  return minute >= 0 && minute < kMinutesPerDay;
}

std::vector<int> weekdays(const json& value) {
  std::vector<int> days;
  if (!value.is_array()) {
    return days;
  }
  for (const json& element : value) {
    const std::optional<int64_t> day = integer(element);
    if (day && *day >= 1 && *day <= 7) {
      days.push_back(static_cast<int>(*day));
    }
  }
  return days;
}

std::optional<ScheduleWindow> window(const json& object) {
  const std::optional<int64_t> start = integer(member(object, "start_minute"));
  const std::optional<int64_t> end = integer(member(object, "end_minute"));
  if (!start || !end || !isMinuteOfDay(*start) || !isMinuteOfDay(*end) || *start == *end) {
    return std::nullopt;
  }
  std::vector<int> days = weekdays(member(object, "days"));
  if (days.empty()) {
    return std::nullopt;
  }
  std::optional<std::string> id = text(member(object, "id"));
  return ScheduleWindow{
      .id = id ? std::move(*id) : makeUpperCaseUuid(),
      .kind = text(member(object, "kind")).value_or("custom"),
      .label = text(member(object, "label")).value_or("Quiet time"),
      .days = std::move(days),
      .startMinute = static_cast<int>(*start),
      .endMinute = static_cast<int>(*end),
  };
}

PauseState pause(const json& value) {
  if (!value.is_object()) {
    return PauseState::none;
  }
  return PauseState{
      .active = truth(member(value, "active")).value_or(false),
      .scope = text(member(value, "scope")).value_or(PauseState::none.scope),
      .untilMs = integer(member(value, "until_ms")).value_or(0),
  };
}

std::optional<TimeGrant> grant(const json& object) {
  const std::optional<int64_t> minutes = integer(member(object, "minutes"));
  if (!minutes || *minutes <= 0) {
    return std::nullopt;
  }
  return TimeGrant{
      .packageName = text(member(object, "package_name")),
      .minutes = *minutes,
      .expiresAtMs = integer(member(object, "expires_at_ms")).value_or(0),
  };
}

std::optional<AppException> exception(const json& object) {
  std::optional<std::string> name = text(member(object, "package_name"));
  if (!name || name->empty()) {
    return std::nullopt;
  }
  return AppException{
      .packageName = std::move(*name),
      .expiresAtMs = integer(member(object, "expires_at_ms")).value_or(0),
  };
}

EnforcementPlan planFrom(const json& object) {
  EnforcementPlan plan;
  plan.timezone = text(member(object, "timezone")).value_or(plan.timezone);
  if (const auto name = text(member(object, "default_app_action"))) {
    plan.defaultAppAction = appActionFromRawValue(*name).value_or(AppAction::allow);
  }
  plan.appRules = readList(member(object, "app_rules"), rule);
  plan.schedules = readList(member(object, "schedules"), window);
  plan.pause = pause(member(object, "pause"));
  plan.timeGrants = readList(member(object, "time_grants"), grant);
  plan.appExceptions = readList(member(object, "app_exceptions"), exception);
  return plan;
}

// A rule name as `rule` keeps it. Names that begin and end with a visible ASCII character,
// nearly all of them, are already trimmed.
std::string trimmedName(std::string&& name) {
  const auto visible = [](char c) { return c > ' ' && c < '\x7f'; };
  if (!name.empty() && visible(name.front()) && visible(name.back())) {
    return std::move(name);
  }
  return text::trimmed(name);
}

// Builds the plan from the parser's events, so a plan that arrives as text never becomes a
// document tree. Every value is read as `planFrom` reads it from the tree: the last of
// duplicate keys counts, one stray element voids a list section, a value of another type
// counts as missing, and members of no interest are skipped whatever they hold.
class PlanEvents {
 public:
  using string_t = json::string_t;
  using number_integer_t = json::number_integer_t;
  using number_unsigned_t = json::number_unsigned_t;
  using number_float_t = json::number_float_t;
  using binary_t = json::binary_t;

  // The plan, once the parser has accepted the whole document.
  EnforcementPlan plan() && { return rootIsObject_ ? std::move(plan_) : EnforcementPlan{}; }

  bool null() { return scalar(json()); }
  bool boolean(bool value) { return scalar(json(value)); }
  bool number_integer(number_integer_t value) { return scalar(json(value)); }
  bool number_unsigned(number_unsigned_t value) { return scalar(json(value)); }
  bool number_float(number_float_t value, const string_t&) { return scalar(json(value)); }
  bool binary(binary_t&) { return true; }  // never in JSON text

  bool string(string_t& value) {
    if (skipped_ > 0) {
      return true;
    }
    switch (level_) {
      case Level::top:
        if (section_ == Section::timezone) {
          plan_.timezone = value;
        } else if (section_ == Section::defaultAction) {
          plan_.defaultAppAction = appActionFromRawValue(value).value_or(AppAction::allow);
        }
        return true;
      case Level::entry:
        readText(value);
        return true;
      default:
        return scalar(json());  // a string is missing wherever a number is wanted
    }
  }

  bool start_object(std::size_t) {
    if (skipped_ > 0) {
      return skip();
    }
    switch (level_) {
      case Level::root:
        rootIsObject_ = true;
        level_ = Level::top;
        return true;
      case Level::top:
        if (section_ != Section::pause) {
          return skip();
        }
        entry_ = Entry{};
        level_ = Level::entry;
        return true;
      case Level::list:
        if (!listIsValid_) {
          return skip();
        }
        entry_ = Entry{};
        level_ = Level::entry;
        return true;
      case Level::entry:
      case Level::days:
      case Level::done:
        return skip();
    }
    return true;
  }

  bool start_array(std::size_t) {
    if (skipped_ > 0) {
      return skip();
    }
    switch (level_) {
      case Level::top:
        if (!isList(section_)) {
          return skip();
        }
        listIsValid_ = true;
        level_ = Level::list;
        return true;
      case Level::list:
        voidList();
        return skip();
      case Level::entry:
        if (field_ != Field::days) {
          return skip();
        }
        level_ = Level::days;
        return true;
      case Level::root:
      case Level::days:
      case Level::done:
        return skip();
    }
    return true;
  }

  bool end_object() {
    if (skipped_ > 0) {
      --skipped_;
      return true;
    }
    if (level_ == Level::top) {
      level_ = Level::done;
    } else if (level_ == Level::entry && section_ == Section::pause) {
      plan_.pause = finishedPause();
      level_ = Level::top;
    } else if (level_ == Level::entry) {
      finishEntry();
      level_ = Level::list;
    }
    return true;
  }

  bool end_array() {
    if (skipped_ > 0) {
      --skipped_;
      return true;
    }
    if (level_ == Level::list) {
      level_ = Level::top;
    } else if (level_ == Level::days) {
      level_ = Level::entry;
    }
    return true;
  }

  bool key(string_t& name) {
    if (skipped_ > 0) {
      return true;
    }
    if (level_ == Level::top) {
      section_ = sectionNamed(name);
      resetSection();
    } else if (level_ == Level::entry) {
      field_ = fieldNamed(section_, name);
      resetField();
    }
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    return false;
  }

 private:
  enum class Level { root, top, list, entry, days, done };
  enum class Section {
    other,
    timezone,
    defaultAction,
    appRules,
    schedules,
    pause,
    timeGrants,
    appExceptions
  };
  enum class Field {
    other,
    packageName,
    action,
    dailyLimit,
    alwaysAllowed,
    id,
    kind,
    label,
    days,
    startMinute,
    endMinute,
    minutes,
    expiresAt,
    active,
    scope,
    untilMs
  };

  // The members of one list entry or of the pause, as read so far.
  struct Entry {
    std::optional<std::string> packageName;
    std::optional<std::string> id;
    std::optional<std::string> kind;
    std::optional<std::string> label;
    std::optional<std::string> scope;
    std::optional<AppAction> action;
    std::optional<int64_t> dailyLimit;
    std::optional<int64_t> startMinute;
    std::optional<int64_t> endMinute;
    std::optional<int64_t> minutes;
    std::optional<int64_t> expiresAt;
    std::optional<int64_t> untilMs;
    std::optional<bool> alwaysAllowed;
    std::optional<bool> active;
    std::vector<int> days;
  };

  static bool isList(Section section) {
    return section == Section::appRules || section == Section::schedules ||
           section == Section::timeGrants || section == Section::appExceptions;
  }

  static Section sectionNamed(std::string_view name) {
    static constexpr std::pair<std::string_view, Section> kSections[] = {
        {"timezone", Section::timezone},
        {"default_app_action", Section::defaultAction},
        {"app_rules", Section::appRules},
        {"schedules", Section::schedules},
        {"pause", Section::pause},
        {"time_grants", Section::timeGrants},
        {"app_exceptions", Section::appExceptions},
    };
    for (const auto& [key, section] : kSections) {
      if (key == name) {
        return section;
      }
    }
    return Section::other;
  }

  static Field fieldNamed(Section section, std::string_view name) {
    using Key = std::pair<std::string_view, Field>;
    static constexpr Key kRule[] = {{"package_name", Field::packageName},
                                    {"action", Field::action},
                                    {"daily_limit_minutes", Field::dailyLimit},
                                    {"always_allowed", Field::alwaysAllowed}};
    static constexpr Key kWindow[] = {{"id", Field::id},
                                      {"kind", Field::kind},
                                      {"label", Field::label},
                                      {"days", Field::days},
                                      {"start_minute", Field::startMinute},
                                      {"end_minute", Field::endMinute}};
    static constexpr Key kGrant[] = {{"package_name", Field::packageName},
                                     {"minutes", Field::minutes},
                                     {"expires_at_ms", Field::expiresAt}};
    static constexpr Key kException[] = {{"package_name", Field::packageName},
                                         {"expires_at_ms", Field::expiresAt}};
    static constexpr Key kPause[] = {
        {"active", Field::active}, {"scope", Field::scope}, {"until_ms", Field::untilMs}};
    std::span<const Key> keys;
    switch (section) {
      case Section::appRules:
        keys = kRule;
        break;
      case Section::schedules:
        keys = kWindow;
        break;
      case Section::timeGrants:
        keys = kGrant;
        break;
      case Section::appExceptions:
        keys = kException;
        break;
      case Section::pause:
        keys = kPause;
        break;
      default:
        break;
    }
    for (const auto& [key, field] : keys) {
      if (key == name) {
        return field;
      }
    }
    return Field::other;
  }

  bool skip() {
    ++skipped_;
    return true;
  }

  // A value in a list section that is not an object.
  void voidList() {
    listIsValid_ = false;
    switch (section_) {
      case Section::appRules:
        plan_.appRules = {};
        break;
      case Section::schedules:
        plan_.schedules = {};
        break;
      case Section::timeGrants:
        plan_.timeGrants = {};
        break;
      case Section::appExceptions:
        plan_.appExceptions = {};
        break;
      default:
        break;
    }
  }

  // A later value of a key replaces the earlier one, whatever either holds.
  void resetSection() {
    switch (section_) {
      case Section::timezone:
        plan_.timezone = EnforcementPlan{}.timezone;
        break;
      case Section::defaultAction:
        plan_.defaultAppAction = AppAction::allow;
        break;
      case Section::pause:
        plan_.pause = PauseState::none;
        break;
      default:
        voidList();
        break;
    }
  }

  void resetField() {
    switch (field_) {
      case Field::packageName:
        entry_.packageName.reset();
        break;
      case Field::action:
        entry_.action.reset();
        break;
      case Field::dailyLimit:
        entry_.dailyLimit.reset();
        break;
      case Field::alwaysAllowed:
        entry_.alwaysAllowed.reset();
        break;
      case Field::id:
        entry_.id.reset();
        break;
      case Field::kind:
        entry_.kind.reset();
        break;
      case Field::label:
        entry_.label.reset();
        break;
      case Field::days:
        entry_.days.clear();
        break;
      case Field::startMinute:
        entry_.startMinute.reset();
        break;
      case Field::endMinute:
        entry_.endMinute.reset();
        break;
      case Field::minutes:
        entry_.minutes.reset();
        break;
      case Field::expiresAt:
        entry_.expiresAt.reset();
        break;
      case Field::active:
        entry_.active.reset();
        break;
      case Field::scope:
        entry_.scope.reset();
        break;
      case Field::untilMs:
        entry_.untilMs.reset();
        break;
      case Field::other:
        break;
    }
  }

  // Copies rather than moves: a copy is allocated to the text's size, and the parser keeps
  // its buffer for the next string.
  void readText(const std::string& value) {
    switch (field_) {
      case Field::packageName:
        entry_.packageName = value;
        break;
      case Field::action:
        entry_.action = appActionFromRawValue(value);
        break;
      case Field::id:
        entry_.id = value;
        break;
      case Field::kind:
        entry_.kind = value;
        break;
      case Field::label:
        entry_.label = value;
        break;
      case Field::scope:
        entry_.scope = value;
        break;
      default:
        break;  // a string is missing wherever a number is wanted
    }
  }

  // Any value but a string, an object or an array.
  bool scalar(const json& value) {
    if (skipped_ > 0) {
      return true;
    }
    switch (level_) {
      case Level::root:
        return true;  // not an object: the default plan
      case Level::top:
        return true;  // the key's default stands
      case Level::list:
        voidList();
        return true;
      case Level::days:
        if (const std::optional<int64_t> day = integer(value); day && *day >= 1 && *day <= 7) {
          entry_.days.push_back(static_cast<int>(*day));
        }
        return true;
      case Level::entry:
        readNumber(value);
        return true;
      case Level::done:
        return true;
    }
    return true;
  }

  void readNumber(const json& value) {
    switch (field_) {
      case Field::dailyLimit:
        entry_.dailyLimit = integer(value);
        break;
      case Field::startMinute:
        entry_.startMinute = integer(value);
        break;
      case Field::endMinute:
        entry_.endMinute = integer(value);
        break;
      case Field::minutes:
        entry_.minutes = integer(value);
        break;
      case Field::expiresAt:
        entry_.expiresAt = integer(value);
        break;
      case Field::untilMs:
        entry_.untilMs = integer(value);
        break;
      case Field::alwaysAllowed:
        entry_.alwaysAllowed = truth(value);
        break;
      case Field::active:
        entry_.active = truth(value);
        break;
      default:
        break;  // a number or null is missing wherever text is wanted
    }
  }

  PauseState finishedPause() {
    return PauseState{
        .active = entry_.active.value_or(false),
        .scope = std::move(entry_.scope).value_or(PauseState::none.scope),
        .untilMs = entry_.untilMs.value_or(0),
    };
  }

  void finishEntry() {
    switch (section_) {
      case Section::appRules:
        if (auto rule = finishedRule()) {
          plan_.appRules.push_back(std::move(*rule));
        }
        break;
      case Section::schedules:
        if (auto window = finishedWindow()) {
          plan_.schedules.push_back(std::move(*window));
        }
        break;
      case Section::timeGrants:
        if (entry_.minutes && *entry_.minutes > 0) {
          plan_.timeGrants.push_back(TimeGrant{.packageName = std::move(entry_.packageName),
                                               .minutes = *entry_.minutes,
                                               .expiresAtMs = entry_.expiresAt.value_or(0)});
        }
        break;
      case Section::appExceptions:
        if (entry_.packageName && !entry_.packageName->empty()) {
          plan_.appExceptions.push_back(AppException{
              .packageName = std::move(*entry_.packageName),
              .expiresAtMs = entry_.expiresAt.value_or(0),
          });
        }
        break;
      default:
        break;
    }
  }

  std::optional<AppRule> finishedRule() {
    if (!entry_.packageName || !entry_.action) {
      return std::nullopt;
    }
    std::string packageName = trimmedName(std::move(*entry_.packageName));
    if (packageName.empty()) {
      return std::nullopt;
    }
    std::optional<int64_t> limit = entry_.dailyLimit;
    if (limit && *limit <= 0) {
      limit.reset();
    }
    return AppRule{std::move(packageName), *entry_.action, limit,
                   entry_.alwaysAllowed.value_or(false)};
  }

  std::optional<ScheduleWindow> finishedWindow() {
    const std::optional<int64_t> start = entry_.startMinute;
    const std::optional<int64_t> end = entry_.endMinute;
    if (!start || !end || !isMinuteOfDay(*start) || !isMinuteOfDay(*end) || *start == *end ||
        entry_.days.empty()) {
      return std::nullopt;
    }
    return ScheduleWindow{
        .id = entry_.id ? std::move(*entry_.id) : makeUpperCaseUuid(),
        .kind = std::move(entry_.kind).value_or("custom"),
        .label = std::move(entry_.label).value_or("Quiet time"),
        .days = std::move(entry_.days),
        .startMinute = static_cast<int>(*start),
        .endMinute = static_cast<int>(*end),
    };
  }

  EnforcementPlan plan_;
  bool rootIsObject_ = false;
  Level level_ = Level::root;
  Section section_ = Section::other;
  Field field_ = Field::other;
  bool listIsValid_ = false;
  Entry entry_;
  // How deep inside values of no interest the parser is.
  std::size_t skipped_ = 0;
};

}  // namespace

EnforcementPlan EnforcementPlan::parse(std::string_view json) {
  try {
    PlanEvents events;
    if (!nlohmann::json::sax_parse(json.data(), json.data() + json.size(), &events)) {
      return {};
    }
    return std::move(events).plan();
  } catch (const std::exception&) {
    // Only running out of memory gets here; the caller cannot tell it from a bad document.
    return {};
  }
}

EnforcementPlan EnforcementPlan::parse(const nlohmann::json* value) {
  if (value == nullptr || !value->is_object()) {
    return {};
  }
  try {
    return planFrom(*value);
  } catch (const std::exception&) {
    return {};
  }
}

}  // namespace brindlecove
