#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "PlanDocuments.h"
#include "TrustingIdentity.h"
#include "agent/daemon/SessionServer.h"
#include "agent/desktop/SessionClient.h"
#include "core/base/UniqueFd.h"
#include "core/base/UnixSocket.h"
#include "core/session/SessionFrameReader.h"
#include "platform/linux/LinuxCodeSignature.h"

namespace brindlecove::bench {
namespace {

constexpr int kAgents = 8;

// How the eight agents of a rig take their plan frames in.
enum class Agents {
  // The per-user agent's client: each frame read and decoded into its plan.
  decoding,
  // The frame reader alone on a plain connection: each frame read whole, not decoded.
  readingOnly,
};

// A server on a socket in a fresh folder with eight connected agents, each reading its plan
// frames on a thread of its own and counting them.
class PublishRig {
 public:
  explicit PublishRig(Agents agents = Agents::decoding) {
    std::string pattern = (std::filesystem::temp_directory_path() / "bc-bench-XXXXXX").string();
    folder_ = ::mkdtemp(pattern.data());
    server_ =
        std::make_unique<SessionServer>(folder_ / "session.sock", peers_, clock_, "/usr/bin/env");
    server_->start();
    for (int i = 0; i < kAgents; ++i) {
      if (agents == Agents::decoding) {
        addClient();
      } else {
        addFrameReader();
      }
    }
    waitFor(kAgents);  // the unarmed plan each gets on connecting
  }
  ~PublishRig() {
    server_->stop();
    for (auto& reader : readers_) {
      reader.join();
    }
    std::filesystem::remove_all(folder_);
  }

  SessionServer& server() { return *server_; }

  void waitFor(long count) {
    std::unique_lock guard(lock_);
    arrived_.wait(guard, [&] { return received_ >= count; });
  }
  long received() {
    std::lock_guard guard(lock_);
    return received_;
  }

 private:
  void addClient() {
    auto client = std::make_unique<SessionClient>(folder_ / "session.sock",
                                                  LinuxPeerIdentity::shared(), ::geteuid());
    if (!client->connect()) {
      std::abort();
    }
    readers_.emplace_back(
        [this, c = client.get()] { c->receive([this](const SessionPlanMessage&) { arrived(); }); });
    clients_.push_back(std::move(client));
  }

  void addFrameReader() {
    const auto address = UnixSocket::address((folder_ / "session.sock").native());
    UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!socket || !address || ::connect(socket.get(), address->get(), address->length) != 0) {
      std::abort();
    }
    readers_.emplace_back([this, fd = socket.get()] {
      SessionFrameReader reader(fd, SessionChannel::kLongestPlanFrame);
      while (reader.nextView()) {
        arrived();
      }
    });
    sockets_.push_back(std::move(socket));
  }

  void arrived() {
    std::lock_guard guard(lock_);
    ++received_;
    arrived_.notify_all();
  }

