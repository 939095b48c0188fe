/*
 * Writes a small tree of .desktop files and checks which applications are found in it, by file id
 * or by window class, and under which name. The fixture has a home and a system folder, and
 * entries() lists home first, so a file there takes precedence over one of the same id in system.
 * Each file in SetUp() carries one rule that a later test looks up.
 */
#include "platform/linux/DesktopEntries.h"

#include <gtest/gtest.h>

#include "support/TempDir.h"

namespace brindlecove {
namespace {

using testing::TempDir;
using testing::writeFile;

class DesktopEntriesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(home());
    std::filesystem::create_directories(system() / "kde");
    // The second group has a Name too; the lookup must still give "Game", so keys after the main
    // group do not count.
    writeFile(system() / "org.example.Game.desktop",
              "# a comment\n[Desktop Entry]\nType=Application\nName=Game\nName[de]=Spiel\n"
              "Name[de_AT]=Spuel\nStartupWMClass=GameWindow\nExec=game\n\n"
              "[Desktop Action New]\nName=New Game\n");
    // Carriage returns and the spaces around "=" must not end up in the name. The subfolder
    // becomes part of the id: kde/org.example.Sub.desktop is found as "kde-org.example.Sub".
    writeFile(system() / "kde" / "org.example.Sub.desktop",
              "[Desktop Entry]\r\nType=Application\r\nName = Sub Tool \r\n");
    writeFile(system() / "org.example.Hidden.desktop",
              "[Desktop Entry]\nType=Application\nName=Hidden\nStartupWMClass=Hide\n");
    // Has the same id as the system file above but only Hidden=true, which removes the application
    // instead of falling back to the system's entry.
    writeFile(home() / "org.example.Hidden.desktop",
              "[Desktop Entry]\nType=Application\nHidden=true\n");
    writeFile(system() / "org.example.Link.desktop",
              "[Desktop Entry]\nType=Link\nName=Link\nStartupWMClass=Linked\n");
    writeFile(system() / "broken.desktop",
              "[Desktop Entry]\nType=Application\nName=Bad \xff name\n");
  }

  std::filesystem::path home() const { return dir_ / "home"; }
  std::filesystem::path system() const { return dir_ / "system"; }
  DesktopEntries entries(std::string locale = "") const {
    return DesktopEntries({home(), system()}, std::move(locale));
  }

  TempDir dir_;
};

TEST_F(DesktopEntriesTest, FindsAnApplicationByItsFileId) {
  auto all = entries();
  const auto game = all.byId("org.example.Game");
  ASSERT_TRUE(game);
  EXPECT_EQ(game->name, "Game");
  EXPECT_EQ(game->startupWmClass, "GameWindow");
  ASSERT_TRUE(all.byId("kde-org.example.Sub"));
  EXPECT_EQ(all.byId("kde-org.example.Sub")->name, "Sub Tool");
  // The byte 0xFF is never valid in UTF-8. It is replaced by U+FFFD, whose UTF-8 form is EF BF BD,
  // and the rest of the name is kept.
  EXPECT_EQ(all.byId("broken")->name, "Bad \xEF\xBF\xBD name");
  // Ids are matched with their case, unlike window classes.
  EXPECT_FALSE(all.byId("org.example.game"));
}

TEST_F(DesktopEntriesTest, AnEarlierFolderHidesAnEntryAndLinksAreNoApplications) {
  auto all = entries();
  EXPECT_FALSE(all.byId("org.example.Hidden"));
  EXPECT_FALSE(all.byWindowClass("Hide", ""));
  EXPECT_FALSE(all.byId("org.example.Link"));
}

TEST_F(DesktopEntriesTest, MatchesTheWindowClassIgnoringCaseThenTheInstanceName) {
  auto all = entries();
  EXPECT_EQ(all.byWindowClass("gamewindow", "x")->id, "org.example.Game");
  // The class "Other" matches nothing, so the instance name decides.
  EXPECT_EQ(all.byWindowClass("Other", "GAMEWINDOW")->id, "org.example.Game");
  EXPECT_FALSE(all.byWindowClass("Other", "other"));
  // Entries such as Sub have no StartupWMClass; an empty class must not match them.
  EXPECT_FALSE(all.byWindowClass("", ""));
}

TEST_F(DesktopEntriesTest, NamesTheApplicationInTheUsersLanguage) {
  // The encoding and the modifier are dropped, then the full locale is tried before the bare
  // language: de_AT finds its own name, de_DE and de_CH fall back to "de", and French, having no
  // entry, gets the plain Name.
  const std::pair<const char*, const char*> cases[] = {
      {"de_AT.UTF-8", "Spuel"},
      {"de_DE.UTF-8", "Spiel"},
      {"de_CH@euro", "Spiel"},
      {"fr_FR.UTF-8", "Game"},
      {"", "Game"},
  };
  for (const auto& [locale, name] : cases) {
    EXPECT_EQ(entries(locale).byId("org.example.Game")->name, name) << locale;
  }
}

TEST_F(DesktopEntriesTest, SeesAnApplicationInstalledAfterTheFirstLook) {
  auto all = entries();
  // This miss makes the object look through the folders once, so the second lookup shows that the
  // result is not kept for good.
  EXPECT_FALSE(all.byId("org.example.New"));
  writeFile(home() / "org.example.New.desktop", "[Desktop Entry]\nType=Application\nName=New\n");
  EXPECT_EQ(all.byId("org.example.New")->name, "New");
}

TEST(DesktopEntriesFoldersTest, FollowTheDataFoldersOfTheEnvironment) {
  ::setenv("XDG_DATA_HOME", "/data/home", 1);
  ::setenv("XDG_DATA_DIRS", "/a::/b", 1);
  // The empty part between the colons of "/a::/b" gives no folder, and the home folder comes
  // first.
  const std::vector<std::filesystem::path> expected = {"/data/home/applications", "/a/applications",
                                                       "/b/applications"};
  EXPECT_EQ(DesktopEntries::defaultFolders(), expected);
  ::unsetenv("XDG_DATA_HOME");
  ::unsetenv("XDG_DATA_DIRS");
}

}  // namespace
}  // namespace brindlecove
