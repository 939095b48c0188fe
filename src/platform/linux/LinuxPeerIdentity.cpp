#include "platform/linux/LinuxPeerIdentity.h"

#include <limits.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "core/base/UniqueFd.h"
#include "platform/linux/ProcessHandle.h"

namespace brindlecove {
namespace {

// Newer kernels hand out a pidfd of the peer; the C library's headers do not name it yet.
constexpr int kPeerPidFd = 77;

std::optional<ucred> credentials(int socket) {
  ucred peer{};
  socklen_t length = sizeof(peer);
  if (::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 ||
      length != sizeof(peer)) {
    return std::nullopt;
  }
  return peer;
}

// The peer held by the pidfd the kernel recorded at connect, else (older kernels) by one
// opened by its number now; liveness checked through it afterwards catches a number reused
// meanwhile.
std::optional<ProcessHandle> peerProcess(int socket, pid_t processId) {
  int descriptor = -1;
  socklen_t length = sizeof(descriptor);
  if (::getsockopt(socket, SOL_SOCKET, kPeerPidFd, &descriptor, &length) == 0) {
    return ProcessHandle::adopt(processId, UniqueFd(descriptor));
  }
  if (errno != ENOPROTOOPT) {
    return std::nullopt;
  }
  return ProcessHandle::open(processId);
}

std::optional<std::string> linkTarget(const std::string& link) {
  std::string target(PATH_MAX, '\0');
  const ssize_t length = ::readlink(link.c_str(), target.data(), target.size());
  if (length <= 0 || static_cast<std::size_t>(length) >= target.size()) {
    return std::nullopt;
  }
  target.resize(static_cast<std::size_t>(length));
  return target;
}

// Whether the file now at `path` is the image the process runs; false for an image that was
// deleted or replaced, whose link text only looks like a path.
bool sameInode(const std::string& path, const std::string& executableLink) {
  struct stat named {};
  struct stat running {};
  return ::stat(path.c_str(), &named) == 0 && ::stat(executableLink.c_str(), &running) == 0 &&
         named.st_dev == running.st_dev && named.st_ino == running.st_ino;
}

}  // namespace

const LinuxPeerIdentity& LinuxPeerIdentity::shared() {
  static const LinuxPeerIdentity identity;
  return identity;
}

std::optional<SessionPeer> LinuxPeerIdentity::of(int socket) const {
  const auto peer = credentials(socket);
  if (!peer || peer->pid <= 0) {
    return std::nullopt;
  }
  const auto process = peerProcess(socket, peer->pid);
  if (!process) {
    return std::nullopt;
  }
  const std::string executableLink = "/proc/" + std::to_string(peer->pid) + "/exe";
  auto image = linkTarget(executableLink);
  if (!image || !sameInode(*image, executableLink) || !process->running()) {
    return std::nullopt;
  }
  return SessionPeer{.uid = peer->uid, .pid = peer->pid, .image = std::move(*image)};
}

std::optional<uint32_t> LinuxPeerIdentity::userOf(int socket) const {
  const auto peer = credentials(socket);
  if (!peer) {
    return std::nullopt;
  }
  return peer->uid;
}

}  // namespace brindlecove
