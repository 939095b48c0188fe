#pragma once

#include <sys/uio.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>

#include "core/base/UniqueFd.h"

namespace brindlecove {

// The wire between the agent and its decode worker: a stream socket carrying requests and
// answers, each a fixed header and the number of bytes it announces. A request carries a
// picture's bytes, or a video's open descriptor alongside its header; an answer carries only
// what the model needs.
namespace decode_wire {

// The worker's end of the socket, in the worker.
inline constexpr int kChannelDescriptor = 3;
// The status of a worker that ended because nothing was asked of it for a while: the agent
// starts another one and asks again.
inline constexpr int kIdleExitStatus = 75;

enum class RequestKind : uint32_t { thumbnail = 1, duration = 2, frame = 3 };
// `none`: the file has no such picture, frame or duration; `failed`: its decode could not
// finish (it ran out of memory).
enum class AnswerKind : uint32_t { none = 0, image = 1, duration = 2, failed = 3 };

struct RequestHeader {
  RequestKind kind = RequestKind::thumbnail;
  int32_t edge = 0;
  double seconds = 0;
  uint64_t payloadBytes = 0;  // the picture's bytes that follow
};

struct AnswerHeader {
  AnswerKind kind = AnswerKind::none;
  int32_t width = 0;
  int32_t height = 0;
  uint32_t unused = 0;
  double seconds = 0;
  uint64_t payloadBytes = 0;  // the image's RGB bytes that follow
};

}  // namespace decode_wire

// One end of the wire. Every call waits at most until its deadline (none: for ever); the
// socket may be blocking or not, and a peer that has gone never raises SIGPIPE.
class DecodeChannel {
 public:
  using Deadline = std::optional<std::chrono::steady_clock::time_point>;
  enum class Failure { closed, timedOut, broken };

  explicit DecodeChannel(int socket) : socket_(socket) {}

  // Writes every byte of `parts`, `descriptor` (when not -1) passed with the first of them.
  std::expected<void, Failure> send(std::span<const iovec> parts,
                                    int descriptor,
                                    Deadline deadline) const;
  // Fills `into`; `descriptor`, when given, receives one passed with those bytes (any other
  // is closed). An end of input before the first byte is `closed`, within them `broken`.
  std::expected<void, Failure> receive(std::span<uint8_t> into,
                                       Deadline deadline,
                                       UniqueFd* descriptor = nullptr) const;
  // Waits until something can be read, or the peer has gone; false when `deadline` passed.
  bool waitReadable(Deadline deadline) const;

 private:
  bool wait(short events, Deadline deadline) const;

  int socket_;
};

}  // namespace brindlecove
