/*
 * Exercises the small JSON file ServedRelease keeps in a folder, reading and recording apart from
 * each other. The read test writes the file by hand, while the record test inspects the file on
 * disk instead of calling read. Both work in a TempDir of their own, so neither depends on the
 * other's leftovers.
 */
#include "core/pictures/ServedRelease.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <iterator>

#include "support/TempDir.h"

namespace brindlecove {
namespace {

using testing::readFile;
using testing::TempDir;
using testing::writeFile;

const std::string kDigest = std::string(64, 'a');

TEST(ServedReleaseTest, ReadsOnlyAnObjectOfStringsWithADigest) {
  TempDir dir;
  const auto path = dir / ServedRelease::kFileName;
  EXPECT_EQ(ServedRelease::read(dir.path()), std::nullopt);  // no file
  // One member that is not a string rejects the whole object, even beside a usable digest; an
  // extra string member does no harm. An accepted digest comes back in lower case.
  struct Case {
    std::string contents;
    std::optional<std::string> expected;
  } cases[] = {
      {R"({"sha256":"abc"})", "abc"},
      {R"({"sha256":"ABCdef","note":"x"})", "abcdef"},
      {R"({"sha256":"abc","size":3})", std::nullopt},
      {R"({"digest":"abc"})", std::nullopt},
      {R"({"sha256":null})", std::nullopt},
      {R"(["abc"])", std::nullopt},
      {"not json", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    writeFile(path, c.contents);
    EXPECT_EQ(ServedRelease::read(dir.path()), c.expected) << c.contents;
  }
}

// The inode number tells a file left alone from one replaced by another, which equal contents
// could not show.
ino_t inode(const std::filesystem::path& path) {
  struct stat info {};
  ::stat(path.c_str(), &info);
  return info.st_ino;
}

TEST(ServedReleaseTest, RecordsReplacesKeepsAndForgets) {
  TempDir dir;
  const auto path = dir / ServedRelease::kFileName;

  ServedRelease::record(kDigest, dir.path());
  EXPECT_EQ(readFile(path), R"({"sha256":")" + kDigest + R"("})");
  const ino_t first = inode(path);

  // The same digest in another case writes nothing.
  ServedRelease::record(std::string(64, 'A'), dir.path());
  EXPECT_EQ(inode(path), first);

  ServedRelease::record(std::string(64, 'B'), dir.path());
  EXPECT_EQ(readFile(path), R"({"sha256":")" + std::string(64, 'b') + R"("})");
  // A new inode shows that the new contents arrived as a separate file, not written over the old
  // one.
  EXPECT_NE(inode(path), first);

  // An empty digest deletes the record, just as nullopt does.
  ServedRelease::record(std::string(), dir.path());
  EXPECT_FALSE(std::filesystem::exists(path));
  ServedRelease::record(std::nullopt, dir.path());  // nothing to delete
  EXPECT_FALSE(std::filesystem::exists(path));

  // A missing folder is not created.
  ServedRelease::record(kDigest, dir / "missing");
  EXPECT_FALSE(std::filesystem::exists(dir / "missing"));
  // Counts every entry, so a stray temporary file would fail here too.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 0);
}

}  // namespace
}  // namespace brindlecove
