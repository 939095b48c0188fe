#include "agent/host/PolicyCache.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support/TempDir.h"

namespace brindlecove {
namespace {

using testing::readFile;
using testing::TempDir;
using testing::writeFile;

TEST(PolicyCacheTest, SavesExactBytesWithMode0644IntoAMissingFolder) {
  TempDir dir;
  const auto path = dir.path() / "Brindlecove" / "plan.json";
  PolicyCache cache(path);
  cache.save(R"({"app_rules":[]})");
  EXPECT_EQ(readFile(path), R"({"app_rules":[]})");
  EXPECT_EQ(cache.load(), R"({"app_rules":[]})");
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0644u);
}

TEST(PolicyCacheTest, ReplacesAnOlderFileAndItsMode) {
  TempDir dir;
  writeFile(dir / "plan.json", "old and longer");
  ::chmod((dir / "plan.json").c_str(), 0600);
  PolicyCache cache(dir / "plan.json");
  cache.save("{}");
  EXPECT_EQ(readFile(dir / "plan.json"), "{}");
  struct stat info {};
  ::stat((dir / "plan.json").c_str(), &info);
  EXPECT_EQ(info.st_mode & 07777, 0644u);
}

TEST(PolicyCacheTest, ClearAndFailuresAreQuiet) {
  TempDir dir;
  PolicyCache cache(dir / "plan.json");
  cache.clear();
  EXPECT_FALSE(cache.load());
  cache.save("{}");
  cache.clear();
  EXPECT_FALSE(cache.load());

  writeFile(dir / "file", "");
  PolicyCache impossible(dir / "file" / "plan.json");
  impossible.save("{}");  // nothing to report, nothing thrown
  EXPECT_FALSE(impossible.load());
}

}  // namespace
}  // namespace brindlecove
