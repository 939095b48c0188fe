#include "agent/decoder/DecoderSandbox.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <chrono>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "agent/decoder/LandlockRules.h"
#include "agent/decoder/SyscallFilter.h"
#include "core/base/UniqueFd.h"

namespace brindlecove {

namespace {

// What /proc/self/status gives for `field` (in KiB), read from an open descriptor.
std::optional<uint64_t> statusKib(int status, std::string_view field) {
  std::array<char, 4096> text{};
  const ssize_t got = ::pread(status, text.data(), text.size() - 1, 0);
  if (got <= 0) {
    return std::nullopt;
  }
  const std::string_view all(text.data(), static_cast<std::size_t>(got));
  const std::size_t at = all.find(field);
  if (at == std::string_view::npos) {
    return std::nullopt;
  }
  std::size_t digit = all.find_first_of("0123456789", at + field.size());
  uint64_t value = 0;
  if (digit == std::string_view::npos ||
      std::from_chars(all.data() + digit, all.data() + all.size(), value).ec != std::errc()) {
    return std::nullopt;
  }
  return value;
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// A sanitizer reserves terabytes of shadow memory, which no memory rlimit can sit above; its
// build watches its own resident size instead, with room for the sanitizer's bookkeeping, and
// ends the process when a decode passes it. (The client also has the sanitizer refuse any one
// block past the bound, as the limit would.)
void watchResidentMemory(uint64_t bytes) {
  UniqueFd status(::open("/proc/self/status", O_RDONLY | O_CLOEXEC));
  const uint64_t limitKib = 2 * (bytes >> 10);
  std::thread([status = std::move(status), limitKib] {
    for (;;) {
      const auto resident = statusKib(status.get(), "VmRSS:");
      if (resident && *resident > limitKib) {
        ::_exit(137);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }).detach();
}
#endif

}  // namespace

std::expected<void, std::string> DecoderSandbox::limitMemory(uint64_t bytes) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  watchResidentMemory(bytes);
  return {};
#else
  // RLIMIT_DATA bounds the private writable memory a process maps (the heap, anonymous maps),
  // which is what a decoder grows; unlike RLIMIT_AS it leaves alone the address space that the
  // libraries' code and the threads' guard areas take without using it. The code already
  // resident is subtracted, so that the two together stay within `bytes`.
  const UniqueFd status(::open("/proc/self/status", O_RDONLY | O_CLOEXEC));
  const uint64_t fileKib = status ? statusKib(status.get(), "RssFile:").value_or(0) : 0;
  const uint64_t margin = uint64_t{16} << 20;  // code paged in later
  const uint64_t code = (fileKib << 10) + margin;
  if (bytes <= code) {
    return std::unexpected("the memory limit leaves nothing to decode with");
  }
  const rlimit limit{bytes - code, bytes - code};
  if (::setrlimit(RLIMIT_DATA, &limit) != 0) {
    return std::unexpected("the memory limit could not be set");
  }
  return {};
#endif
}

std::expected<void, std::string> DecoderSandbox::dropToAccount(const char* account,
                                                               uint64_t tasks) {
  if (::getuid() != 0 && ::geteuid() != 0) {
    // Started by the browser host, as the child's own account: a task limit would count all
    // of her processes too, so this worker's threads are left unbounded (it still can start
    // no process).
    return {};
  }
  const passwd* entry = ::getpwnam(account);
  if (entry == nullptr || entry->pw_uid == 0) {
    return std::unexpected(std::string("the account ") + account + " is missing");
  }
  const uid_t user = entry->pw_uid;
  const gid_t group = entry->pw_gid;
  // Set before the account is taken, so that it holds from the first moment this process is
  // that account's. A clone past it then fails (only root is exempt): a decoder that wants more
  // threads than are left fails that one picture, which is unreadable. Without it a taken-over
  // worker could make threads until it held every process number of the machine.
  const rlimit limit{tasks, tasks};
  if (::setrlimit(RLIMIT_NPROC, &limit) != 0) {
    return std::unexpected("the task limit could not be set");
  }
  if (::setgroups(0, nullptr) != 0 || ::setresgid(group, group, group) != 0 ||
      ::setresuid(user, user, user) != 0) {
    return std::unexpected(std::string("the switch to ") + account + " failed");
  }
  uid_t real, effective, saved;
  if (::getresuid(&real, &effective, &saved) != 0 || real != user || effective != user ||
      saved != user) {
    return std::unexpected(std::string("the switch to ") + account + " did not hold");
  }
  return {};
}

std::expected<void, std::string> DecoderSandbox::restrictFileSystem() {
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
    return std::unexpected("no new privileges could not be set");
  }
  auto files = LandlockRules::mappedFiles();
  if (!files) {
    return std::unexpected(files.error());
  }
  auto applied = LandlockRules::restrictToReading(*files);
  if (!applied) {
    return std::unexpected(applied.error());
  }
  return {};
}

std::expected<void, std::string> DecoderSandbox::endWithParent(pid_t parent) {
  // Set after the switch of user, which clears it.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) != 0) {
    return std::unexpected("the end with the parent could not be set");
  }
  if (::getppid() != parent) {
    return std::unexpected("the parent has already ended");
  }
  return {};
}

std::expected<void, std::string> DecoderSandbox::enter(const Settings& settings) {
  const pid_t parent = ::getppid();
  auto done = limitMemory(settings.memoryBytes);
  if (done) {
    done = dropToAccount(settings.account, settings.accountTasks);
  }
  if (done) {
    done = restrictFileSystem();
  }
  if (done) {
    done = endWithParent(parent);
  }
  if (done) {
    done = SyscallFilter::install();
  }
  return done;
}

}  // namespace brindlecove
