/*
 * Checks the computer name against machine-info files written to a temporary folder, with the host
 * name as fallback, and the version string against what uname reports.
 */
#include "platform/linux/LinuxSystemInfo.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <regex>

#include "support/TempDir.h"

namespace brindlecove {
namespace {

using testing::TempDir;
using testing::writeFile;

TEST(LinuxSystemInfoTest, PrettyNameWinsOverTheHostName) {
  TempDir dir;
  struct Case {
    const char* machineInfo;
    const char* expected;  // null: the host name
  } cases[] = {
      {"PRETTY_HOSTNAME=\"Sam's laptop\"\nCHASSIS=laptop\n", "Sam's laptop"},
      {"CHASSIS=laptop\nPRETTY_HOSTNAME=Den\n", "Den"},
      {"PRETTY_HOSTNAME=\"\"\n", nullptr},
      {"", nullptr},
  };
  // One byte is held back so the name stays terminated: gethostname need not end a name it has to
  // cut.
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  for (const auto& c : cases) {
    writeFile(dir / "machine-info", c.machineInfo);
    EXPECT_EQ(LinuxSystemInfo(dir / "machine-info").computerName(), c.expected ? c.expected : host)
        << c.machineInfo;
  }
  EXPECT_EQ(LinuxSystemInfo(dir / "absent").computerName(), host);
}

TEST(LinuxSystemInfoTest, VersionNamesTheRunningKernel) {
  const std::string version = LinuxSystemInfo().osVersion();
  EXPECT_TRUE(std::regex_match(version, std::regex(R"(Linux \d+\.\d+\.\d+)"))) << version;
  utsname names{};
  ::uname(&names);
  // Skips the six characters of "Linux " and compares the next three: "Linux 6.8.0" gives "6.8",
  // which must begin a release such as 6.8.0-45-generic.
  EXPECT_TRUE(std::string(names.release).starts_with(version.substr(6, 3)));
}

}  // namespace
}  // namespace brindlecove
