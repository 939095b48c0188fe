/*
 * Finds the picture and film folders that exist below a directory of home folders. The names are
 * gathered and sorted before any of them is looked up, since readdir promises no order, so the cap
 * drops the accounts last in walk order.
 */
#include "platform/linux/OfferedFolders.h"

#include <dirent.h>
#include <sys/stat.h>

#include <memory>

#include "core/pictures/MediaTraversal.h"

namespace brindlecove {
namespace {

struct CloseDir {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

bool isFolder(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

}  // namespace

std::vector<std::string> OfferedFolders::current(const std::string& root) {
  std::unique_ptr<DIR, CloseDir> dir(::opendir(root.c_str()));
  if (!dir) {
    return {};
  }
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(dir.get())) {
    const std::string name = entry->d_name;
    if (!name.starts_with(".") && name != "Shared") {
      names.push_back(name);
    }
  }
  MediaTraversal::sortInWalkOrder(names);

  // A root ending in a slash gets no second one, and an empty root becomes "/".
  const std::string prefix = !root.empty() && root.back() == '/' ? root : root + "/";
  std::vector<std::string> offered;
  for (const std::string& name : names) {
    for (const char* kind : {"/Pictures", "/Movies"}) {
      std::string folder = prefix + name + kind;
      // The cap is tested first, so no further stat is made once it is met.
      if (offered.size() < mostOffered && isFolder(folder)) {
        offered.push_back(std::move(folder));
      }
    }
  }
  return offered;
}

}  // namespace brindlecove
