/*
 * Looks up a numeric user id in the system's user database and copies what it finds into strings
 * of its own.
 */
#include "core/base/UserAccount.h"

#include <pwd.h>

#include <vector>

namespace brindlecove {

std::optional<UserAccount> UserAccount::of(uint32_t uid) {
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  // An unknown user is reported as success with `found` left null, so both must be checked. The
  // found strings live in `buffer`.
  if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
    return std::nullopt;
  }
  return UserAccount{.name = found->pw_name != nullptr ? found->pw_name : "",
                     .home = found->pw_dir != nullptr ? found->pw_dir : ""};
}

std::string UserAccount::loginName(uint32_t uid) {
  const auto account = of(uid);
  return account && !account->name.empty() ? account->name : "uid " + std::to_string(uid);
}

}  // namespace brindlecove
