#include "core/plan/AppAction.h"

#include "core/base/RawValueTable.h"

namespace brindlecove {
namespace {

constexpr RawValueTable<AppAction, 4> kActions{{{
    {AppAction::allow, "allow"},
    {AppAction::block, "block"},
    {AppAction::limited, "limited"},
    {AppAction::pendingReview, "pending_review"},
}}};

}  // namespace

std::string_view rawValue(AppAction action) {
  return kActions.rawValue(action);
}

std::optional<AppAction> appActionFromRawValue(std::string_view raw) {
  return kActions.member(raw);
}

}  // namespace brindlecove
