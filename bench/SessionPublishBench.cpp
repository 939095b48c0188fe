#include <benchmark/benchmark.h>
#include <stdlib.h>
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
#include "platform/linux/LinuxCodeSignature.h"

namespace brindlecove::bench {
namespace {

constexpr int kAgents = 8;
constexpr std::size_t kPlanBytes = 64 * 1024;

// Every peer passes as an ordinary user running a root-owned image, so the bench's own
// connections are served.
class TrustingIdentity final : public PeerIdentity {
 public:
  std::optional<SessionPeer> of(int) const override {
    return SessionPeer{.uid = 65534, .pid = 1, .image = "/usr/bin/env"};
  }
  std::optional<uint32_t> userOf(int) const override { return 65534; }
};

// A plan document of the family server's shape, grown by rules to about 64 KiB.
std::string planOfAbout64KiB() {
  int rules = 1;
  while (makePlanDocument(rules * 2, 10, 10).size() <= kPlanBytes) {
    rules *= 2;
  }
  int high = rules * 2;
  while (high - rules > 1) {
    const int middle = (rules + high) / 2;
    (makePlanDocument(middle, 10, 10).size() <= kPlanBytes ? rules : high) = middle;
  }
  return makePlanDocument(rules, 10, 10);
}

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
  const std::string plan = planOfAbout64KiB();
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
BENCHMARK(BM_PublishToEightAgentsDelivered)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The publish call alone: encoding once and handing the frame to the eight connections'
// writers. The writing itself happens on their threads and is timed by the bench above.
void BM_PublishCallToEightAgents(benchmark::State& state) {
  const std::string plan = planOfAbout64KiB();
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
BENCHMARK(BM_PublishCallToEightAgents)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
}  // namespace brindlecove::bench
