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

TEST_F(UnfilterTest, AFileThatCannotBeReadAsTextFails) {
  writeFile(context.hostsPath, kAdmin + std::string(SiteFilter::beginMarker) + "\n\xFF\n");
  EXPECT_EXIT(runUnfilter(context), ::testing::ExitedWithCode(1),
              "^could not write /etc/hosts. Try with sudo.\n$");
}

}  // namespace
}  // namespace brindlecove
