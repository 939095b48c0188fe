/*
 * Checks that UpdateInstallJob writes a launchd property list for a package and has launchctl load
 * it. The launchctl calls are scripted and recorded, so nothing is installed, while the written
 * file is read back by Python's plistlib, a parser independent of the code under test. Install
 * writes the file first, then calls bootout and then bootstrap, and the failure tests break one of
 * these steps at a time.
 */
#include "agent/daemon/UpdateInstallJob.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/linux/SpawnToolRunner.h"
#include "support/ScriptedToolRunner.h"
#include "support/TempDir.h"

namespace brindlecove {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::ScriptedToolRunner;
using testing::TempDir;
using Calls = std::vector<std::vector<std::string>>;

constexpr char kLaunchctl[] = "/bin/launchctl";

// The property list as Python's own plistlib reads it, as JSON.
json readWithPlistlib(const fs::path& path) {
  // Uses the real runner, not the scripted one, and insists on the XML format.
  const auto read = SpawnToolRunner().run(
      "/usr/bin/python3",
      {"-c",
       "import json, plistlib, sys\n"
       "print(json.dumps(plistlib.load(open(sys.argv[1], 'rb'), fmt=plistlib.FMT_XML)))",
       path.string()});
  EXPECT_TRUE(read && read->status == 0) << (read ? read->output : "python3 did not start");
  // Parsing does not throw. Bad output gives a discarded value and a failed run gives null, and
  // neither equals the expected object.
  return read ? json::parse(read->output, nullptr, false) : json();
}

class UpdateInstallJobTest : public ::testing::Test {
 protected:
  TempDir folder_;
  ScriptedToolRunner tools_;
  // Takes the folder and tools declared above it, so it has to come after them.
  UpdateInstallJob job_{folder_.path(), tools_};
  // A path with spaces and markup characters must reach the installer whole.
  fs::path package_ = folder_ / "Brindlecove 1.3 <&>.pkg";
};

TEST_F(UpdateInstallJobTest, WritesTheJobAndHandsItToLaunchd) {
  tools_.answer(kLaunchctl, 0);

  ASSERT_TRUE(job_.install(package_));

  const fs::path plist = folder_ / "io.brindlecove.update.plist";
  // launchd refuses a property list that group or others can write to.
  EXPECT_EQ(testing::fileMode(plist), 0644u);
  const json expected = {
      {"Label", "io.brindlecove.update"},
      {"ProgramArguments",
       {"/bin/sh", "-c",
        "/usr/sbin/installer -pkg \"$1\" -target /; status=$?; /bin/launchctl print "
        "system/io.brindlecove.agent >/dev/null 2>&1 || /bin/launchctl bootstrap system "
        "/Library/LaunchDaemons/io.brindlecove.agent.plist; exit $status",
        "brindlecove-update", package_.string()}},
      {"RunAtLoad", true},
      {"LaunchOnlyOnce", true},
      {"StandardOutPath", "/var/log/brindlecove/update.log"},
      {"StandardErrorPath", "/var/log/brindlecove/update.log"},
  };
  EXPECT_EQ(readWithPlistlib(plist), expected);
  // The bootout comes first because launchd does not accept a second job under a label that is
  // still loaded.
  EXPECT_EQ(tools_.callsTo(kLaunchctl), (Calls{{"bootout", "system/io.brindlecove.update"},
                                               {"bootstrap", "system", plist.string()}}));
}

TEST_F(UpdateInstallJobTest, ReplacesTheJobOfAnEarlierAttempt) {
  testing::writeFile(folder_ / "io.brindlecove.update.plist", "old");
  // launchctl answers the bootout of a loaded job and the bootstrap alike.
  tools_.script(kLaunchctl, [](const std::vector<std::string>& arguments) {
    // Only the bootout fails here, with 5, and the install must still succeed: on a first attempt
    // there is no job to remove.
    return std::optional<ToolResult>(ToolResult{arguments.at(0) == "bootout" ? 5 : 0, ""});
  });
  ASSERT_TRUE(job_.install(package_));
  // Element 4 is the package path, which shows that the "old" file was overwritten.
  EXPECT_EQ(readWithPlistlib(folder_ / "io.brindlecove.update.plist")["ProgramArguments"][4],
            package_.string());
}

TEST_F(UpdateInstallJobTest, FailsWhenLaunchdRefusesTheJob) {
  tools_.script(kLaunchctl, [](const std::vector<std::string>& arguments) {
    // The reverse case: the bootstrap's status decides the result.
    return std::optional<ToolResult>(ToolResult{arguments.at(0) == "bootstrap" ? 5 : 0, ""});
  });
  auto refused = job_.install(package_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "launchd did not accept the install job");
  // The property list stays behind after a refusal, and the next attempt overwrites it.
  EXPECT_TRUE(fs::exists(folder_ / "io.brindlecove.update.plist"));

  tools_.remove(kLaunchctl);  // a launchctl that cannot be started refuses too
  refused = job_.install(package_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "launchd did not accept the install job");
}

TEST_F(UpdateInstallJobTest, FailsWhenThePropertyListCannotBeWritten) {
  tools_.answer(kLaunchctl, 0);
  // The parent folder does not exist and install() does not create it.
  const UpdateInstallJob nowhere(folder_ / "missing" / "updates", tools_);
  const auto failed = nowhere.install(package_);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().message.starts_with("could not write ")) << failed.error().message;
  // No launchctl call is made, so a job already loaded is left alone when the new list cannot be
  // written.
  EXPECT_TRUE(tools_.calls().empty());
}

}  // namespace
}  // namespace brindlecove
