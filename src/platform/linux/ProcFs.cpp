/*
 * Answers questions about a process by reading its /proc entries as text and picking out single
 * fields. The readers share two parsers, one for the stat line and one for entries made of
 * prefixed lines, and both sit on one bounded read. Nothing is kept between calls, so two answers
 * about the same number may come from different moments, or from different processes if the number
 * was reused. The control-group path can be passed on to the unit-name parser, which works on text
 * alone.
 */
#include "platform/linux/ProcFs.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <sstream>

#include "core/base/FileRead.h"
#include "core/base/UniqueFd.h"

namespace brindlecove::procfs {
namespace {

constexpr std::size_t kMaxProcFileBytes = 64 * 1024;

std::string procPath(pid_t processId, std::string_view entry) {
  return "/proc/" + std::to_string(processId) + "/" + std::string(entry);
}

// At most the first kMaxProcFileBytes of the entry.
std::optional<std::string> readProcFile(pid_t processId, std::string_view entry) {
  const UniqueFd file(::open(procPath(processId, entry).c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) {
    return std::nullopt;
  }
  return readUpTo(file.get(), kMaxProcFileBytes);
}

// The fields of /proc/PID/stat after the command name, which may itself hold spaces and
// parentheses.
std::optional<std::string> statFieldsAfterName(pid_t processId) {
  const auto stat = readProcFile(processId, "stat");
  if (!stat) {
    return std::nullopt;
  }
  // The last parenthesis ends the name even when the name holds one: "7 (a) b) S 1" gives "S 1".
  // The bound keeps substr from throwing on a cut line; the result may still be empty.
  const auto close = stat->rfind(')');
  if (close == std::string::npos || close + 2 > stat->size()) {
    return std::nullopt;
  }
  return stat->substr(close + 2);
}

// The rest of the first line of a /proc entry that starts with `prefix`.
std::optional<std::string> lineAfter(pid_t processId,
                                     std::string_view entry,
                                     std::string_view prefix) {
  const auto text = readProcFile(processId, entry);
  if (!text) {
    return std::nullopt;
  }
  std::istringstream lines(*text);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.starts_with(prefix)) {
      // Whitespace after the prefix stays, such as the tab after "Uid:"; callers that parse
      // numbers skip it.
      return line.substr(prefix.size());
    }
  }
  return std::nullopt;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;
}

// Undoes systemd's "\xNN" escapes in a unit name.
std::string unescapeUnitName(std::string_view name) {
  std::string plain;
  for (std::size_t i = 0; i < name.size(); ++i) {
    // Both digits must lie inside the name. "\x2d" becomes 2 * 16 + 13 = 45, a dash, while a
    // malformed escape is copied as it stands.
    if (name[i] == '\\' && i + 3 < name.size() && name[i + 1] == 'x') {
      const int high = hexDigit(name[i + 2]);
      const int low = hexDigit(name[i + 3]);
      if (high >= 0 && low >= 0) {
        plain += static_cast<char>(high * 16 + low);
        i += 3;
        continue;
      }
    }
    plain += name[i];
  }
  return plain;
}

bool removeSuffix(std::string_view& text, std::string_view suffix) {
  if (!text.ends_with(suffix)) {
    return false;
  }
  text.remove_suffix(suffix.size());
  return true;
}

}  // namespace

std::optional<std::string> executableName(pid_t processId) {
  std::array<char, 4096> target{};
  const ssize_t length =
      ::readlink(procPath(processId, "exe").c_str(), target.data(), target.size() - 1);
  if (length > 0) {
    std::string_view path(target.data(), static_cast<std::size_t>(length));
    // The kernel appends this mark once the running file has been unlinked, as after an upgrade.
    removeSuffix(path, " (deleted)");
    const auto slash = path.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (!name.empty()) {
      return std::string(name);
    }
  }
  // Another user's process keeps its executable to itself; its command name is still public.
  auto command = readProcFile(processId, "comm");
  if (!command) {
    return std::nullopt;
  }
  while (!command->empty() && command->back() == '\n') {
    command->pop_back();
  }
  if (command->empty()) {
    return std::nullopt;
  }
  return command;
}

std::optional<pid_t> parentProcess(pid_t processId) {
  const auto fields = statFieldsAfterName(processId);
  if (!fields) {
    return std::nullopt;
  }
  std::istringstream in(*fields);
  std::string state;
  pid_t parent = 0;
  // The state letter comes first and the parent's number second, so the letter is read only to get
  // past it.
  if (!(in >> state >> parent)) {
    return std::nullopt;
  }
  return parent;
}

std::optional<uid_t> realUser(pid_t processId) {
  const auto uids = lineAfter(processId, "status", "Uid:");
  std::istringstream fields(uids.value_or(""));
  uid_t real = 0;
  // The real id is the first of the line's ids. A missing line leaves nothing to extract and ends
  // here too.
  if (!(fields >> real)) {
    return std::nullopt;
  }
  return real;
}

bool isLive(pid_t processId) {
  if (processId <= 0) {
    return false;
  }
  const auto fields = statFieldsAfterName(processId);
  // The first field is the state letter: Z is a zombie and X a dead process, both of which can
  // still have a stat entry.
  return fields && !fields->empty() && fields->front() != 'Z' && fields->front() != 'X';
}

std::optional<std::string> controlGroup(pid_t processId) {
  return lineAfter(processId, "cgroup", "0::");
}

// Peels the unit name from both ends: "app-shell-my\x2dtool-812.scope" loses "app-", ".scope" and
// "-812", then "shell-", and "my\x2dtool" becomes "my-tool". Unescaping must come last, or the
// id's own dash would be taken for a separator.
std::optional<std::string> applicationIdOfControlGroup(std::string_view path) {
  const auto slash = path.rfind('/');
  std::string_view unit = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (!unit.starts_with("app-")) {
    return std::nullopt;
  }
  unit.remove_prefix(4);
  if (removeSuffix(unit, ".scope")) {
    // A scope always ends in a random part of its own.
    const auto dash = unit.rfind('-');
    if (dash == std::string_view::npos) {
      return std::nullopt;
    }
    unit = unit.substr(0, dash);
  } else if (removeSuffix(unit, ".service")) {
    // Without an '@', find gives npos and the whole name is kept.
    unit = unit.substr(0, unit.find('@'));
  } else {
    return std::nullopt;
  }
  // The launcher has no dash of its own and the id's dashes are escaped, so a dash that is
  // left separates the two.
  const auto dash = unit.find('-');
  if (dash != std::string_view::npos) {
    unit.remove_prefix(dash + 1);
  }
  if (unit.empty()) {
    return std::nullopt;
  }
  return unescapeUnitName(unit);
}

}  // namespace brindlecove::procfs
