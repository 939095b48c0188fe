#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "PlanDocuments.h"
#include "agent/daemon/SessionServer.h"
#include "agent/desktop/SessionClient.h"
#include "core/UniqueFd.h"
#include "platform/linux/LinuxCodeSignature.h"

namespace brindlecove::bench {
namespace {

constexpr int kAgents = 8;

// Every peer passes as an ordinary user running a root-owned image, so the bench's own
// connections are served.
class TrustingIdentity final : public PeerIdentity {
 public:
  std::optional<SessionPeer> of(int) const override {
    return SessionPeer{.uid = 65534, .pid = 1, .image = "/usr/bin/env"};
  }
  std::optional<uint32_t> userOf(int) const override { return 65534; }
};

// A server on a socket in a fresh folder with eight connected agents, each reading its plan
// frames on a thread of its own and counting them.
class PublishRig {
 public:
  PublishRig() {
    std::string pattern = (std::filesystem::temp_directory_path() / "bc-bench-XXXXXX").string();
    folder_ = ::mkdtemp(pattern.data());
    server_ =
        std::make_unique<SessionServer>(folder_ / "session.sock", peers_, clock_, "/usr/bin/env");
    server_->start();
    for (int i = 0; i < kAgents; ++i) {
      auto client = std::make_unique<SessionClient>(folder_ / "session.sock",
                                                    LinuxPeerIdentity::shared(), ::geteuid());
      client->connect();
      readers_.emplace_back([this, c = client.get()] {
        c->receive([this](const SessionPlanMessage&) {
          std::lock_guard guard(lock_);
          ++received_;
          arrived_.notify_all();
        });
      });
      clients_.push_back(std::move(client));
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
  std::filesystem::path folder_;
  TrustingIdentity identity_;
  SessionPeerIdentity peers_{identity_, LinuxCodeSignature::shared()};
  SystemClock clock_;
  std::unique_ptr<SessionServer> server_;
  std::vector<std::unique_ptr<SessionClient>> clients_;
  std::vector<std::thread> readers_;
  std::mutex lock_;
  std::condition_variable arrived_;
  long received_ = 0;
};

// From the call to publish until every one of the eight agents has read and decoded the plan.
void BM_PublishToEightAgentsDelivered(benchmark::State& state) {
  const std::string plan = makePlanDocumentOfAbout(static_cast<std::size_t>(state.range(0)));
  PublishRig rig;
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
BENCHMARK(BM_PublishToEightAgentsDelivered)
    ->Arg(64 << 10)
    ->Arg(1 << 20)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

// The publish call alone: encoding once and handing the frame to the eight connections'
// writers. The writing itself happens on their threads and is timed by the bench above.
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

// The reference for the delivered figure: the same bytes written raw to eight connected
// stream sockets, each read whole by a thread of its own; nothing encoded or decoded.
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
    for (const UniqueFd& fd : writers_) {
      for (std::size_t done = 0; done < bytes.size();) {
        const ssize_t wrote = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
        if (wrote <= 0) {
          std::abort();
        }
        done += static_cast<std::size_t>(wrote);
      }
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
