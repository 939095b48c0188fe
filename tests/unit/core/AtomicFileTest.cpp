/*
 * Tests writing a file by way of a temporary file and a rename, together with creating missing
 * folders. Tests look at the result on disk: contents, exact mode, and the number of entries in
 * the folder, which would reveal a leftover temporary file. Failed writes must leave the old state
 * untouched.
 */
#include "core/AtomicFile.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/TempDir.h"

namespace brindlecove {
namespace {

using testing::fileMode;
using testing::readFile;
using testing::TempDir;
using testing::writeFile;

// Counts direct entries, hidden ones included; a subfolder counts as one whatever it holds.
std::size_t entriesIn(const std::filesystem::path& folder) {
  return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(folder),
                                                std::filesystem::directory_iterator()));
}

TEST(AtomicFileTest, CreatesWithExactModeDespiteUmask) {
  TempDir dir;
  // With this umask a plain create would turn 0644 into 0600, so the mode has to be set explicitly
  // afterwards.
  const mode_t old = ::umask(077);
  ASSERT_TRUE(writeFileAtomically(dir / "plan.json", "{}", {.mode = 0644}));
  ::umask(old);
  EXPECT_EQ(readFile(dir / "plan.json"), "{}");
  EXPECT_EQ(fileMode(dir / "plan.json"), 0644u);
}

TEST(AtomicFileTest, ReplacesContentsAndLeavesNoTemporaryFile) {
  TempDir dir;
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
  ASSERT_TRUE(
      writeFileAtomically(dir / "hosts", "x\n", {.mode = 0644, .keepExistingModeAndOwner = true}));
  // 0604 differs from the requested 0644, so it can only have come from the replaced file.
  EXPECT_EQ(fileMode(dir / "hosts"), 0604u);
  EXPECT_EQ(readFile(dir / "hosts"), "x\n");
}

TEST(AtomicFileTest, ReplacesALinkItselfAndNeverWritesThroughIt) {
  TempDir dir;
  writeFile(dir / "target", "precious");
  std::filesystem::create_symlink(dir / "target", dir / "link");
  ASSERT_TRUE(writeFileAtomically(dir / "link", "new", {.mode = 0600}));
  EXPECT_EQ(readFile(dir / "target"), "precious");
  // The rename swaps the directory entry, so the link is gone and its former target keeps its
  // bytes.
  EXPECT_FALSE(std::filesystem::is_symlink(dir / "link"));
  EXPECT_EQ(readFile(dir / "link"), "new");
}

TEST(AtomicFileTest, FailureLeavesTheOldFileAndNoLitter) {
  TempDir dir;
  writeFile(dir / "blocker", "a regular file, so nothing can live under it");
  const auto result = writeFileAtomically(dir / "blocker" / "agent.json", "{}");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), std::errc::not_a_directory);
  EXPECT_EQ(entriesIn(dir.path()), 1u);

  // Renaming over a non-empty folder fails after the temporary file was written.
  std::filesystem::create_directory(dir / "folder");
  writeFile(dir / "folder" / "inside", "x");
  EXPECT_FALSE(writeFileAtomically(dir / "folder", "{}"));
  // The two entries are blocker and folder; a third would be the temporary file.
  EXPECT_EQ(entriesIn(dir.path()), 2u);
}

TEST(AtomicFileTest, CreatesMissingFoldersWithTheirModeDespiteUmask) {
  TempDir dir;
  const mode_t old = ::umask(077);
  // The result is an error code, so false means success. Under this umask mkdir alone would give
  // 0700 instead of 0755, for the parent as well as the last folder.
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
