#include "platform/linux/DecodeWorkerClient.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <expected>
#include <string>
#include <vector>

#include "platform/TrustedCode.h"
#include "platform/linux/ProcessHandle.h"
#include "platform/linux/Spawn.h"

namespace brindlecove {

namespace fs = std::filesystem;
using namespace decode_wire;

struct DecodeWorkerClient::Request {
  RequestHeader header;
  std::span<const uint8_t> payload;
  int descriptor = -1;
};

struct DecodeWorkerClient::Answer {
  AnswerHeader header;
  std::vector<uint8_t> payload;
};

namespace {

// The variables the worker starts with: the libraries kept quiet; malloc with at most two
// arenas (each reserves address space) that keeps up to 64 MiB of freed heap and maps apart
// only blocks of 32 MiB or more (else each request's buffers are mapped, faulted in and given
// back again, which took most of a small picture's time); and in a sanitizer build the
// sanitizer's own settings. Nothing else of this process's environment reaches it.
std::vector<std::string> workerEnvironment([[maybe_unused]] uint64_t memoryBytes) {
  std::vector<std::string> variables = {
      "PATH=/usr/bin:/bin",
      "LANG=C",
      "VIPS_WARNING=0",
      "VIPS_BLOCK_UNTRUSTED=1",
      "OPENCV_LOG_LEVEL=ERROR",
      "OPENCV_FFMPEG_LOGLEVEL=-8",
      "GLIBC_TUNABLES=glibc.malloc.arena_max=2:glibc.malloc.trim_threshold=67108864:"
      "glibc.malloc.mmap_threshold=33554432",
  };
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  for (const char* name :
       {"UBSAN_OPTIONS", "LSAN_OPTIONS", "ASAN_SYMBOLIZER_PATH", "LLVM_SYMBOLIZER_PATH"}) {
    if (const char* value = std::getenv(name)) {
      variables.push_back(std::string(name) + "=" + value);
    }
  }
#if defined(__SANITIZE_ADDRESS__)
  const char* own = "ASAN_OPTIONS";
#else
  const char* own = "TSAN_OPTIONS";
#endif
  // The sanitizer's worker has no data limit (see DecoderSandbox::limitMemory); one block past
  // the bound fails here as it would under the limit, so a decoder that asks for it fails at
  // once rather than growing until the resident watch ends the worker.
  const char* given = std::getenv(own);
  variables.push_back(
      std::string(own) + "=" + (given ? std::string(given) + ":" : "") +
      "allocator_may_return_null=1:max_allocation_size_mb=" + std::to_string(memoryBytes >> 20));
#endif
  return variables;
}

std::vector<char*> pointersTo(std::vector<std::string>& words) {
  std::vector<char*> pointers;
  for (auto& word : words) {
    pointers.push_back(word.data());
  }
  pointers.push_back(nullptr);
  return pointers;
}

bool believable(const RequestHeader& asked, const AnswerHeader& answer) {
  switch (answer.kind) {
    case AnswerKind::none:
      return answer.payloadBytes == 0;
    case AnswerKind::failed:
      return asked.kind != RequestKind::thumbnail && answer.payloadBytes == 0;
    case AnswerKind::duration:
      return asked.kind == RequestKind::duration && answer.payloadBytes == 0 &&
             std::isfinite(answer.seconds) && answer.seconds > 0;
    case AnswerKind::image:
      return asked.kind != RequestKind::duration && answer.width >= 1 && answer.height >= 1 &&
             answer.width <= asked.edge && answer.height <= asked.edge &&
             answer.payloadBytes ==
                 static_cast<uint64_t>(answer.width) * static_cast<uint64_t>(answer.height) * 3;
  }
  return false;
}

// What a video's answer other than the one asked for says: missing when the file holds none,
// failed when the worker said so, died, was killed or answered what cannot be.
VideoMiss missOf(const std::optional<DecodeWorkerClient::Answer>& answer) {
  return answer && answer->header.kind == AnswerKind::none ? VideoMiss::missing : VideoMiss::failed;
}

}  // namespace

// One running worker: its process, held by a pidfd, and the agent's end of its socket.
class DecodeWorkerClient::Worker {
 public:
  static std::expected<std::unique_ptr<Worker>, std::string> start(const fs::path& executable,
                                                                   const DecodeLimits& limits) {
    fs::path program = executable;
    // Root runs only a worker that only root can change, by the path that was checked.
    if (::geteuid() == 0) {
      auto trusted = rootOnlyCode(executable, "the decoder");
      if (!trusted) {
        return std::unexpected(trusted.error());
      }
      program = std::move(*trusted);
    }
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
      return std::unexpected("no socket for the decoder");
    }
    UniqueFd ours(ends[0]);
    const UniqueFd first(ends[1]);
    // Above the worker's channel number, so that moving it there clears close-on-exec.
    UniqueFd theirs(::fcntl(first.get(), F_DUPFD_CLOEXEC, kChannelDescriptor + 1));
    if (!theirs) {
      return std::unexpected("no socket for the decoder");
    }

