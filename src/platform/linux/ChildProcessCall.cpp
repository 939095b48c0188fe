#include "platform/linux/ChildProcessCall.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "core/base/AtomicFile.h"
#include "core/base/UniqueFd.h"
#include "platform/linux/Spawn.h"

namespace brindlecove {
namespace {

// The answer is one mark and, after a failure, the error (at most this long).
constexpr char kSucceeded = '+';
constexpr char kFailed = '-';
constexpr std::size_t kMostErrorBytes = 4096;

[[noreturn]] void answerFromChild(int answer, const ChildProcessBody& body) {
  // A crash here is expected from hostile input: it leaves no core file of this process.
  const rlimit noCore{0, 0};
  ::setrlimit(RLIMIT_CORE, &noCore);
  // Nor does it reach the caller's standard error: the caller says in one sentence what came
  // of the call, and a library's complaint or a crash report would stand before it.
  if (const UniqueFd quiet(::open("/dev/null", O_WRONLY | O_CLOEXEC)); quiet) {
    ::dup2(quiet.get(), STDERR_FILENO);
  }
  std::string message;
  try {
    const auto result = body();
    message =
        result ? std::string(1, kSucceeded) : kFailed + result.error().substr(0, kMostErrorBytes);
  } catch (...) {
    ::_exit(1);  // no answer: the caller's sentence for a child that stopped
  }
  // _exit: nothing of the parent's (buffered output, exit handlers) runs twice.
  ::_exit(writeAll(answer, message) ? 0 : 1);
}

std::string readToEnd(int fd) {
  std::string bytes;
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got <= 0) {
      return bytes;
    }
    // Read to the end in any case, so that the child never waits on a full pipe.
    const std::size_t room = kMostErrorBytes + 1 - std::min(bytes.size(), kMostErrorBytes + 1);
    bytes.append(buffer, std::min(room, static_cast<std::size_t>(got)));
  }
}

}  // namespace

std::expected<void, std::string> callInChildProcess(const ChildProcessBody& body,
                                                    const std::string& whenStopped) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) {
    return std::unexpected(whenStopped);
  }
  UniqueFd readEnd(ends[0]);
  UniqueFd writeEnd(ends[1]);
  const pid_t child = ::fork();
  if (child < 0) {
    return std::unexpected(whenStopped);
  }
  if (child == 0) {
    answerFromChild(writeEnd.get(), body);
  }
  writeEnd.reset();
  const std::string answer = readToEnd(readEnd.get());
  const int status = reapChild(child);
  const bool answered = status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  if (answered && answer == std::string(1, kSucceeded)) {
    return {};
  }
  if (answered && answer.size() > 1 && answer.front() == kFailed) {
    return std::unexpected(answer.substr(1));
  }
  return std::unexpected(whenStopped);
}

}  // namespace brindlecove
