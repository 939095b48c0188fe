#include "platform/linux/SpawnToolRunner.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "core/base/Text.h"
#include "core/base/UniqueFd.h"
#include "platform/linux/Spawn.h"

namespace brindlecove {
namespace {

std::string readToEnd(int fd) {
  std::string output;
  std::array<char, 16384> buffer;
  while (true) {
    const ssize_t got = ::read(fd, buffer.data(), buffer.size());
    if (got > 0) {
      output.append(buffer.data(), static_cast<std::size_t>(got));
    } else if (got == 0 || errno != EINTR) {
      return output;
    }
  }
}

}  // namespace

std::optional<ToolResult> SpawnToolRunner::run(const std::string& tool,
                                               const std::vector<std::string>& arguments) const {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) {
    return std::nullopt;
  }
  UniqueFd readEnd(ends[0]);
  UniqueFd writeEnd(ends[1]);

  std::vector<std::string> words = {tool};
  words.insert(words.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (auto& word : words) {
    argv.push_back(word.data());
  }
  argv.push_back(nullptr);
  // A fixed, plain environment: nothing of the daemon's own reaches the system's tools.
  std::string path = "PATH=/usr/bin:/bin:/usr/sbin:/sbin";
  std::string locale = "LANG=C";
  std::array<char*, 3> environment = {path.data(), locale.data(), nullptr};

  SpawnActions actions;
  actions.hand(writeEnd.get(), 1);  // and /dev/null as its input
  actions.hand(writeEnd.get(), 2);
  SpawnAttributes attributes;
  pid_t child = 0;
  if (::posix_spawn(&child, tool.c_str(), actions.get(), attributes.get(), argv.data(),
                    environment.data()) != 0) {
    return std::nullopt;
  }
  writeEnd.reset();  // else the pipe never reaches its end
  std::string output = readToEnd(readEnd.get());
  const int status = reapChild(child);
  if (status < 0) {
    return std::nullopt;
  }
  // A tool killed by a signal did not succeed: report it as the shell would.
  const int exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return ToolResult{exitStatus, text::repairedUtf8(output)};
}

}  // namespace brindlecove
