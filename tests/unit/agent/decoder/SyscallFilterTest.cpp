/*
 * Runs system calls inside a child process that has entered DecoderSandbox and checks how each is
 * answered. waysOut() builds a table of calls that must fail, notRefused() runs it and gathers the
 * mismatches into one string, and callInChildProcess() brings that string back as the error of a
 * std::expected. The lockdown is entered only in the child, so the test process keeps its own
 * rights. The first test expects refusals on two threads; the second expects held descriptors,
 * private memory and new threads to go on working.
 */
#include "agent/decoder/SyscallFilter.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/io_uring.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/personality.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <semaphore>
#include <string>
#include <thread>
#include <vector>

#include "agent/decoder/DecoderSandbox.h"
#include "core/base/UniqueFd.h"
#include "platform/linux/ChildProcessCall.h"

namespace brindlecove {
namespace {

// Handed to callInChildProcess() with each test body, as the error to show when the child dies
// before it can return a result.
constexpr char kStopped[] = "the child ended without an answer";

// A call a taken-over decoder would make to get out, and the error the filter answers it with.
// Where the kernel itself would refuse, the arguments make it refuse with another error, so
// that only the filter gives the one expected. A call that went through ends any process it
// made at once.
struct WayOut {
  const char* name;
  // Returns what the system call returns: -1 with errno set when refused, anything else when it
  // went through.
  std::function<long()> call;
  // Entries without a third value expect EPERM. clone3 and statx expect ENOSYS, and open with
  // O_PATH expects EACCES.
  int refusal = EPERM;
};

// In a process made by fork, the call returns 0. Without the exit that copy would run the rest of
// the table and the test a second time. _exit skips the exit handlers and buffers inherited from
// the parent. In the parent, a process id or -1 passes through with errno untouched.
long endedIfChild(long made) {
  if (made == 0) {
    ::_exit(0);
  }
  return made;
}

// Maps fail with MAP_FAILED and not with a number, so this turns them into the -1 that
// notRefused() compares with. A map that was granted gives 0 and stays mapped until the child
// process ends.
long mapped(void* address) {
  return address == MAP_FAILED ? -1 : 0;
}

// clone3's arguments as the kernel's first version of them has it.
struct CloneArguments {
  // Eight fields of 64 bits make 64 bytes. The call passes this size along, and the kernel tells
  // the version of the structure by it.
  uint64_t flags, pidfd, childTid, parentTid, exitSignal, stack, stackSize, tls;
};

// Copies one byte of its own memory through another process's calls.
long copiedThroughProcessMemory(bool write) {
  // Copies bytes[0] into bytes[1], so a call that went through returns 1. A process may always
  // reach its own memory this way, so a refusal here cannot be the kernel's ordinary access check.
  char bytes[2] = {1, 0};
  const iovec from{&bytes[0], 1};
  const iovec into{&bytes[1], 1};
  return write ? ::process_vm_writev(::getpid(), &from, 1, &into, 1, 0)
               : ::process_vm_readv(::getpid(), &into, 1, &from, 1, 0);
}

const sockaddr* asAddress(const sockaddr_in& address) {
  return reinterpret_cast<const sockaddr*>(&address);
}

std::vector<WayOut> waysOut() {
  // The lambdas capture this by value because they run after the function has returned. They use
  // it with descriptor -1, for which the kernel itself would answer EBADF and not EPERM.
  const sockaddr_in to{AF_INET, htons(9), {htonl(INADDR_LOOPBACK)}, {}};
  return {
      // A new process, or a program.
      {"fork", [] { return endedIfChild(::fork()); }},
      {"vfork",
       [] {
         // The check is written out here because a vfork child borrows its parent's memory and
         // stack, and may do little more than call _exit.
         const pid_t made = ::vfork();
         if (made == 0) {
           ::_exit(0);
         }
         return long{made};
       }},
      {"clone of a process",
       [] { return endedIfChild(::syscall(SYS_clone, SIGCHLD, 0, 0, 0, 0)); }},
      {"clone3",
       [] {
         // glibc takes ENOSYS for a kernel without clone3 and falls back to clone. With EPERM it
         // would give up, and std::thread could not start a thread.
         CloneArguments arguments{};
         arguments.exitSignal = SIGCHLD;
         return endedIfChild(::syscall(SYS_clone3, &arguments, sizeof(arguments)));
       },
       ENOSYS},
      {"execve",
       [] {
         // The path does not exist, so the kernel alone would answer ENOENT, and no program can
         // replace the test if the filter lets the call pass.
         char* const none[] = {nullptr};
         return long{::execve("/nonexistent", none, none)};
       }},
      {"execveat", [] { return ::syscall(SYS_execveat, -1, "", nullptr, nullptr, AT_EMPTY_PATH); }},
      // Sockets of its own, or an address to reach.
      {"socket", [] { return long{::socket(AF_INET, SOCK_DGRAM, 0)}; }},
      {"socketpair",
       [] {
         int ends[2];
         return long{::socketpair(AF_UNIX, SOCK_STREAM, 0, ends)};
       }},
      {"connect", [to] { return long{::connect(-1, asAddress(to), sizeof(to))}; }},
      {"bind", [to] { return long{::bind(-1, asAddress(to), sizeof(to))}; }},
      {"sendto an address", [to] { return ::sendto(-1, "x", 1, 0, asAddress(to), sizeof(to)); }},
      // Memory the data limit does not count.
      {"memfd_create", [] { return long{::memfd_create("probe", 0)}; }},
      {"shared map",
       [] {
         return mapped(
             ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
       }},
      {"shared map, validated",
       [] {
         // MAP_SHARED_VALIDATE has the bits of both MAP_SHARED and MAP_PRIVATE (3 = 1 | 2), so a
         // check for the private bit alone would take it for a private map.
         return mapped(::mmap(nullptr, 4096, PROT_READ | PROT_WRITE,
                              MAP_SHARED_VALIDATE | MAP_ANONYMOUS, -1, 0));
       }},
      {"grows-down map",
       [] {
         // The kernel counts a grows-down map as stack and not as data, which is why it is refused
         // although it is private.
         return mapped(::mmap(nullptr, 4096, PROT_READ | PROT_WRITE,
                              MAP_PRIVATE | MAP_ANONYMOUS | MAP_GROWSDOWN, -1, 0));
       }},
      {"mremap to a fixed place",
       [] { return mapped(::mremap(nullptr, 0, 0, MREMAP_MAYMOVE | MREMAP_FIXED, nullptr)); }},
      // Operations no Landlock rule sees, or another process's memory.
      {"io_uring_setup",
       [] {
         io_uring_params parameters{};
         return ::syscall(SYS_io_uring_setup, 1, &parameters);
       }},
      {"io_uring_enter", [] { return ::syscall(SYS_io_uring_enter, -1, 0, 0, 0, nullptr, 0); }},
      {"io_uring_register", [] { return ::syscall(SYS_io_uring_register, -1, 0, nullptr, 0); }},
      {"ptrace", [] { return long{::ptrace(PTRACE_ATTACH, 0x3ffffff, nullptr, nullptr)}; }},
      {"process_vm_readv", [] { return copiedThroughProcessMemory(false); }},
      {"process_vm_writev", [] { return copiedThroughProcessMemory(true); }},
      {"kill", [] { return long{::kill(::getpid(), 0)}; }},
      // Files examined or opened by name.
      {"stat",
       [] {
         // Any user may examine this file, so without the filter the call would give 0.
         struct stat info;
         return long{::stat("/etc/passwd", &info)};
       }},
      {"lstat",
       [] {
         struct stat info;
         return long{::lstat("/etc/passwd", &info)};
       }},
      {"stat, the old call",
       [] {
         // Newer glibc versions build stat() on newfstatat, so the old call is reached only by its
         // number.
         struct stat info;
         return ::syscall(SYS_stat, "/etc/passwd", &info);
       }},
      {"fstatat of a name, with AT_EMPTY_PATH",
       [] {
         // AT_EMPTY_PATH does not prove that the path is empty. A seccomp filter sees the pointer
         // and not the text behind it, so this case pairs the flag with a real name.
         struct stat info;
         return long{::fstatat(AT_FDCWD, "/etc/passwd", &info, AT_EMPTY_PATH)};
       }},
      {"statx",
       [] {
         struct statx info;
         return ::syscall(SYS_statx, AT_FDCWD, "/etc/passwd", 0, STATX_BASIC_STATS, &info);
       },
       ENOSYS},
      {"access", [] { return long{::access("/etc/passwd", F_OK)}; }},
      {"open with O_PATH", [] { return long{::open("/etc/passwd", O_PATH | O_CLOEXEC)}; }, EACCES},
      // Ways to loosen the process itself.
      {"dumpable again", [] { return long{::prctl(PR_SET_DUMPABLE, 1, 0, 0, 0)}; }},
      {"personality", [] { return long{::personality(0xffffffff)}; }},
      {"keyctl", [] { return ::syscall(SYS_keyctl, 0x7fffffff, 0, 0, 0, 0); }},
      {"bpf", [] { return ::syscall(SYS_bpf, 0x7fffffff, nullptr, 0); }},
      {"perf_event_open", [] { return ::syscall(SYS_perf_event_open, nullptr, 0, -1, -1, 0); }},
      {"userfaultfd", [] { return ::syscall(SYS_userfaultfd, 1 /* user mode only */); }},
      {"unshare", [] { return long{::unshare(CLONE_NEWUSER)}; }},
      {"setns", [] { return long{::setns(-1, 0)}; }},
      {"mount", [] { return ::syscall(SYS_mount, nullptr, nullptr, nullptr, 0, nullptr); }},
  };
}

// The ways out that were not refused as expected.
std::string notRefused(const char* where) {
  // Goes through the whole table even after a mismatch, so one run names every call that got by.
  // An empty result means that all were refused as expected.
  std::string failures;
  for (const WayOut& way : waysOut()) {
    // A call that succeeds leaves errno alone, and the message would then print the error of an
    // earlier one.
    errno = 0;
    const long result = way.call();
    // Both halves count: -1 with another errno means that something other than the expected rule
    // refused the call. A fork that went through would read "fork gave 1234 (Success)".
    if (result != -1 || errno != way.refusal) {
      failures += std::string(where) + ": " + way.name + " gave " + std::to_string(result) + " (" +
                  std::strerror(errno) + "); ";
    }
  }
  return failures;
}

TEST(SyscallFilterTest, UnderTheFullLockdownNoThreadFindsAWayOut) {
  const auto result = callInChildProcess(
      []() -> std::expected<void, std::string> {
        // A thread a library started while loading, before the lockdown.
        std::binary_semaphore lockedDown(0);
        // Written by the thread and read only after join(), so it needs no lock.
        std::string early;
        std::thread before([&] {
          lockedDown.acquire();
          early = notRefused("a thread started before");
        });
        const auto locked = DecoderSandbox::enter({});
        // Release and join come before the look at the result. Returning earlier would destroy a
        // std::thread that is still joinable, which terminates the process.
        lockedDown.release();
        before.join();
        if (!locked) {
          return std::unexpected(locked.error());
        }
        const std::string failures = early + notRefused("the main thread");
        if (!failures.empty()) {
          return std::unexpected(failures);
        }
        return {};
      },
      kStopped);
  // The streamed part is evaluated only when the check fails, so error() is not called on a result
  // without one.
  EXPECT_TRUE(result) << result.error();
}

TEST(SyscallFilterTest, UnderTheFullLockdownThreadsStartAndHeldDescriptorsServe) {
  const auto result = callInChildProcess(
      []() -> std::expected<void, std::string> {
        // Opened and examined before the lockdown, to have an inode and a size to compare with
        // afterwards.
        const UniqueFd held(::open("/etc/passwd", O_RDONLY | O_CLOEXEC));
        struct stat before {};
        if (!held || ::fstat(held.get(), &before) != 0) {
          return std::unexpected("no file to hold");
        }
        if (auto locked = DecoderSandbox::enter({}); !locked) {
          return locked;
        }
        // fstat() is glibc's newfstatat with an empty path: the filter's trap answers it.
        struct stat after {};
        // Comparing inode and size shows that the trap fills in the real data; a bare 0 with the
        // structure left zeroed would fail here.
        if (::fstat(held.get(), &after) != 0 || after.st_ino != before.st_ino ||
            after.st_size != before.st_size) {
          return std::unexpected(std::string("fstat of a held file: ") + std::strerror(errno));
        }
        char first = 0;
        if (::pread(held.get(), &first, 1, 0) != 1) {
          return std::unexpected("the held file cannot be read");
        }
        // One private mebibyte, the counterpart of the shared and grows-down maps that are
        // refused.
        void* memory =
            ::mmap(nullptr, 1 << 20, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (memory == MAP_FAILED) {
          return std::unexpected("no private memory");
        }
        ::munmap(memory, 1 << 20);
        // std::thread throws when the system refuses a thread; caught here, the refusal becomes
        // the test's error text. join() makes the write to ran visible, so a plain int is enough.
        try {
          int ran = 0;
          std::thread([&] { ran = 1; }).join();
          if (ran != 1) {
            return std::unexpected("the thread did not run");
          }
        } catch (const std::system_error& error) {
          return std::unexpected(std::string("no thread: ") + error.what());
        }
        return {};
      },
      kStopped);
  EXPECT_TRUE(result) << result.error();
}

}  // namespace
}  // namespace brindlecove