    std::vector<std::string> words = {program.string(),
                                      "--memory-bytes=" + std::to_string(limits.memoryBytes),
                                      "--idle-seconds=" + std::to_string(limits.idle.count())};
    std::vector<std::string> variables = workerEnvironment(limits.memoryBytes);
    std::vector<char*> argv = pointersTo(words);
    std::vector<char*> environment = pointersTo(variables);

    // The channel, and /dev/null as its standard descriptors.
    SpawnActions actions;
    actions.hand(theirs.get(), kChannelDescriptor);
    SpawnAttributes attributes;
    pid_t child = 0;
    if (::posix_spawn(&child, program.c_str(), actions.get(), attributes.get(), argv.data(),
                      environment.data()) != 0) {
      return std::unexpected("the decoder " + program.string() + " could not be started");
    }
    // Our own child cannot be reaped by anyone else, so its number still names it here.
    auto handle = ProcessHandle::open(child);
    if (!handle) {
      ::kill(child, SIGKILL);
      reapChild(child);
      return std::unexpected("the decoder ended at once");
    }
    return std::unique_ptr<Worker>(new Worker(child, std::move(*handle), std::move(ours)));
  }

  ~Worker() { end(); }
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  const DecodeChannel& channel() const { return channel_; }
  pid_t processId() const { return processId_; }
  bool ended() const { return handle_.waitForExit(std::chrono::milliseconds(0)); }

  // Kills the worker unless it has ended and reaps it; its wait status.
  int end() {
    if (!status_) {
      socket_.reset();
      handle_.signal(SIGKILL);
      status_ = reapChild(processId_);
    }
    return *status_;
  }

 private:
  Worker(pid_t processId, ProcessHandle handle, UniqueFd socket)
      : processId_(processId),
        handle_(std::move(handle)),
        socket_(std::move(socket)),
        channel_(socket_.get()) {}

  const pid_t processId_;
  const ProcessHandle handle_;
  UniqueFd socket_;
  const DecodeChannel channel_;
  std::optional<int> status_;
};

DecodeWorkerClient::DecodeWorkerClient(fs::path executable, DecodeLimits limits)
    : executable_(std::move(executable)), limits_(limits) {}

DecodeWorkerClient::~DecodeWorkerClient() = default;

std::optional<pid_t> DecodeWorkerClient::workerProcess() const {
  std::lock_guard guard(lock_);
  if (!worker_) {
    return std::nullopt;
  }
  return worker_->processId();
}

