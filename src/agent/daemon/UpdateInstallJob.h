#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "agent/daemon/UpdateError.h"
#include "platform/ToolRunner.h"

namespace brindlecove {

// Hands a verified package to launchd as a one-shot system job that runs the installer
// outside the agent's process and brings the agent's daemon back if the installation left
// it unloaded.
class UpdateInstallJob {
 public:
  static constexpr char kLabel[] = "io.brindlecove.update";
  static constexpr char kPropertyListName[] = "io.brindlecove.update.plist";
  static constexpr char kLaunchctl[] = "/bin/launchctl";
  static constexpr char kLogPath[] = "/var/log/brindlecove/update.log";
  // The package path is the script's $1, quoted inside it, so spaces reach the installer whole.
  static constexpr char kScript[] =
      "/usr/sbin/installer -pkg \"$1\" -target /; status=$?; /bin/launchctl print "
      "system/io.brindlecove.agent >/dev/null 2>&1 || /bin/launchctl bootstrap system "
      "/Library/LaunchDaemons/io.brindlecove.agent.plist; exit $status";

  UpdateInstallJob(std::filesystem::path directory, const ToolRunner& tools);

  // Returns once launchd has accepted the job; its outcome is only in the job's log.
  std::expected<void, UpdateError> install(const std::filesystem::path& package) const;

  // The job's XML property list for `package`.
  static std::expected<std::string, UpdateError> propertyList(const std::filesystem::path& package);

  std::filesystem::path propertyListPath() const { return directory_ / kPropertyListName; }

 private:
  std::filesystem::path directory_;
  const ToolRunner& tools_;
};

}  // namespace brindlecove
