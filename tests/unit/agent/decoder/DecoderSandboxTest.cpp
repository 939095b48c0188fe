#include "agent/decoder/DecoderSandbox.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/futex.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/base/UniqueFd.h"
#include "platform/linux/ChildProcessCall.h"
#include "support/TempDir.h"

namespace brindlecove {
namespace {

constexpr char kStopped[] = "the child ended without an answer";

// Whether `path` can be opened for reading.
std::expected<void, std::string> opens(const std::filesystem::path& path) {
  const UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) {
    return std::unexpected(std::string("refused: ") + std::strerror(errno));
  }
  return {};
}

TEST(DecoderSandboxTest, TheFileSystemIsClosedButForTheLibrariesMapped) {
  testing::TempDir folder;
  const auto made = folder / "made-by-the-test";
  testing::writeFile(made, "secret");
  ::chmod(folder.path().c_str(), 0755);
  ::chmod(made.c_str(), 0644);
  const auto result = callInChildProcess(
      [&]() -> std::expected<void, std::string> {
        if (auto closed = DecoderSandbox::restrictFileSystem(); !closed) {
          return closed;
        }
        for (const char* path : {"/etc/passwd", made.c_str(), "/proc/self/maps"}) {
          if (opens(path)) {
            return std::unexpected(std::string("opened ") + path);
          }
        }
        if (::open(folder.path().c_str(), O_RDONLY | O_DIRECTORY) >= 0 ||
            ::creat((folder / "new").c_str(), 0644) >= 0) {
          return std::unexpected("listed or wrote the folder");
        }
        return {};
      },
      kStopped);
  EXPECT_TRUE(result) << result.error();
}

TEST(DecoderSandboxTest, MemoryPastTheLimitCannotBeHeld) {
  constexpr uint64_t kLimit = uint64_t{256} << 20;
  const auto result = callInChildProcess(
      [&]() -> std::expected<void, std::string> {
        if (auto limited = DecoderSandbox::limitMemory(kLimit); !limited) {
          return limited;
        }
        try {
          // Touched, so that it is resident; a sanitizer build's watchdog ends the child.
          std::vector<char> block(2 * kLimit, 1);
          return std::unexpected("held " + std::to_string(block.size()) + " bytes");
        } catch (const std::bad_alloc&) {
          return {};
        }
      },
      kStopped);
  if (!result) {
    EXPECT_EQ(result.error(), kStopped);
  }
}

TEST(DecoderSandboxTest, RootBecomesNobodyAndCannotReadRootsFiles) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "only root changes its user";
  }
  testing::TempDir folder;
  const auto secret = folder / "root-only";
  testing::writeFile(secret, "secret");
  ::chmod(secret.c_str(), 0600);
  const auto result = callInChildProcess(
      [&]() -> std::expected<void, std::string> {
        if (auto dropped = DecoderSandbox::dropToAccount("nobody", 64); !dropped) {
          return dropped;
        }
        if (::getuid() == 0 || ::geteuid() == 0 || ::getgid() == 0 || ::setuid(0) == 0) {
          return std::unexpected("still root");
        }
        if (opens(secret)) {
          return std::unexpected("read root's file");
        }
        return {};
      },
      kStopped);
  EXPECT_TRUE(result) << result.error();
}

// A thread as a taken-over decoder would make it: a raw clone on a small stack of its own,
// which the data limit hardly sees. It waits for good on a word nobody changes.
int waitForGood(void* word) {
  for (;;) {
    ::syscall(SYS_futex, word, FUTEX_WAIT, 0, nullptr, nullptr, 0);
  }
}

TEST(DecoderSandboxTest, UnderTheFullLockdownTheWorkerCannotMakeThreadsPastTheBound) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "only root changes its user, which brings the bound";
  }
  const DecoderSandbox::Settings settings;
  // Out here, so that they outlive the body in the child: a thread takes its function from its
  // stack only once it first runs.
  std::vector<std::unique_ptr<char[]>> stacks;
  const auto result = callInChildProcess(
      [&]() -> std::expected<void, std::string> {
        if (auto locked = DecoderSandbox::enter(settings); !locked) {
          return locked;
        }
        constexpr std::size_t kStackBytes = 16 << 10;
        constexpr int kThread =
            CLONE_VM | CLONE_FS | CLONE_FILES | CLONE_SIGHAND | CLONE_THREAD | CLONE_SYSVSEM;
        static uint32_t never = 0;
        uint64_t made = 0;
        // Well past the bound, in case it does not hold.
        while (made < 4 * settings.accountTasks) {
          stacks.push_back(std::make_unique<char[]>(kStackBytes));
          if (::clone(waitForGood, stacks.back().get() + kStackBytes, kThread, &never) < 0) {
            break;
          }
          ++made;
        }
        const int refusal = errno;
        // The account's other tasks (this one among them) count too.
        if (made >= settings.accountTasks) {
          return std::unexpected("made " + std::to_string(made) + " threads past a bound of " +
                                 std::to_string(settings.accountTasks));
        }
        if (refusal != EAGAIN) {
          return std::unexpected(std::string("the clone was refused otherwise: ") +
                                 std::strerror(refusal));
        }
        return {};
      },
      kStopped);
  EXPECT_TRUE(result) << result.error();
}

}  // namespace
}  // namespace brindlecove
