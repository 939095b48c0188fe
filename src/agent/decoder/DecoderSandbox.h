#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <string>

namespace brindlecove {

// What the worker gives up once it has loaded everything it needs and before it reads any
// input: its memory bounded, root's rights (for the account nobody), any way to gain
// privileges again, the file system beyond reading the libraries it mapped, and every system
// call decoding does not need (SyscallFilter). It ends with its parent.
class DecoderSandbox {
 public:
  struct Settings {
    // The most the process may hold resident while it decodes.
    uint64_t memoryBytes = uint64_t{512} << 20;
    // Drop to this account when running as root.
    const char* account = "nobody";
  };

  // Applies every step in order; an error names the step that failed, and the worker must
  // then not read any input.
  static std::expected<void, std::string> enter(const Settings& settings);

  // The steps, apart for tests.
  static std::expected<void, std::string> limitMemory(uint64_t bytes);
  static std::expected<void, std::string> dropToAccount(const char* account);
  // No new privileges, then the file system closed but for reading the mapped libraries
  // (Landlock, where the kernel has it).
  static std::expected<void, std::string> restrictFileSystem();
  static std::expected<void, std::string> endWithParent(pid_t parent);
};

}  // namespace brindlecove