std::optional<DecodeWorkerClient::Answer> DecodeWorkerClient::ask(
    const Request& request,
    Clock::time_point deadline) const {
  std::lock_guard guard(lock_);
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (worker_ && worker_->ended()) {
      worker_.reset();
    }
    if (!worker_) {
      auto started = Worker::start(executable_, limits_);
      if (!started) {
        return std::nullopt;
      }
      worker_ = std::move(*started);
    }
    const DecodeChannel& channel = worker_->channel();
    const iovec parts[] = {{const_cast<RequestHeader*>(&request.header), sizeof(request.header)},
                           {const_cast<uint8_t*>(request.payload.data()), request.payload.size()}};
    Answer answer;
    auto outcome = channel.send(parts, request.descriptor, deadline);
    if (outcome) {
      outcome = channel.receive(
          std::span(reinterpret_cast<uint8_t*>(&answer.header), sizeof(answer.header)), deadline);
    }
    if (outcome) {
      if (!believable(request.header, answer.header)) {
        outcome = std::unexpected(DecodeChannel::Failure::broken);
      } else {
        answer.payload.resize(answer.header.payloadBytes);
        outcome = channel.receive(answer.payload, deadline);
      }
    }
    if (outcome) {
      return answer;
    }
    // Killed past its time, crashed, or said what cannot be so: this worker is done.
    const int status = worker_->end();
    worker_.reset();
    const bool endedIdle = outcome.error() == DecodeChannel::Failure::closed && WIFEXITED(status) &&
                           WEXITSTATUS(status) == kIdleExitStatus;
    if (!endedIdle) {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

std::optional<DecodeWorkerClient::Clock::time_point> DecodeWorkerClient::videoDeadline(
    int descriptor,
    bool startsAgain) const {
  struct stat info {};
  if (::fstat(descriptor, &info) != 0 || !S_ISREG(info.st_mode)) {
    return std::nullopt;
  }
  std::lock_guard guard(lock_);
  const auto now = Clock::now();
  if (startsAgain || !video_ || video_->device != info.st_dev || video_->inode != info.st_ino) {
    video_ = VideoBudget{info.st_dev, info.st_ino, now + limits_.video};
  }
  if (video_->deadline <= now) {
    return std::nullopt;
  }
  return video_->deadline;
}

void DecodeWorkerClient::spendVideoBudget() const {
  std::lock_guard guard(lock_);
  if (video_) {
    video_->deadline = Clock::time_point::min();
  }
}

std::optional<DecodedImage> DecodeWorkerClient::thumbnail(std::span<const uint8_t> bytes,
                                                          int maxSide) const {
  if (maxSide <= 0 || bytes.empty()) {
    return std::nullopt;
  }
  Request request;
  request.header = {RequestKind::thumbnail, maxSide, 0, bytes.size()};
  request.payload = bytes;
  auto answer = ask(request, Clock::now() + limits_.picture);
  if (!answer || answer->header.kind != AnswerKind::image) {
    return std::nullopt;
  }
  return DecodedImage{answer->header.width, answer->header.height, std::move(answer->payload)};
}

VideoRead<double> DecodeWorkerClient::duration(int descriptor) const {
  const auto deadline = videoDeadline(descriptor, true);
  if (!deadline) {
    return std::unexpected(VideoMiss::missing);  // no regular file
  }
  Request request;
  request.header = {RequestKind::duration, 0, 0, 0};
  request.descriptor = descriptor;
  const auto answer = ask(request, *deadline);
  if (!answer || answer->header.kind != AnswerKind::duration) {
    return std::unexpected(missOf(answer));
  }
  return answer->header.seconds;
}

VideoRead<DecodedImage> DecodeWorkerClient::frame(int descriptor,
                                                  double seconds,
                                                  int maxSide) const {
  if (maxSide <= 0 || !std::isfinite(seconds) || seconds < 0) {
    return std::unexpected(VideoMiss::missing);
  }
  // Spent by a worker this video killed, or by its time.
  const auto deadline = videoDeadline(descriptor, false);
  if (!deadline) {
    return std::unexpected(VideoMiss::failed);
  }
  Request request;
  request.header = {RequestKind::frame, maxSide, seconds, 0};
  request.descriptor = descriptor;
  auto answer = ask(request, *deadline);
  if (!answer) {
    // The video killed its worker: it is unreadable, and its other frames would only start
    // new workers to die the same way.
    spendVideoBudget();
  }
  if (!answer || answer->header.kind != AnswerKind::image) {
    return std::unexpected(missOf(answer));
  }
  return DecodedImage{answer->header.width, answer->header.height, std::move(answer->payload)};
}

}  // namespace brindlecove
