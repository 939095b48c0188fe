// The per-user agent's read of plan frames beside a raw socket copy of the same bytes. A
// plan document of about 64 KiB travels in its frame over a socket pair, FRAMES times per
// run; each run is a forked child, so its peak memory is its own, and the sides alternate
// over ROUNDS rounds. Prints the median time per frame and the median peak memory of each.
//
//   session_frame_timer [ROUNDS] [FRAMES] [PLAN_BYTES]
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "PlanDocuments.h"
#include "core/plan/EnforcementPlan.h"
#include "core/plan/IndexedPlan.h"
#include "core/base/JsonRead.h"
#include "core/session/SessionChannel.h"
#include "core/session/SessionFrameReader.h"
#include "core/base/UniqueFd.h"
#include "core/base/UnixSocket.h"

namespace brindlecove::bench {
namespace {

// Reads from `socket` until the writer is through; returns how many frames it took in.
using Side = std::function<long(int socket, std::size_t frameBytes, int frames)>;

long rawCopy(int socket, std::size_t frameBytes, int frames) {
  std::vector<char> buffer(64 * 1024);
  const std::size_t total = (frameBytes + 1) * static_cast<std::size_t>(frames);
  std::size_t got = 0;
  while (got < total) {
    const ssize_t n = ::recv(socket, buffer.data(), buffer.size(), 0);
    if (n <= 0) {
      break;
    }
    got += static_cast<std::size_t>(n);
  }
  return static_cast<long>(got / (frameBytes + 1));
}

// Splitting the stream into frames alone.
long framesOnly(int socket, std::size_t, int) {
  SessionFrameReader reader(socket, SessionChannel::kLongestPlanFrame);
  long frames = 0;
  while (reader.nextView()) {
    ++frames;
  }
  return frames;
}

// What the agent's reader does with each frame before the plan is handed over.
long frameRead(int socket, std::size_t, int) {
  SessionFrameReader reader(socket, SessionChannel::kLongestPlanFrame);
  long decoded = 0;
  while (const auto frame = reader.nextView()) {
    decoded += SessionPlanMessage::decode(*frame).has_value() ? 1 : 0;
  }
  return decoded;
}

// The same through the JSON library, as frames were read before: a copy of each frame, a
// nesting check, then the library's parse.
long frameReadByLibrary(int socket, std::size_t, int) {
  SessionFrameReader reader(socket, SessionChannel::kLongestPlanFrame);
  long decoded = 0;
  while (const auto frame = reader.next()) {
    const auto value = json_read::parse(*frame);
    if (value && value->is_object() && value->value("plan", "").size() > 0) {
      ++decoded;
    }
  }
  return decoded;
}

// Everything the agent does with a plan frame: read, decode, parse the plan and index it.
long frameAndPlan(int socket, std::size_t, int) {
  SessionFrameReader reader(socket, SessionChannel::kLongestPlanFrame);
  long parsed = 0;
  while (const auto frame = reader.nextView()) {
    if (const auto message = SessionPlanMessage::decode(*frame); message && message->plan) {
      const IndexedPlan plan(EnforcementPlan::parse(*message->plan));
      parsed += plan.plan().appRules.empty() ? 0 : 1;
    }
  }
  return parsed;
}

struct Run {
  double microsPerFrame = 0;
  long peakKiB = 0;
};

// One side in a child of its own: a writer thread sends `frames` frames and closes; the
// child times the side's reading.
Run runChild(const Side& side, const std::string& frame, int frames) {
  int result[2];
  if (::pipe(result) != 0) {
    std::perror("pipe");
    std::exit(1);
  }
  const pid_t child = ::fork();
  if (child == 0) {
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
      ::_exit(1);
    }
    UniqueFd reading(ends[0]);
    UniqueFd writing(ends[1]);
    const auto start = std::chrono::steady_clock::now();
    std::thread writer([&] {
      for (int i = 0; i < frames; ++i) {
        UnixSocket::writeFrame(writing.get(), frame);
      }
      writing.reset();
    });
    const long done = side(reading.get(), frame.size(), frames);
    const std::chrono::duration<double, std::micro> took = std::chrono::steady_clock::now() - start;
    writer.join();
    const double perFrame = done == frames ? took.count() / frames : -1;
    (void)!::write(result[1], &perFrame, sizeof perFrame);
    ::_exit(0);
  }
  ::close(result[1]);
  Run run;
  (void)!::read(result[0], &run.microsPerFrame, sizeof run.microsPerFrame);
  ::close(result[0]);
  int status = 0;
  rusage usage{};
  ::wait4(child, &status, 0, &usage);
  run.peakKiB = usage.ru_maxrss;
  return run;
}

template <typename T>
T median(std::vector<T> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace
}  // namespace brindlecove::bench

int main(int argc, char** argv) {
  using namespace brindlecove;
  using namespace brindlecove::bench;
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 11;
  const int frames = argc > 2 ? std::atoi(argv[2]) : 200;
  const std::size_t planBytes = argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 64 * 1024;
  const std::string frame = encodedPlanFrame(makePlanDocumentOfAbout(planBytes), true);

  struct Named {
    const char* name;
    Side side;
    std::vector<double> micros;
    std::vector<long> peaks;
  };
  std::vector<Named> sides = {{"raw socket copy", rawCopy, {}, {}},
                              {"frame read", framesOnly, {}, {}},
                              {"frame read and decode", frameRead, {}, {}},
                              {"the same by the JSON library", frameReadByLibrary, {}, {}},
                              {"... and plan parse and index", frameAndPlan, {}, {}}};
  for (int round = 0; round < rounds; ++round) {
    for (std::size_t i = 0; i < sides.size(); ++i) {
      // Rotate who goes first, so no side always runs on a warm or a cold machine.
      Named& named = sides[(i + static_cast<std::size_t>(round)) % sides.size()];
      const Run run = runChild(named.side, frame, frames);
      if (run.microsPerFrame < 0) {
        std::fprintf(stderr, "%s lost frames\n", named.name);
        return 1;
      }
      named.micros.push_back(run.microsPerFrame);
      named.peaks.push_back(run.peakKiB);
    }
  }
  const double raw = median(sides[0].micros);
  std::printf("plan frame of %zu bytes, %d frames per run, %d rounds (medians)\n", frame.size(),
              frames, rounds);
  for (const Named& named : sides) {
    const double micros = median(named.micros);
    std::printf("  %-30s %9.1f us per frame  %6.2fx raw  peak %ld KiB\n", named.name, micros,
                micros / raw, median(named.peaks));
  }
  return 0;
}
