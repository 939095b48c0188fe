#pragma once

#include <cstdint>
#include <string>

namespace brindlecove {

// What is known of the process at the other end of a session socket.
struct SessionPeer {
  // The peer's effective user id.
  uint32_t uid = 0;
  int32_t pid = 0;
  // The path of its executable.
  std::string image;
  friend bool operator==(const SessionPeer&, const SessionPeer&) = default;
};

}  // namespace brindlecove
