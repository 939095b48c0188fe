#include "platform/linux/Spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>

namespace brindlecove {

void SpawnActions::hand(int source, int target) {
  posix_spawn_file_actions_adddup2(&actions_, source, target);
  if (target < kStandard) {
    standardHanded_[static_cast<std::size_t>(target)] = true;
  }
  highest_ = std::max(highest_, target);
}

const posix_spawn_file_actions_t* SpawnActions::get() {
  if (!finished_) {
    for (int target = 0; target < kStandard; ++target) {
      if (!standardHanded_[static_cast<std::size_t>(target)]) {
        posix_spawn_file_actions_addopen(&actions_, target, "/dev/null", O_RDWR, 0);
      }
    }
    // Done by the kernel in one call (close_range), whatever the highest descriptor open.
    posix_spawn_file_actions_addclosefrom_np(&actions_, highest_ + 1);
    finished_ = true;
  }
  return &actions_;
}

SpawnAttributes::SpawnAttributes() {
  posix_spawnattr_init(&attributes_);
  sigset_t none;
  sigemptyset(&none);
  sigset_t all;
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attributes_, &none);
  posix_spawnattr_setsigdefault(&attributes_, &all);
  posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
}

int reapChild(pid_t child) {
  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) {
      return -1;
    }
  }
  return status;
}

}  // namespace brindlecove
