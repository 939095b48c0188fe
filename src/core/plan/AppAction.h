#pragma once

#include <optional>
#include <string_view>

namespace brindlecove {

// What a rule, or the plan's default, says about an application.
enum class AppAction {
  allow,
  block,
  limited,        // may run within its daily limit, when the rule has one
  pendingReview,  // waits for a parent's decision; may not run meanwhile
};

// The server's name of the action: "allow", "block", "limited", "pending_review".
std::string_view rawValue(AppAction action);

// The action whose raw value is exactly `raw` (case included); none for any other text.
std::optional<AppAction> appActionFromRawValue(std::string_view raw);

}  // namespace brindlecove
