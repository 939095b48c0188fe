/*
 * Runs a policy cache against real files in a temporary folder and checks the bytes and mode a
 * save leaves behind. Most checks look at the disk directly, through stat, lstat or readFile,
 * beside what load returns. To tell a replaced file from one left alone, the inode number before a
 * second save is compared with the one after it. Failures must stay silent: save and clear report
 * nothing, and load then gives no value.
 */
#include "agent/host/PolicyCache.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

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
  // The mask 07777 drops the file-type bits and keeps setuid, setgid and sticky, so the match also
  // proves that none of those is set.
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

// Saving the plan the file already holds leaves that file alone; anything a save would not
// have left there is replaced.
TEST(PolicyCacheTest, SavingTheCachedPlanAgainRewritesOnlyWhatDiffers) {
  constexpr char kPlan[] = R"({"app_rules":[]})";
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&)> prepare;
    bool rewritten;
  };
  const Case cases[] = {
      {"the same plan", [](const auto&) {}, false},
      {"other bytes of the same length",
       [](const auto& path) { writeFile(path, R"({"app_rules":{}})"); }, true},
      {"another mode", [](const auto& path) { ::chmod(path.c_str(), 0600); }, true},
      {"a link to the same plan",
       [&](const auto& path) {
         // Read through the link, the bytes equal the plan, so a comparison of contents alone
         // would wrongly leave the link in place.
         writeFile(path.parent_path() / "elsewhere", kPlan);
         std::filesystem::remove(path);
         std::filesystem::create_symlink(path.parent_path() / "elsewhere", path);
       },
       true},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    TempDir dir;
    const auto path = dir / "plan.json";
    PolicyCache cache(path);
    cache.save(kPlan);
    test.prepare(path);
    struct stat before {};
    // lstat describes the link itself; stat would follow it and report the inode and type of
    // "elsewhere".
    ASSERT_EQ(::lstat(path.c_str(), &before), 0);
    // What a write killed before its rename left behind goes either way.
    writeFile(dir / ".plan.json.tmp-0123456789ab", "half a plan");

    cache.save(kPlan);
    struct stat after {};
    ASSERT_EQ(::lstat(path.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino != before.st_ino, test.rewritten);
    EXPECT_TRUE(S_ISREG(after.st_mode));
    EXPECT_EQ(after.st_mode & 07777, 0644u);
    EXPECT_EQ(readFile(path), kPlan);
    EXPECT_FALSE(std::filesystem::exists(dir / ".plan.json.tmp-0123456789ab"));
  }
}

TEST(PolicyCacheTest, ClearAndFailuresAreQuiet) {
  TempDir dir;
  PolicyCache cache(dir / "plan.json");
  cache.clear();
  EXPECT_FALSE(cache.load());
  cache.save("{}");
  cache.clear();
  EXPECT_FALSE(cache.load());

  // A regular file stands where the parent folder would have to be, so the save fails even for
  // root, which permission bits would not stop.
  writeFile(dir / "file", "");
  PolicyCache impossible(dir / "file" / "plan.json");
  impossible.save("{}");  // nothing to report, nothing thrown
  EXPECT_FALSE(impossible.load());
}

}  // namespace
}  // namespace brindlecove
