#include "platform/linux/ProcessHandle.h"

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/linux/ProcFs.h"

namespace brindlecove {

std::optional<ProcessHandle> ProcessHandle::open(pid_t processId) {
  if (processId <= 0) {
    return std::nullopt;
  }
  // The raw system call: glibc's <sys/pidfd.h> is not usable from C++ on this system.
  const long descriptor = ::syscall(SYS_pidfd_open, processId, 0);
  if (descriptor < 0) {
    return std::nullopt;
  }
  return ProcessHandle(processId, UniqueFd(static_cast<int>(descriptor)));
}

std::optional<uid_t> ProcessHandle::owner() const {
  const auto user = procfs::realUser(processId_);
  // Only when the process held is still alive did that number name it while it was read.
  if (!user || !signal(0)) {
    return std::nullopt;
  }
  return user;
}

bool ProcessHandle::signal(int number) const {
  return ::syscall(SYS_pidfd_send_signal, descriptor_.get(), number, nullptr, 0) == 0;
}

bool ProcessHandle::running() const {
  return signal(0) || errno == EPERM;
}

bool ProcessHandle::waitForExit(std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd entry{descriptor_.get(), POLLIN, 0};
    const int ready = ::poll(&entry, 1, static_cast<int>(std::max<long long>(left.count(), 0)));
    if (ready > 0) {
      return true;
    }
    if (ready == 0 || errno != EINTR) {
      return false;
    }
  }
}

}  // namespace brindlecove
