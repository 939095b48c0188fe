/*
 * Checks how LinuxPeerIdentity names the process at the other end of a Unix socket, by user, pid
 * and executable path. The fixture listens on a socket in a temporary folder. A test connects to
 * it, from this process or from a forked Python child, takes the server end from accepted() and
 * passes that descriptor to the identity object. The child must still be running when its image is
 * asked for, so the tests choose whether it stays or leaves.
 */
#include "platform/linux/LinuxPeerIdentity.h"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "core/base/UniqueFd.h"
#include "core/base/UnixSocket.h"
#include "support/TempDir.h"

namespace brindlecove {
namespace {

using testing::TempDir;

constexpr char kPython[] = "/usr/bin/python3";
constexpr uid_t kNobody = 65534;

// A peer process: Python connecting to the socket, then staying or leaving.
class PeerProcess {
 public:
  PeerProcess(const std::filesystem::path& program,
              const std::string& socketPath,
              bool stay,
              std::optional<uid_t> user) {
    const std::string script =
        "import socket, sys, time\n"
        "s = socket.socket(socket.AF_UNIX)\n"
        "s.connect(sys.argv[1])\n"
        "if sys.argv[2] == 'stay': time.sleep(60)\n";
    // Built before the fork, so the child only changes its user and calls execv.
    const std::string programText = program.string();
    const char* const argv[] = {
        "python3", "-c", script.c_str(), socketPath.c_str(), stay ? "stay" : "leave", nullptr};
    pid_ = ::fork();
    if (pid_ == 0) {
      // The group goes first: once setuid has given up root, setgid to another group would be
      // refused.
      if (user && (::setgid(*user) != 0 || ::setuid(*user) != 0)) {
        ::_exit(126);
      }
      ::execv(programText.c_str(), const_cast<char* const*>(argv));
      ::_exit(127);
    }
  }
  ~PeerProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  pid_t pid() const { return pid_; }
  void reap() {
    ::waitpid(pid_, nullptr, 0);
    // Keeps the destructor from signalling a pid that the kernel may have handed to another
    // process since.
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

class LinuxPeerIdentityTest : public ::testing::Test {
 protected:
  // A child running as another user needs search permission on the folder and write permission on
  // the socket to connect.
  void SetUp() override {
    ::chmod(dir.path().c_str(), 0755);
    const auto address = UnixSocket::address(socketPath());
    listener.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_TRUE(address);
    ASSERT_EQ(::bind(listener.get(), address->get(), address->length), 0);
    ASSERT_EQ(::listen(listener.get(), 4), 0);
    ::chmod(socketPath().c_str(), 0666);
  }

  std::string socketPath() const { return (dir / "s.sock").string(); }

  UniqueFd accepted() {
    // Waits at most ten seconds. A child that could not start never connects, and the empty
    // descriptor then fails the caller's assertion where a plain accept would hang.
    pollfd ready{listener.get(), POLLIN, 0};
    if (::poll(&ready, 1, 10000) != 1) {
      return UniqueFd();
    }
    return UniqueFd(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  }

  void needPythonAndRoot() {
    if (!std::filesystem::exists(kPython) || ::geteuid() != 0) {
      GTEST_SKIP() << "needs " << kPython << " and root";
    }
  }

  TempDir dir;
  UniqueFd listener;
  LinuxPeerIdentity identity;
};

TEST_F(LinuxPeerIdentityTest, NamesThisProcessAndItsExecutable) {
  const auto address = UnixSocket::address(socketPath());
  UniqueFd client(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // Completes before anything accepts, because the connection waits in the listen queue; one
  // thread can therefore hold both ends.
  ASSERT_EQ(::connect(client.get(), address->get(), address->length), 0);
  const UniqueFd server = accepted();

  const auto peer = identity.of(server.get());
  ASSERT_TRUE(peer);
  EXPECT_EQ(peer->uid, ::geteuid());
  EXPECT_EQ(peer->pid, ::getpid());
  EXPECT_EQ(peer->image, std::filesystem::canonical("/proc/self/exe").string());
  EXPECT_EQ(identity.userOf(server.get()), ::geteuid());
  // The client end sees the listener's owner.
  EXPECT_EQ(identity.userOf(client.get()), ::geteuid());
}

TEST_F(LinuxPeerIdentityTest, NamesAnotherUsersProcessByItsOwnImage) {
  needPythonAndRoot();
  PeerProcess python(kPython, socketPath(), true, kNobody);
  const UniqueFd server = accepted();
  ASSERT_TRUE(server);

  const auto peer = identity.of(server.get());
  ASSERT_TRUE(peer);
  EXPECT_EQ(peer->uid, kNobody);
  EXPECT_EQ(peer->pid, python.pid());
  EXPECT_EQ(peer->image, std::filesystem::canonical(kPython).string());
}

TEST_F(LinuxPeerIdentityTest, AReplacedImageIsNotNamed) {
  needPythonAndRoot();
  const auto copy = dir / "python-copy";
  // A copy, so that the rename below replaces a file of the test's own and not the installed
  // interpreter.
  std::filesystem::copy_file(std::filesystem::canonical(kPython), copy);
  ::chmod(copy.c_str(), 0755);
  PeerProcess python(copy, socketPath(), true, kNobody);
  const UniqueFd server = accepted();
  ASSERT_TRUE(server);
  // Named once before the swap, so the later refusal can only come from the replaced file.
  ASSERT_TRUE(identity.of(server.get()));

  // A new file at the same path is not what the peer runs ("... (deleted)").
  testing::writeFile(dir / "replacement", "#!/bin/sh\n");
  std::filesystem::rename(dir / "replacement", copy);
  EXPECT_FALSE(identity.of(server.get()));
}

TEST_F(LinuxPeerIdentityTest, APeerThatHasEndedIsNotNamed) {
  needPythonAndRoot();
  PeerProcess python(kPython, socketPath(), false, std::nullopt);
  const UniqueFd server = accepted();
  ASSERT_TRUE(server);
  // Waits for the exit and collects the child, so its pid no longer stands for it; the queued
  // connection outlives it.
  python.reap();

  EXPECT_FALSE(identity.of(server.get()));
  // Linux keeps the peer's credentials with the socket from the time of connecting, so the user is
  // still known.
  EXPECT_TRUE(identity.userOf(server.get()));
}

}  // namespace
}  // namespace brindlecove
