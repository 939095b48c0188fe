#pragma once

#include <spawn.h>
#include <sys/types.h>

namespace brindlecove {

// Owns the file actions of one posix_spawn call.
class SpawnActions {
 public:
  SpawnActions() { posix_spawn_file_actions_init(&actions_); }
  ~SpawnActions() { posix_spawn_file_actions_destroy(&actions_); }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;

  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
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
