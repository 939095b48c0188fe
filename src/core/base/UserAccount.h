#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace brindlecove {

// A user of the system as the user database knows it.
struct UserAccount {
  std::string name;
  std::string home;

  // None when the database has no such user.
  static std::optional<UserAccount> of(uint32_t uid);
  // The login name, or "uid " and the number when the database has none.
  static std::string loginName(uint32_t uid);
};

}  // namespace brindlecove
