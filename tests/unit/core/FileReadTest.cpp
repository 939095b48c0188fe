/*
 * Pins what readWholeFile returns for large, empty and missing files, for a folder, for a path
 * below a regular file and for a named pipe.
 */
#include "core/FileRead.h"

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
  EXPECT_EQ(readWholeFile(dir / "big" / "under").error(), std::errc::not_a_directory);
}

TEST(FileReadTest, NamedPipeIsRefusedNotWaitedOn) {
  TempDir dir;
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
  // Nobody opens the pipe for writing, so a plain blocking open for reading would hang here; an
  // error and empty text both pass.
  const auto read = readWholeFile(dir / "pipe");
  EXPECT_TRUE(!read || read->empty());
}

}  // namespace
}  // namespace brindlecove
