/*
 * Describes the machine by asking the system afresh on each call, with a fallback for each failure
 * so that neither answer is an error. The name comes from the machine-info file, then gethostname,
 * then a fixed word, and text from the first two is repaired to UTF-8.
 */
#include "platform/linux/LinuxSystemInfo.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <climits>
#include <sstream>

#include "core/server/AgentStatus.h"
#include "core/base/FileRead.h"
#include "core/base/Text.h"

namespace brindlecove {
namespace {

// The value of PRETTY_HOSTNAME in a machine-info file (shell-style KEY=VALUE lines).
std::string prettyHostName(const std::string& contents) {
  std::istringstream lines(contents);
  std::string line;
  constexpr std::string_view kKey = "PRETTY_HOSTNAME=";
  while (std::getline(lines, line)) {
    if (!line.starts_with(kKey)) {
      continue;
    }
    std::string value = line.substr(kKey.size());
    // Quotes go only as a matching pair; the size check keeps a lone quote from counting as both
    // ends.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    return text::trimmed(value);
  }
  return {};
}

}  // namespace

std::string LinuxSystemInfo::computerName() const {
  if (auto contents = readWholeFile(machineInfo_)) {
    std::string pretty = prettyHostName(text::repairedUtf8(*contents));
    if (!pretty.empty()) {
      return pretty;
    }
  }
  char name[HOST_NAME_MAX + 1] = {};
  // One zeroed byte is held back, so a name that was cut still ends in a NUL.
  if (::gethostname(name, sizeof name - 1) != 0) {
    return "Computer";
  }
  return text::repairedUtf8(name);
}

std::string LinuxSystemInfo::osVersion() const {
  utsname names{};
  if (::uname(&names) != 0) {
    return brindlecove::osVersion("Linux", "");
  }
  return brindlecove::osVersion("Linux", names.release);
}

}  // namespace brindlecove
