#pragma once

#include <string>
#include <vector>

namespace brindlecove {

// The folders a parent may choose for checking: each account's Pictures, then its Movies.
class OfferedFolders {
 public:
  // Where the accounts' home folders are on this platform.
  static constexpr const char* usersRoot = "/home";
  static constexpr std::size_t mostOffered = 20;

  // By account name; names beginning with "." and the account "Shared" are passed over, and
  // a folder is offered only when it is one (a link to a folder counts). Empty when the
  // users' folder cannot be listed.
  static std::vector<std::string> current(const std::string& root = usersRoot);
};

}  // namespace brindlecove