  std::filesystem::path folder_;
  TrustingIdentity identity_;
  SessionPeerIdentity peers_{identity_, LinuxCodeSignature::shared()};
  SystemClock clock_;
  std::unique_ptr<SessionServer> server_;
  std::vector<std::unique_ptr<SessionClient>> clients_;
  // Closed only after the readers are joined: the server's stop ends their streams.
  std::vector<UniqueFd> sockets_;
  std::vector<std::thread> readers_;
  std::mutex lock_;
  std::condition_variable arrived_;
  long received_ = 0;
};

// From the call to publish until every one of the eight agents has done its part with it.
void publishToEightAgents(benchmark::State& state, PublishRig& rig) {
  const std::string plan = makePlanDocumentOfAbout(static_cast<std::size_t>(state.range(0)));
  long expected = rig.received();
  for (auto _ : state) {
    rig.server().publish(plan, true);
    expected += kAgents;
    rig.waitFor(expected);
  }
  state.SetBytesProcessed(state.iterations() * kAgents * static_cast<int64_t>(plan.size()));
  state.counters["plan_bytes"] = static_cast<double>(plan.size());
  state.counters["agents"] = kAgents;
}

// Until every agent has read and decoded the plan.
void BM_PublishToEightAgentsDelivered(benchmark::State& state) {
  PublishRig rig;
  publishToEightAgents(state, rig);
}
BENCHMARK(BM_PublishToEightAgentsDelivered)
    ->Arg(64 << 10)
    ->Arg(1 << 20)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

// Until every agent has read the whole frame, without decoding it: the transport alone, for
// comparison with the raw write below, which decodes nothing either.
void BM_PublishToEightAgentsRead(benchmark::State& state) {
  PublishRig rig(Agents::readingOnly);
  publishToEightAgents(state, rig);
}
BENCHMARK(BM_PublishToEightAgentsRead)
    ->Arg(64 << 10)
    ->Arg(1 << 20)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

// What one agent does with a frame once read: the decoding the delivered figure includes.
// Its reference is the least any decoder does, a copy of the plan's bytes.
void BM_DecodePlanFrame(benchmark::State& state) {
  const std::string plan = makePlanDocumentOfAbout(static_cast<std::size_t>(state.range(0)));
  const std::string frame = encodedPlanFrame(plan, true);
  for (auto _ : state) {
    auto message = SessionPlanMessage::decode(frame);
    benchmark::DoNotOptimize(message);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(frame.size()));
  state.counters["frame_bytes"] = static_cast<double>(frame.size());
}
BENCHMARK(BM_DecodePlanFrame)->Arg(64 << 10)->Arg(1 << 20)->Unit(benchmark::kMicrosecond);

void BM_CopyPlan(benchmark::State& state) {
  const std::string plan = makePlanDocumentOfAbout(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    std::string copy = plan;
    benchmark::DoNotOptimize(copy);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(plan.size()));
}
BENCHMARK(BM_CopyPlan)->Arg(64 << 10)->Arg(1 << 20)->Unit(benchmark::kMicrosecond);

// The publish call alone: encoding once and offering the frame to the eight connections,
// each writing at once what its socket takes without waiting; the rest goes out on their
// writers' threads and is timed by the benches above.
void BM_PublishCallToEightAgents(benchmark::State& state) {
  const std::string plan = makePlanDocumentOfAbout(static_cast<std::size_t>(state.range(0)));
  PublishRig rig;
  long expected = rig.received();
  for (auto _ : state) {
    rig.server().publish(plan, true);
    state.PauseTiming();
    expected += kAgents;
    rig.waitFor(expected);
    state.ResumeTiming();
  }
  state.counters["plan_bytes"] = static_cast<double>(plan.size());
}
BENCHMARK(BM_PublishCallToEightAgents)
    ->Arg(64 << 10)
    ->Arg(1 << 20)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

// The reference for the delivered figure: the plan's bytes written raw to eight connected
// stream sockets, each read whole by a thread of its own; nothing encoded or decoded. The
// writer waits on no one socket while others could take bytes (all eight are written as
// they have room, as the server's eight writers do), so a plan larger than a socket's buffer
// does not queue the readers one behind another.
class RawSocketRig {
 public:
  explicit RawSocketRig(std::size_t bytes) : bytes_(bytes) {
    for (int i = 0; i < kAgents; ++i) {
      int pair[2];
      if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
        std::abort();
      }
      writers_.emplace_back(pair[0]);
      readerFds_.emplace_back(pair[1]);
      ::fcntl(pair[0], F_SETFL, ::fcntl(pair[0], F_GETFL) | O_NONBLOCK);
      readers_.emplace_back([this, fd = pair[1]] { drain(fd); });
    }
  }
  ~RawSocketRig() {
    writers_.clear();  // the readers see the end of their streams
    for (auto& reader : readers_) {
      reader.join();
    }
  }

  void writeAll(const std::string& bytes) {
    std::vector<std::size_t> done(writers_.size(), 0);
    std::vector<pollfd> waiting;
    for (;;) {
      waiting.clear();
      for (std::size_t i = 0; i < writers_.size(); ++i) {
        while (done[i] < bytes.size()) {
          const ssize_t wrote =
              ::write(writers_[i].get(), bytes.data() + done[i], bytes.size() - done[i]);
          if (wrote < 0 && errno == EAGAIN) {
            waiting.push_back({.fd = writers_[i].get(), .events = POLLOUT, .revents = 0});
            break;
          }
          if (wrote <= 0) {
            std::abort();
          }
          done[i] += static_cast<std::size_t>(wrote);
        }
      }
      if (waiting.empty()) {
        return;
      }
      ::poll(waiting.data(), waiting.size(), -1);
    }
  }
  void waitFor(long count) {
    std::unique_lock guard(lock_);
    arrived_.wait(guard, [&] { return received_ >= count; });
  }

 private:
  void drain(int fd) {
    std::vector<char> buffer(bytes_);
    std::size_t got = 0;
    for (;;) {
      const ssize_t read = ::read(fd, buffer.data() + got, bytes_ - got);
      if (read <= 0) {
        return;
      }
      got += static_cast<std::size_t>(read);
      if (got == bytes_) {
        got = 0;
        std::lock_guard guard(lock_);
        ++received_;
        arrived_.notify_all();
      }
    }
  }

  std::size_t bytes_;
  std::vector<UniqueFd> writers_;
  std::vector<UniqueFd> readerFds_;
  std::vector<std::thread> readers_;
  std::mutex lock_;
  std::condition_variable arrived_;
  long received_ = 0;
};

void BM_RawSocketWriteToEightReaders(benchmark::State& state) {
  const std::string plan = makePlanDocumentOfAbout(static_cast<std::size_t>(state.range(0)));
  RawSocketRig rig(plan.size());
  long expected = 0;
  for (auto _ : state) {
    rig.writeAll(plan);
    expected += kAgents;
    rig.waitFor(expected);
  }
  state.SetBytesProcessed(state.iterations() * kAgents * static_cast<int64_t>(plan.size()));
  state.counters["plan_bytes"] = static_cast<double>(plan.size());
}
BENCHMARK(BM_RawSocketWriteToEightReaders)
    ->Arg(64 << 10)
    ->Arg(1 << 20)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

}  // namespace
}  // namespace brindlecove::bench
