// Started in place of a tool, a desktop notifier or the decode worker: lists the descriptors
// it holds as it starts, before it opens any of its own, so that a test sees what a program we
// start is handed. The list ("0 1 2") goes to the file named by its own path and ".held".
#include <dirent.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/base/AtomicFile.h"

int main(int, char** argv) {
  DIR* folder = ::opendir("/proc/self/fd");
  if (folder == nullptr) {
    return 1;
  }
  std::vector<int> held;
  while (const dirent* entry = ::readdir(folder)) {
    const int descriptor = std::atoi(entry->d_name);
    if (entry->d_name[0] != '.' && descriptor != ::dirfd(folder)) {
      held.push_back(descriptor);
    }
  }
  ::closedir(folder);
  std::sort(held.begin(), held.end());
  std::string list;
  for (const int descriptor : held) {
    list += (list.empty() ? "" : " ") + std::to_string(descriptor);
  }
  return brindlecove::writeFileAtomically(std::string(argv[0]) + ".held", list) ? 0 : 1;
}
