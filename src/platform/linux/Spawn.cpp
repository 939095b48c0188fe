#include "platform/linux/Spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>

namespace brindlecove {

void SpawnActions::hand(int source, int target) {
  posix_spawn_file_actions_adddup2(&actions_, source, target);
  handed_.insert(target);
}

const posix_spawn_file_actions_t* SpawnActions::get() {
  if (finished_) {
    return &actions_;
  }
  // Standard input, output and error, which every program starts with.
  constexpr int kStandard = 3;
  const int highest = handed_.empty() ? kStandard - 1 : std::max(*handed_.rbegin(), kStandard - 1);
  for (int target = 0; target <= highest; ++target) {
    if (handed_.contains(target)) {
      continue;
    }
    if (target < kStandard) {
      posix_spawn_file_actions_addopen(&actions_, target, "/dev/null", O_RDWR, 0);
    } else {
      // Below the last one handed; a descriptor that is not open there is passed over.
      posix_spawn_file_actions_addclose(&actions_, target);
    }
  }
  // Done by the kernel in one call (close_range), whatever the highest descriptor open.
  posix_spawn_file_actions_addclosefrom_np(&actions_, highest + 1);
  finished_ = true;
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
