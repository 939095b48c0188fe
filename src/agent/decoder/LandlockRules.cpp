/*
 * Limits the process's file access to reading a given list of files, using Landlock. One function
 * collects the files currently mapped into the process; the other makes a ruleset suited to the
 * running kernel, adds a read rule per file and applies it. Nothing is restricted until that last
 * step.
 */
#include "agent/decoder/LandlockRules.h"

#include <fcntl.h>
#include <linux/landlock.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <set>
#include <sstream>

#include "core/base/FileRead.h"
#include "core/base/UniqueFd.h"

namespace brindlecove {

namespace fs = std::filesystem;

namespace {

// The system's header predates the later rights; their values are the kernel's ABI.
constexpr uint64_t kTruncate = 1ULL << 14;            // ABI 3
constexpr uint64_t kIoctlDevice = 1ULL << 15;         // ABI 5
// Network and scope rights live in fields of their own, so their bits start again at zero.
constexpr uint64_t kBindTcp = 1ULL << 0;              // ABI 4
constexpr uint64_t kConnectTcp = 1ULL << 1;           // ABI 4
constexpr uint64_t kScopeAbstractSocket = 1ULL << 0;  // ABI 6
constexpr uint64_t kScopeSignal = 1ULL << 1;          // ABI 6

// The kernel's ruleset attribute as of ABI 6; older kernels take its first fields.
struct RulesetAttributes {
  // The order and width of these fields are fixed by the kernel's interface.
  uint64_t handledAccessFs = 0;
  uint64_t handledAccessNet = 0;
  uint64_t scoped = 0;
};

// The kernel rejects a ruleset naming rights it does not know, so each is added only from the
// version that introduced it. Version 4, for example, gets REFER and truncate but not the device
// ioctl right.
uint64_t fileSystemRights(int abi) {
  uint64_t rights =
      LANDLOCK_ACCESS_FS_EXECUTE | LANDLOCK_ACCESS_FS_WRITE_FILE | LANDLOCK_ACCESS_FS_READ_FILE |
      LANDLOCK_ACCESS_FS_READ_DIR | LANDLOCK_ACCESS_FS_REMOVE_DIR | LANDLOCK_ACCESS_FS_REMOVE_FILE |
      LANDLOCK_ACCESS_FS_MAKE_CHAR | LANDLOCK_ACCESS_FS_MAKE_DIR | LANDLOCK_ACCESS_FS_MAKE_REG |
      LANDLOCK_ACCESS_FS_MAKE_SOCK | LANDLOCK_ACCESS_FS_MAKE_FIFO | LANDLOCK_ACCESS_FS_MAKE_BLOCK |
      LANDLOCK_ACCESS_FS_MAKE_SYM;
  if (abi >= 2) {
    rights |= LANDLOCK_ACCESS_FS_REFER;
  }
  if (abi >= 3) {
    rights |= kTruncate;
  }
  if (abi >= 5) {
    rights |= kIoctlDevice;
  }
  return rights;
}

}  // namespace

std::expected<std::vector<fs::path>, std::string> LandlockRules::mappedFiles() {
  const auto text = readWholeFile("/proc/self/maps");
  if (!text) {
    return std::unexpected("/proc/self/maps cannot be read");
  }
  std::istringstream maps(*text);
  // A library is usually mapped in several pieces, each with its own line; the set keeps one entry
  // per file.
  std::set<fs::path> files;
  std::string line;
  while (std::getline(maps, line)) {
    // address perms offset device inode path
    std::istringstream fields(line);
    std::string address, permissions, offset, device;
    unsigned long inode = 0;
    fields >> address >> permissions >> offset >> device >> inode;
    std::string path;
    // Read to the end of the line, so a path with spaces stays whole.
    std::getline(fields >> std::ws, path);
    // Inode 0 marks memory without a file, such as the heap, and a deleted file can no longer be
    // opened by its path.
    if (inode != 0 && path.starts_with('/') && !path.ends_with(" (deleted)")) {
      files.insert(path);
    }
  }
  return std::vector<fs::path>(files.begin(), files.end());
}

std::expected<LandlockRules::Outcome, std::string> LandlockRules::restrictToReading(
    const std::vector<fs::path>& files) {
  const long abi =
      ::syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
  if (abi < 0) {
    // The kernel lacks Landlock or has it disabled; this is reported as an outcome, not an error.
    if (errno == ENOSYS || errno == EOPNOTSUPP) {
      return Outcome::notOffered;
    }
    return std::unexpected("Landlock's version cannot be read");
  }
  RulesetAttributes attributes;
  attributes.handledAccessFs = fileSystemRights(static_cast<int>(abi));
  // The size tells the kernel which fields are present: 8 bytes up to version 3, 16 for 4 and 5,
  // 24 from 6.
  std::size_t size = sizeof(uint64_t);
  if (abi >= 4) {
    // No rule grants these rights below, so handling them denies every TCP bind and connect.
    attributes.handledAccessNet = kBindTcp | kConnectTcp;
    size = 2 * sizeof(uint64_t);
  }
  if (abi >= 6) {
    attributes.scoped = kScopeAbstractSocket | kScopeSignal;
    size = sizeof(attributes);
  }
  const long ruleset = ::syscall(SYS_landlock_create_ruleset, &attributes, size, 0);
  if (ruleset < 0) {
    return std::unexpected("no Landlock ruleset could be made");
  }
  const UniqueFd rules(static_cast<int>(ruleset));
  for (const fs::path& file : files) {
    const UniqueFd opened(::open(file.c_str(), O_PATH | O_CLOEXEC));
    if (!opened) {
      continue;  // gone since it was mapped: nothing to read there
    }
    landlock_path_beneath_attr rule{};
    rule.allowed_access = LANDLOCK_ACCESS_FS_READ_FILE;
    rule.parent_fd = opened.get();
    if (::syscall(SYS_landlock_add_rule, rules.get(), LANDLOCK_RULE_PATH_BENEATH, &rule, 0) != 0) {
      return std::unexpected("the rule for " + file.string() + " could not be added");
    }
  }
  // Without CAP_SYS_ADMIN the kernel demands that no-new-privileges is already set, so the caller
  // must do that first.
  if (::syscall(SYS_landlock_restrict_self, rules.get(), 0) != 0) {
    return std::unexpected("the Landlock rules could not be applied");
  }
  return Outcome::restricted;
}

}  // namespace brindlecove
