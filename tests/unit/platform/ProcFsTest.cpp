/*
 * Checks how an application id is read out of a systemd control group path, and what procfs
 * reports for this process, for a child that has ended and for process numbers not in use.
 */
#include "platform/linux/ProcFs.h"

#include <unistd.h>

#include <climits>
#include <thread>

#include <gtest/gtest.h>

#include "support/ChildProcess.h"

namespace brindlecove {
namespace {

TEST(ProcFsTest, NamesTheApplicationOfAControlGroupUnit) {
  // Only the last part of the path counts, and slices name no application. In
  // "app-gnome-google\x2dchrome-99.scope" the launcher and the number fall away, and \x2d is
  // systemd's escape for a hyphen, which leaves "google-chrome".
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"/user.slice/user-1000.slice/user@1000.service/app.slice/"
       "app-gnome-org.gnome.Terminal-4242.scope",
       "org.gnome.Terminal"},
      {"app-org.kde.konsole-1234.scope", "org.kde.konsole"},
      {"app-flatpak-org.mozilla.firefox-77.scope", "org.mozilla.firefox"},
      {"app-gnome-google\\x2dchrome-99.scope", "google-chrome"},
      {"app-org.example.Game@a1b2c3.service", "org.example.Game"},
      {"app-gnome-org.example.Tool.service", "org.example.Tool"},
      {"app-gnome-org.gnome.Terminal.slice", std::nullopt},
      {"app-org.gnome.Terminal.slice/vte-spawn-1a2b.scope", std::nullopt},
      {"app-4242.scope", std::nullopt},
      {"/user.slice/user-1000.slice/session-3.scope", std::nullopt},
      {"/", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [path, id] : cases) {
    EXPECT_EQ(procfs::applicationIdOfControlGroup(path), id) << path;
  }
}

TEST(ProcFsTest, ReadsThisProcess) {
  // This is the name of the test binary, so renaming that binary breaks the check.
  EXPECT_EQ(procfs::executableName(::getpid()), "platform_tests");
  EXPECT_EQ(procfs::parentProcess(::getpid()), ::getppid());
  EXPECT_EQ(procfs::realUser(::getpid()), ::getuid());
  EXPECT_TRUE(procfs::isLive(::getpid()));
  EXPECT_TRUE(procfs::controlGroup(::getpid()).has_value());
}

TEST(ProcFsTest, AProcessThatEndedIsNotLiveBeforeOrAfterItIsReaped) {
  testing::ChildProcess child({"/bin/true"});
  ASSERT_GT(child.pid(), 0);
  // Ended but not yet reaped: a zombie.
  for (int i = 0; i < 500 && procfs::isLive(child.pid()); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_FALSE(procfs::isLive(child.pid()));
  // A zombie keeps its entry under /proc and its parent can still be read, so an existing entry is
  // not enough to call a process live.
  EXPECT_TRUE(procfs::parentProcess(child.pid()).has_value());
  child.wait();
  EXPECT_FALSE(procfs::isLive(child.pid()));
  EXPECT_FALSE(procfs::executableName(child.pid()).has_value());
  // Linux never gives out process numbers this high, and 0 has no entry under /proc.
  EXPECT_FALSE(procfs::isLive(INT_MAX));
  EXPECT_FALSE(procfs::isLive(0));
}

}  // namespace
}  // namespace brindlecove
