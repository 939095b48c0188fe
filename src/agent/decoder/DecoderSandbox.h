#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <string>

#include "agent/BuildConfig.h"

namespace brindlecove {

// What the worker gives up once it has loaded everything it needs and before it reads any
// input: its memory bounded, root's rights (for the account nobody, whose tasks are bounded),
// any way to gain privileges again, the file system beyond reading the libraries it mapped,
// and every system call decoding does not need (SyscallFilter). It ends with its parent.
class DecoderSandbox {
 public:
  struct Settings {
    // The most the process may hold resident while it decodes.
    uint64_t memoryBytes = uint64_t{512} << 20;
    // Drop to this account when running as root.
    const char* account = "nobody";
    // The most tasks that account may then hold, this worker's threads among them.
    uint64_t accountTasks = build::kDecoderTaskLimit;
  };

  // Applies every step in order; an error names the step that failed, and the worker must
  // then not read any input.
  static std::expected<void, std::string> enter(const Settings& settings);

  // The steps, apart for tests.
  static std::expected<void, std::string> limitMemory(uint64_t bytes);
  // Bounds the tasks of `account` (RLIMIT_NPROC, which counts every process and thread of an
  // account) at `tasks`, then becomes it.
  static std::expected<void, std::string> dropToAccount(const char* account, uint64_t tasks);
  // No new privileges, then the file system closed but for reading the mapped libraries
  // (Landlock, where the kernel has it).
  static std::expected<void, std::string> restrictFileSystem();
  static std::expected<void, std::string> endWithParent(pid_t parent);
};

}  // namespace brindlecove
