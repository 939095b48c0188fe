#include "agent/decoder/DecoderSandbox.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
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
        if (auto dropped = DecoderSandbox::dropToAccount("nobody"); !dropped) {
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

}  // namespace
}  // namespace brindlecove
