#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>

#include "core/base/UniqueFd.h"

namespace brindlecove {

// A process held by a pidfd: signals reach the process that was opened, never a later one
// that happens to get the same number.
class ProcessHandle {
 public:
  // None when the process does not exist.
  static std::optional<ProcessHandle> open(pid_t processId);
  // Holds a pidfd the kernel handed out for `processId` (a socket's peer, say).
  static ProcessHandle adopt(pid_t processId, UniqueFd pidfd) {
    return ProcessHandle(processId, std::move(pidfd));
  }

  pid_t processId() const { return processId_; }
  // The real user of the process, read while the handle holds it; none when it has ended.
  std::optional<uid_t> owner() const;
  bool signal(int number) const;
  // Whether the process held has not ended, also when this process may not signal it.
  bool running() const;
  // Waits until the process has ended or `timeout` has passed; true when it ended.
  bool waitForExit(std::chrono::milliseconds timeout) const;

 private:
  ProcessHandle(pid_t processId, UniqueFd descriptor)
      : processId_(processId), descriptor_(std::move(descriptor)) {}

  pid_t processId_;
  UniqueFd descriptor_;
};

}  // namespace brindlecove
