#include "agent/commands/AdministrativeCommands.h"

#include <gtest/gtest.h>

#include "core/SiteFilter.h"
#include "support/TempDir.h"

namespace brindlecove {
namespace {

using testing::readFile;
using testing::TempDir;
using testing::writeFile;

const std::string kAdmin = "127.0.0.1\tlocalhost\n";

class UnfilterTest : public ::testing::Test {
 protected:
  UnfilterTest() { context.hostsPath = dir / "hosts"; }

  std::string unfilter() {
    ::testing::internal::CaptureStdout();
    runUnfilter(context);
    return ::testing::internal::GetCapturedStdout();
  }

  TempDir dir;
  ProcessContext context;
};

TEST_F(UnfilterTest, CountsTheBlockedSitesThenRemovesTheBlock) {
  writeFile(context.hostsPath, kAdmin);
  ASSERT_TRUE(SiteFilter(context.hostsPath)
                  .apply({"a.example", "b.example", "c.example"},
                         {{"www.google.com", {"216.239.38.120"}}}));
  EXPECT_EQ(unfilter(), "Removed 3 blocked site(s) from /etc/hosts.\n");
  EXPECT_EQ(readFile(context.hostsPath), kAdmin);
}

TEST_F(UnfilterTest, WithoutABlockRemovesNothing) {
  writeFile(context.hostsPath, kAdmin);
  EXPECT_EQ(unfilter(), "Removed 0 blocked site(s) from /etc/hosts.\n");
  EXPECT_EQ(readFile(context.hostsPath), kAdmin);
}

// sudo would not help with text that is not UTF-8: the file is left alone on purpose.
TEST_F(UnfilterTest, AFileThatIsNotUtf8IsLeftAloneAndSaysSo) {
  const std::string latin1 = kAdmin + std::string(SiteFilter::beginMarker) + "\n\xFF\n";
  writeFile(context.hostsPath, latin1);
  EXPECT_EXIT(runUnfilter(context), ::testing::ExitedWithCode(1),
              "^/etc/hosts is not UTF-8 text, so it was left as it is.\n$");
  EXPECT_EQ(readFile(context.hostsPath), latin1);
}

TEST_F(UnfilterTest, AFileThatCannotBeReachedFails) {
  writeFile(dir / "regular", "x");
  context.hostsPath = dir / "regular" / "hosts";
  EXPECT_EXIT(runUnfilter(context), ::testing::ExitedWithCode(1),
              "^could not write /etc/hosts. Try with sudo.\n$");
}

TEST_F(UnfilterTest, ALinkedHostsFileIsClearedAtItsTarget) {
  std::filesystem::create_directory(dir / "private");
  writeFile(dir / "private" / "hosts", kAdmin);
  std::filesystem::create_symlink("private/hosts", context.hostsPath);
  ASSERT_TRUE(SiteFilter(context.hostsPath).apply({"a.example"}, {}));
  EXPECT_EQ(unfilter(), "Removed 1 blocked site(s) from /etc/hosts.\n");
  EXPECT_TRUE(std::filesystem::is_symlink(context.hostsPath));
  EXPECT_EQ(readFile(dir / "private" / "hosts"), kAdmin);
}

}  // namespace
}  // namespace brindlecove
