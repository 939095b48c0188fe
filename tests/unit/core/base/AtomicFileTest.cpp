/*
 * Exercises writeFileAtomically on real files in a temporary folder, together with followLinks and
 * createFolders. A write fills a temporary sibling and renames it over the target, so the tests
 * check contents and mode and also count the entries left in the folder. Leftovers of interrupted
 * writes are recognised by name, kind and lock, and each of these has its own cases. The umask
 * belongs to the whole process, so the tests that change it put it back after the call.
 */
#include "core/base/AtomicFile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/base/UniqueFd.h"
#include "support/TempDir.h"

namespace brindlecove {
namespace {

using testing::fileMode;
using testing::readFile;
using testing::TempDir;
using testing::writeFile;

// Counts direct children only, hidden names included, so a forgotten temporary file shows up while
// the contents of subfolders do not.
std::size_t entriesIn(const std::filesystem::path& folder) {
  return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(folder),
                                                std::filesystem::directory_iterator()));
}

TEST(AtomicFileTest, CreatesWithExactModeDespiteUmask) {
  TempDir dir;
  // Under this umask a plain create asking for 0644 would give 0600 (0644 & ~077), so the writer
  // has to set the mode explicitly.
  const mode_t old = ::umask(077);
  ASSERT_TRUE(writeFileAtomically(dir / "plan.json", "{}", {.mode = 0644}));
  ::umask(old);
  EXPECT_EQ(readFile(dir / "plan.json"), "{}");
  EXPECT_EQ(fileMode(dir / "plan.json"), 0644u);
}

TEST(AtomicFileTest, ReplacesContentsAndLeavesNoTemporaryFile) {
  TempDir dir;
  // Longer than the new text, so that overwriting in place without truncating would leave a
  // visible tail.
  writeFile(dir / "token", "old secret that is longer");
  ASSERT_TRUE(writeFileAtomically(dir / "token", "new", {.mode = 0600}));
  EXPECT_EQ(readFile(dir / "token"), "new");
  EXPECT_EQ(fileMode(dir / "token"), 0600u);
  EXPECT_EQ(entriesIn(dir.path()), 1u);
}

TEST(AtomicFileTest, KeepsTheModeOfTheFileItReplacesWhenAsked) {
  TempDir dir;
  writeFile(dir / "hosts", "127.0.0.1 localhost\n");
  ::chmod((dir / "hosts").c_str(), 0604);
  // The existing 0604 must win over the requested 0644, which differs from it in the group's read
  // bit.
  ASSERT_TRUE(
      writeFileAtomically(dir / "hosts", "x\n", {.mode = 0644, .keepExistingModeAndOwner = true}));
  EXPECT_EQ(fileMode(dir / "hosts"), 0604u);
  EXPECT_EQ(readFile(dir / "hosts"), "x\n");
}

TEST(AtomicFileTest, ReplacesALinkItselfAndNeverWritesThroughIt) {
  TempDir dir;
  writeFile(dir / "target", "precious");
  std::filesystem::create_symlink(dir / "target", dir / "link");
  // A rename replaces the name it is given, here the link, so the file behind it keeps its
  // contents.
  ASSERT_TRUE(writeFileAtomically(dir / "link", "new", {.mode = 0600}));
  EXPECT_EQ(readFile(dir / "target"), "precious");
  EXPECT_FALSE(std::filesystem::is_symlink(dir / "link"));
  EXPECT_EQ(readFile(dir / "link"), "new");
}

TEST(AtomicFileTest, FailureLeavesTheOldFileAndNoLitter) {
  TempDir dir;
  writeFile(dir / "blocker", "a regular file, so nothing can live under it");
  // The parent is a regular file, so there is no folder in which a temporary file could be made.
  const auto result = writeFileAtomically(dir / "blocker" / "agent.json", "{}");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), std::errc::not_a_directory);
  EXPECT_EQ(entriesIn(dir.path()), 1u);

  // Renaming over a non-empty folder fails after the temporary file was written.
  std::filesystem::create_directory(dir / "folder");
  writeFile(dir / "folder" / "inside", "x");
  EXPECT_FALSE(writeFileAtomically(dir / "folder", "{}"));
  // These are blocker and folder; a temporary file left by the failed rename would make three.
  EXPECT_EQ(entriesIn(dir.path()), 2u);
}

