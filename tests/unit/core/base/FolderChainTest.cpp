/*
 * Tests resolveThroughOwnedLinks, which resolves a path but follows only links that belong to a
 * given user, and onlyOwnerCanChange, which judges a single folder. The fixture builds a new tree
 * for each test, so changing an owner or a mode in one does not affect the others.
 */
#include "core/base/FolderChain.h"

#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "support/TempDir.h"

namespace brindlecove {
namespace {

namespace fs = std::filesystem;

// temp/real/inner and links to them: relative, absolute, chained, through "..", in a loop.
class FolderChainTest : public ::testing::Test {
 protected:
  FolderChainTest() {
    fs::create_directories(base / "real" / "inner");
    fs::create_directory_symlink("real", base / "relative");
    fs::create_directory_symlink(base / "real" / "inner", base / "absolute");
    fs::create_directory_symlink("relative/inner", base / "chained");
    // "absolute" leads to real/inner, so its ".." is real. Shortening the text of the path instead
    // would wrongly give base.
    fs::create_directory_symlink("absolute/..", base / "up");
    fs::create_directory_symlink("loop-b", base / "loop-a");
    fs::create_directory_symlink("loop-a", base / "loop-b");
  }

  testing::TempDir temp;
  // Must stay below temp, since members are initialised in order of declaration. canonical removes
  // links from the temporary path itself, so expected paths can be compared exactly.
  const fs::path base = fs::canonical(temp.path());
};

TEST_F(FolderChainTest, LinksOfTheOwnerResolveAsRealpathDoes) {
  for (const char* path : {"real", "real/inner", "relative", "relative/inner", "absolute",
                           "chained", "up", "up/inner/..", "./real/../relative"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(resolveThroughOwnedLinks(base / path, ::geteuid()), fs::canonical(base / path));
  }
  // A loop has to end in nullopt like a missing name. The last path climbs back to base before it
  // meets the missing part.
  for (const char* path : {"missing", "real/missing", "loop-a", "real/inner/../../missing/x"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(resolveThroughOwnedLinks(base / path, ::geteuid()), std::nullopt);
  }
}

TEST_F(FolderChainTest, ALinkOfSomeoneElseIsNotFollowed) {
  // lchown changes the link itself; chown would follow it and give away the folder "real" instead.
  if (::lchown((base / "relative").c_str(), 4242, 4242) != 0) {
    GTEST_SKIP() << "needs root to give a link away";
  }
  // Wherever it is met: named, in the middle, or reached through another link.
  for (const char* path : {"relative", "relative/inner", "chained"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(resolveThroughOwnedLinks(base / path, ::geteuid()), std::nullopt);
  }
  // The owner passed in decides: the same link resolves for 4242, though "real" still belongs to
  // the user running the test. "absolute" works as before because its route does not touch the
  // link given away.
  EXPECT_EQ(resolveThroughOwnedLinks(base / "relative", 4242), base / "real");
  EXPECT_EQ(resolveThroughOwnedLinks(base / "absolute", ::geteuid()), base / "real" / "inner");
}

TEST_F(FolderChainTest, OnlyOwnerCanChangeLooksAtTheFolderItself) {
  EXPECT_TRUE(onlyOwnerCanChange(base / "real", ::geteuid()));
  EXPECT_FALSE(onlyOwnerCanChange(base / "relative", ::geteuid()));  // a link
  EXPECT_FALSE(onlyOwnerCanChange(base / "missing", ::geteuid()));
  // Write permission for the group, for others, and for everyone with the sticky bit; the sticky
  // bit does not make the last one acceptable.
  for (const fs::perms mode : {fs::perms(0775), fs::perms(0757), fs::perms(01777)}) {
    fs::permissions(base / "real", mode);
    EXPECT_FALSE(onlyOwnerCanChange(base / "real", ::geteuid())) << static_cast<int>(mode);
  }
}

}  // namespace
}  // namespace brindlecove
