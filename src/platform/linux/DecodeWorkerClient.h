#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>

#include "platform/ImageDecoder.h"
#include "platform/VideoFrames.h"
#include "platform/linux/DecodeChannel.h"

namespace brindlecove {

// What one worker may take.
struct DecodeLimits {
  // A picture's thumbnail, from the request to the answer.
  std::chrono::milliseconds picture = std::chrono::seconds(30);
  // A video's duration and all of its frames together.
  std::chrono::milliseconds video = std::chrono::seconds(60);
  // The most memory the worker may hold while it decodes.
  uint64_t memoryBytes = uint64_t{512} << 20;
  // How long a worker waits for the next request before it ends.
  std::chrono::seconds idle = std::chrono::seconds(30);
};

// Pictures and videos decoded in a worker process started from `executable`: the libraries
// that follow what a file says never run in this process. The worker gets a picture's bytes or
// a video's open descriptor and answers with the thumbnail, duration or frame; an answer is
// believed only within the sizes asked for. A decode past its time limit has its worker killed;
// a worker that died or was killed makes that file unreadable (a picture's none, a video's
// `failed`, as when the worker says its decode failed), and the next request starts a new one.
//
// One worker serves many requests, one at a time. It ends by itself once it has been idle for
// `limits.idle` (so an idle agent keeps none of its memory) with a status that says so; a
// request that met such an end is asked once more of a new worker. It also ends with the
// thread that started it (the kernel's parent-death signal follows that thread); a worker
// found ended before a request is replaced.
//
// A video's time limit is one budget for its duration and its frames: it starts when its
// duration is asked, or when a frame of a file other than the last one is asked, and holds for
// every frame of that same file (the same device and inode), until a frame kills its worker.
class DecodeWorkerClient final : public ImageDecoder, public VideoFrames {
 public:
  explicit DecodeWorkerClient(std::filesystem::path executable, DecodeLimits limits = {});
  ~DecodeWorkerClient() override;
  DecodeWorkerClient(const DecodeWorkerClient&) = delete;
  DecodeWorkerClient& operator=(const DecodeWorkerClient&) = delete;

  std::optional<DecodedImage> thumbnail(std::span<const uint8_t> bytes, int maxSide) const override;
  VideoRead<double> duration(int descriptor) const override;
  VideoRead<DecodedImage> frame(int descriptor, double seconds, int maxSide) const override;

  // The process id of the worker running now, if any (for tests).
  std::optional<pid_t> workerProcess() const;

  class Worker;
  struct Request;
  struct Answer;

 private:
  using Clock = std::chrono::steady_clock;
  struct VideoBudget {
    dev_t device = 0;
    ino_t inode = 0;
    Clock::time_point deadline;
  };

  // The worker's answer, or none when there is none to believe.
  std::optional<Answer> ask(const Request& request, Clock::time_point deadline) const;
  // The deadline for a request about the video open on `descriptor`; none when its budget is
  // spent or the descriptor cannot be examined.
  std::optional<Clock::time_point> videoDeadline(int descriptor, bool startsAgain) const;
  // Ends the budget of the video asked last, so that its remaining frames give none at once.
  void spendVideoBudget() const;

  const std::filesystem::path executable_;
  const DecodeLimits limits_;
  mutable std::mutex lock_;
  mutable std::unique_ptr<Worker> worker_;
  mutable std::optional<VideoBudget> video_;
};

}  // namespace brindlecove
