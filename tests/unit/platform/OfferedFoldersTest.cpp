/*
 * Builds small trees of account folders under a temporary root and compares the exact list, order
 * included, that OfferedFolders::current gives for that root.
 */
#include "platform/linux/OfferedFolders.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

#include "support/TempDir.h"

namespace brindlecove {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::writeFile;

TEST(OfferedFoldersTest, PicturesThenMoviesByAccountName) {
  TempDir users;
  const auto make = [&](const std::string& relative) { fs::create_directories(users / relative); };
  make("kid/Pictures");
  make("kid/Movies");
  make("Zoe/Movies");
  make("anna/Pictures");  // no Movies
  make("Shared/Pictures");
  make("Shared/Movies");
  make(".hidden/Pictures");
  make("linked-target");
  make("ben");
  // A link that leads to a folder counts as one, and is offered under its own path rather than its
  // target's.
  fs::create_symlink(users / "linked-target", users / "ben/Pictures");
  writeFile(users / "ben/Movies", "a file, not a folder");
  make("carl");
  // This link leads nowhere, so carl adds nothing to the list.
  fs::create_symlink(users / "nowhere", users / "carl/Pictures");
  writeFile(users / "stray-file", "");

  const std::string root = users.path().string();
  // Accounts sort by byte value, so "Zoe" comes before "anna", while Pictures precedes Movies
  // within an account. Shared and .hidden are left out although they hold folders of the right
  // names.
  EXPECT_EQ(OfferedFolders::current(root),
            (std::vector<std::string>{root + "/Zoe/Movies", root + "/anna/Pictures",
                                      root + "/ben/Pictures", root + "/kid/Pictures",
                                      root + "/kid/Movies"}));
  EXPECT_EQ(OfferedFolders::current(root + "/"), OfferedFolders::current(root));
}

TEST(OfferedFoldersTest, AtMostTwentyFolders) {
  TempDir users;
  std::vector<std::string> expected;
  // Eleven accounts with two folders each make 22, so the limit of 20 drops user10 whole. The
  // two-digit names keep name order equal to number order.
  for (int i = 0; i < 11; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "user%02d", i);
    fs::create_directories(users / (std::string(name) + "/Pictures"));
    fs::create_directories(users / (std::string(name) + "/Movies"));
    if (i < 10) {
      expected.push_back(users.path().string() + "/" + name + "/Pictures");
      expected.push_back(users.path().string() + "/" + name + "/Movies");
    }
  }
  EXPECT_EQ(OfferedFolders::current(users.path().string()), expected);
}

TEST(OfferedFoldersTest, AnUnlistableRootOffersNothing) {
  TempDir users;
  EXPECT_TRUE(OfferedFolders::current((users / "missing").string()).empty());
  writeFile(users / "file", "");
  EXPECT_TRUE(OfferedFolders::current((users / "file").string()).empty());
  EXPECT_TRUE(OfferedFolders::current(users.path().string()).empty());
}

}  // namespace
}  // namespace brindlecove
