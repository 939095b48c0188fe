#pragma once

#include <spawn.h>
#include <sys/types.h>

#include <set>

namespace brindlecove {

// The file actions of one posix_spawn call: the program starts with the descriptors handed to
// it here and no other. Every other descriptor of this process is closed in the child before
// exec, close-on-exec or not: a socket a library opened without the flag, or a descriptor
// another thread opened an instant earlier, must not live on in a program we start.
// Standard input, output and error not handed are /dev/null.
class SpawnActions {
 public:
  SpawnActions() { posix_spawn_file_actions_init(&actions_); }
  ~SpawnActions() { posix_spawn_file_actions_destroy(&actions_); }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;

  // Our `source` as the child's `target`.
  void hand(int source, int target);

  // The actions, ending with the closing of the rest; nothing more is handed after this.
  const posix_spawn_file_actions_t* get();

 private:
  posix_spawn_file_actions_t actions_;
  // The child's descriptors handed so far.
  std::set<int> handed_;
  bool finished_ = false;
};

// The attributes of a posix_spawn call that starts a program afresh: the agent blocks SIGTERM
// and ignores SIGPIPE, and a program it starts must begin with neither.
class SpawnAttributes {
 public:
  SpawnAttributes();
  ~SpawnAttributes() { posix_spawnattr_destroy(&attributes_); }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;

  const posix_spawnattr_t* get() const { return &attributes_; }

 private:
  posix_spawnattr_t attributes_;
};

// Waits for `child` to end, through interrupted calls; its wait status, or -1.
int reapChild(pid_t child);

}  // namespace brindlecove
