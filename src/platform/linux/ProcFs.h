#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

// Readers of what /proc tells about a process. Each gives none when the process has gone or
// the entry cannot be read.
namespace brindlecove::procfs {

// The file name of the process's executable ("(deleted)" dropped), else its command name.
std::optional<std::string> executableName(pid_t processId);
std::optional<pid_t> parentProcess(pid_t processId);
// The real user id of the process.
std::optional<uid_t> realUser(pid_t processId);
// Whether the process exists and has not ended (an ended child waiting to be reaped has).
bool isLive(pid_t processId);
// The process's path in the unified control-group hierarchy.
std::optional<std::string> controlGroup(pid_t processId);

// The desktop application id that a control-group path names when its last component is an
// application unit ("app[-<launcher>]-<id>-<random>.scope", "app[-<launcher>]-<id>[@<random>]
// .service"), with the unit's escapes undone.
std::optional<std::string> applicationIdOfControlGroup(std::string_view path);

}  // namespace brindlecove::procfs
