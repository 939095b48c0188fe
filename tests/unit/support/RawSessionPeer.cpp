// A bare session peer for the end-to-end tests, preloaded into the agent's own executable so
// that the daemon's peer checks see the installed image:
//
//   LD_PRELOAD=libbc-raw-session-peer.so BRINDLECOVE_RAW_PEER=SOCKET brindlecove-agent
//
// Before the agent's main runs, it connects to SOCKET and prints "served" once the daemon's
// first frame has arrived, without reading it. From then on it reads only when told: each
// line "frame" on standard input reads one frame and prints it on a line of its own, or
// "end" when the connection has ended. The agent's own code never runs.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

int connectTo(const char* path) {
  const int socket = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path, sizeof(address.sun_path) - 1);
  if (socket < 0 ||
      ::connect(socket, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    std::perror("connect");
    std::_Exit(3);
  }
  return socket;
}

// Reads up to the next newline, keeping what came after it for the next call.
bool readFrame(int socket, std::string& buffered, std::string& frame) {
  for (;;) {
    if (const auto newline = buffered.find('\n'); newline != std::string::npos) {
      frame = buffered.substr(0, newline);
      buffered.erase(0, newline + 1);
      return true;
    }
    char chunk[65536];
    const ssize_t got = ::read(socket, chunk, sizeof(chunk));
    if (got <= 0) {
      return false;
    }
    buffered.append(chunk, static_cast<std::size_t>(got));
  }
}

__attribute__((constructor)) void runRawPeer() {
  const char* path = std::getenv("BRINDLECOVE_RAW_PEER");
  if (path == nullptr) {
    return;
  }
  const int socket = connectTo(path);
  pollfd waiting{.fd = socket, .events = POLLIN, .revents = 0};
  while (::poll(&waiting, 1, -1) < 0) {
  }
  std::puts("served");
  std::fflush(stdout);
  std::string buffered;
  std::string frame;
  char command[64];
  while (std::fgets(command, sizeof(command), stdin) != nullptr) {
    if (std::strcmp(command, "frame\n") != 0) {
      continue;
    }
    if (readFrame(socket, buffered, frame)) {
      std::fwrite(frame.data(), 1, frame.size(), stdout);
      std::fputc('\n', stdout);
    } else {
      std::puts("end");
    }
    std::fflush(stdout);
  }
  std::_Exit(0);
}

}  // namespace
