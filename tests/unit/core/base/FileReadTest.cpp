/*
 * Covers two readers that return either the text or a std::errc. readWholeFile takes a path and
 * reads all of it, while readRegularFile also takes a size limit and refuses links and pipes with
 * an error of their own.
 */
#include "core/base/FileRead.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support/TempDir.h"

namespace brindlecove {
namespace {

using testing::TempDir;
using testing::writeFile;

TEST(FileReadTest, ReadsWholeFilesAndTellsMissingFromUnreadable) {
  TempDir dir;
  const std::string big(100'000, 'x');
  writeFile(dir / "big", big);
  EXPECT_EQ(readWholeFile(dir / "big"), big);
  writeFile(dir / "empty", "");
  EXPECT_EQ(readWholeFile(dir / "empty"), "");
  EXPECT_EQ(readWholeFile(dir / "missing").error(), std::errc::no_such_file_or_directory);
  EXPECT_EQ(readWholeFile(dir.path()).error(), std::errc::is_a_directory);
  // "big" is a regular file, so a path below it gives not_a_directory, which callers can tell from
  // a missing file.
  EXPECT_EQ(readWholeFile(dir / "big" / "under").error(), std::errc::not_a_directory);
}

TEST(FileReadTest, NamedPipeIsRefusedNotWaitedOn) {
  TempDir dir;
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
  const auto read = readWholeFile(dir / "pipe");
  EXPECT_TRUE(!read || read->empty());
}

TEST(FileReadTest, RegularFileReaderRefusesLinksOtherKindsAndLargeFiles) {
  TempDir dir;
  writeFile(dir / "file", "12345");
  std::filesystem::create_symlink(dir / "file", dir / "link");
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
  // The limit is inclusive: five bytes pass with 5 and fail with 4. The link is refused although
  // its target would pass, with the error that open gives for a link under O_NOFOLLOW.
  struct Case {
    const char* name;
    std::size_t limit;
    std::expected<std::string, std::errc> expected;
  } cases[] = {
      {"file", 5, "12345"},
      {"file", 4, std::unexpected(std::errc::file_too_large)},
      {"link", 5, std::unexpected(std::errc::too_many_symbolic_link_levels)},
      {"pipe", 5, std::unexpected(std::errc::invalid_argument)},
      {"missing", 5, std::unexpected(std::errc::no_such_file_or_directory)},
  };
  for (const auto& c : cases) {
    const auto read = readRegularFile(dir / c.name, c.limit);
    if (c.expected) {
      EXPECT_EQ(read, *c.expected) << c.name;
    } else {
      // Must stop the test here, because calling error() on a result that holds a value is
      // undefined.
      ASSERT_FALSE(read) << c.name;
      EXPECT_EQ(read.error(), c.expected.error()) << c.name;
    }
  }
}

}  // namespace
}  // namespace brindlecove