// A writer killed before its rename leaves a temporary sibling; the next write of the same
// file removes it, and only what is certainly such a leftover.
TEST(AtomicFileTest, RemovesTemporaryFilesAnInterruptedWriteLeft) {
  TempDir dir;
  writeFile(dir / "token", "old");
  // The name of a leftover is a dot, the target's name, ".tmp-" and twelve lowercase hex digits;
  // these two match it for "token".
  writeFile(dir / ".token.tmp-0123456789ab", "torn");
  writeFile(dir / ".token.tmp-fedcba987654", "torn");
  // Near misses that must survive: upper case, eleven, thirteen or no digits, no leading dot, and
  // the temporary names of two other targets, "other" and "token.json".
  const std::vector<std::string> kept = {
      ".token.tmp-0123456789AB",  // not the writer's own name pattern
      ".token.tmp-0123456789a",  ".token.tmp-0123456789abc", ".token.tmp-",
      "token.tmp-0123456789ab",  ".other.tmp-0123456789ab",  ".token.json.tmp-0123456789ab",
  };
  for (const std::string& name : kept) {
    writeFile(dir / name, "someone else's");
  }
  // Only regular files go, and no link is followed.
  writeFile(dir / "precious", "precious");
  // This name and the next two fit the pattern exactly, so only their kind (link, folder, pipe)
  // protects them.
  std::filesystem::create_symlink(dir / "precious", dir / ".token.tmp-aaaaaaaaaaaa");
  std::filesystem::create_directory(dir / ".token.tmp-bbbbbbbbbbbb");
  ASSERT_EQ(::mkfifo((dir / ".token.tmp-cccccccccccc").c_str(), 0600), 0);

  ASSERT_TRUE(writeFileAtomically(dir / "token", "new", {.mode = 0600}));
  EXPECT_EQ(readFile(dir / "token"), "new");
  EXPECT_FALSE(std::filesystem::exists(dir / ".token.tmp-0123456789ab"));
  EXPECT_FALSE(std::filesystem::exists(dir / ".token.tmp-fedcba987654"));
  for (const std::string& name : kept) {
    EXPECT_EQ(readFile(dir / name), "someone else's") << name;
  }
  EXPECT_TRUE(std::filesystem::is_symlink(dir / ".token.tmp-aaaaaaaaaaaa"));
  EXPECT_EQ(readFile(dir / "precious"), "precious");
  EXPECT_TRUE(std::filesystem::is_directory(dir / ".token.tmp-bbbbbbbbbbbb"));
  EXPECT_TRUE(std::filesystem::is_fifo(dir / ".token.tmp-cccccccccccc"));
  // The token itself, the seven kept names, then precious, the link, the folder and the pipe: 12
  // in all.
  EXPECT_EQ(entriesIn(dir.path()), 1 + kept.size() + 4);
}

// The temporary file of a writer still at work (it holds the file locked) is not taken.
TEST(AtomicFileTest, LeavesTheTemporaryFileOfAWriteUnderWay) {
  TempDir dir;
  const std::filesystem::path busy = dir / ".plan.json.tmp-0123456789ab";
  writeFile(busy, "half");
  // flock belongs to the open file description, so a lock held through this descriptor also
  // conflicts with another open in the same process. That lets the test play the other writer.
  UniqueFd writer(::open(busy.c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_EQ(::flock(writer.get(), LOCK_EX), 0);
  ASSERT_TRUE(writeFileAtomically(dir / "plan.json", "{}"));
  EXPECT_TRUE(std::filesystem::exists(busy));
  // Closing the descriptor drops the lock, which turns the same file into a leftover that the next
  // write removes.
  writer.reset();
  ASSERT_TRUE(writeFileAtomically(dir / "plan.json", "{}"));
  EXPECT_FALSE(std::filesystem::exists(busy));
  EXPECT_EQ(entriesIn(dir.path()), 1u);
}

TEST(AtomicFileTest, FollowLinksFindsTheFinalTarget) {
  TempDir dir;
  std::filesystem::create_directories(dir / "private" / "etc");
  writeFile(dir / "private" / "etc" / "hosts", "x");
  // A relative target counts from the folder holding the link, so this one means
  // private/etc/hosts, even when reached through the link "absolute".
  std::filesystem::create_symlink("etc/hosts", dir / "private" / "relative");
  std::filesystem::create_symlink(dir / "private" / "relative", dir / "absolute");
  std::filesystem::create_symlink("missing", dir / "dangling");
  std::filesystem::create_symlink("loop-b", dir / "loop-a");
  std::filesystem::create_symlink("loop-a", dir / "loop-b");
  struct Case {
    std::filesystem::path path;
    std::filesystem::path expected;
  } cases[] = {
      {dir / "private" / "etc" / "hosts", dir / "private" / "etc" / "hosts"},
      {dir / "private" / "relative", dir / "private" / "etc" / "hosts"},
      {dir / "absolute", dir / "private" / "etc" / "hosts"},
      {dir / "dangling", dir / "missing"},
      {dir / "not-there", dir / "not-there"},
  };
  for (const Case& c : cases) {
    const auto target = followLinks(c.path);
    ASSERT_TRUE(target) << c.path;
    // Two of the targets do not exist, which is no error for followLinks. canonical would fail on
    // them; weakly_canonical accepts a missing end.
    EXPECT_EQ(std::filesystem::weakly_canonical(*target), c.expected) << c.path;
  }
  EXPECT_EQ(followLinks(dir / "loop-a").error(), std::errc::too_many_symbolic_link_levels);
}

TEST(AtomicFileTest, CreatesMissingFoldersWithTheirModeDespiteUmask) {
  TempDir dir;
  const mode_t old = ::umask(077);
  // The result is an error that tests false on success, so EXPECT_FALSE means the folders were
  // made. Both new levels need the mode set, as the umask would cut 0755 to 0700.
  EXPECT_FALSE(createFolders(dir / "a" / "b", 0755));
  ::umask(old);
  EXPECT_EQ(fileMode(dir / "a"), 0755u);
  EXPECT_EQ(fileMode(dir / "a" / "b"), 0755u);
  EXPECT_FALSE(createFolders(dir / "a" / "b"));  // already there
  writeFile(dir / "file", "x");
  EXPECT_EQ(createFolders(dir / "file" / "sub"), std::errc::not_a_directory);
}

}  // namespace
}  // namespace brindlecove
