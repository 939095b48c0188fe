// One full sync of the agent host against the local family server on loopback: how many
// requests it makes and how long it takes, then the process's resident memory after ten.
// Then, side by side and alternating, the sync and curl making the same requests (method,
// address, headers, body) on one connection, ROUNDS times (default 15): the medians of both
// and how many connections each opened.
// Given the address of a family server already running, it times one sync against that one,
// made on a transport of its own so that it opens its connection as curl does, and prints the
// session token too, so that bench/compare can replay the same requests with curl. The sync
// writes plan.json (a new plan); with --plan-unchanged, plan.json already holds the plan from
// an earlier sync, as in the daemon's usual sync. It also prints the time spent inside the
// transport, the requests alone.
//
// The host is built as the daemon builds it, with the same callbacks: the inventory the
// session server holds, the plan handed to PlanDelivery (a publish to one connected agent,
// the site filter's hosts file, the SafeSearch pins), the picture scan's callbacks over a
// MediaScanHost made as makeMediaScanHost makes it (so the sync asks for and reports the scan
// settings) and the pins' health. Only the files' places differ: they sit in a temporary
// folder, not in /etc and the support folder. The self-update check (which runs on a thread
// of its own after the sync) is left out. A timed sync ends when it has returned and the one
// agent has read the frame it was sent whole.
//
//   sync_bench [BASE_URL [--plan-unchanged]]

#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "TrustingIdentity.h"
#include "agent/daemon/DefaultPinResolver.h"
#include "agent/daemon/PlanDelivery.h"
#include "agent/daemon/SessionPeerIdentity.h"
#include "agent/daemon/SessionServer.h"
#include "agent/host/AgentHost.h"
#include "agent/host/MediaScanHost.h"
#include "core/base/Clock.h"
#include "core/base/UniqueFd.h"
#include "core/base/UnixSocket.h"
#include "core/session/SessionFrameReader.h"
#include "core/sites/SafeSearchPins.h"
#include "core/sites/SiteFilter.h"
#include "platform/CurlHttpTransport.h"
#include "platform/PictureLibraries.h"
#include "platform/linux/FileKeychain.h"
#include "platform/linux/LinuxCodeSignature.h"
#include "support/LocalTestServer.h"
#include "support/TempDir.h"

namespace {

using namespace brindlecove;
using nlohmann::json;

std::string residentMemory() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) {
      return line.substr(6);
    }
  }
  return "unknown";
}

json post(HttpTransport& transport, const std::string& url, const json& body) {
  auto answer = transport.send({"POST", url, {{"Content-Type", "application/json"}}, body.dump()});
  return answer ? json::parse(answer->body, nullptr, false) : json();
}

json connections(HttpTransport& transport, const std::string& base) {
  auto answer = transport.send({"GET", base + "/_control/connections"});
  return answer ? json::parse(answer->body) : json();
}

// curl's arguments for the requests of the log, one after another on one connection.
std::vector<std::string> curlArguments(const json& log, const std::string& base) {
  std::vector<std::string> args = {"/usr/bin/curl", "-sS", "-w", "%{time_total}\\n"};
  for (std::size_t i = 0; i < log.size(); ++i) {
    const json& request = log[i];
    if (i > 0) {
      args.push_back("--next");
    }
    std::string url = base + request["path"].get<std::string>();
    if (!request["query"].get<std::string>().empty()) {
      url += "?" + request["query"].get<std::string>();
    }
    args.insert(args.end(), {"-o", "/dev/null", "-X", request["method"], url});
    for (const auto& [name, value] : request["headers"].items()) {
      if (name == "Authorization" || name == "Content-Type" || name == "Accept") {
        args.insert(args.end(), {"-H", name + ": " + value.get<std::string>()});
      }
    }
    if (!request["body"].get<std::string>().empty()) {
      args.insert(args.end(), {"--data-binary", request["body"]});
    }
  }
  return args;
}

// Runs the command and gives its wall time; `output` takes its standard output.
double runMs(std::vector<std::string> args, const std::string& output = "/dev/null") {
  std::vector<char*> argv;
  for (auto& arg : args) {
    argv.push_back(arg.data());
  }
  argv.push_back(nullptr);
  const auto start = std::chrono::steady_clock::now();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = 0;
  const int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    return -1;
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
}

// The sum of the transfer times curl wrote, one a line, in milliseconds.
double transferMs(const std::string& path) {
  std::ifstream in(path);
  double total = 0;
  for (double seconds = 0; in >> seconds;) {
    total += seconds * 1000;
  }
  return total;
}

// Forwards to another transport and adds up the time spent in it: the requests alone.
class TimedTransport final : public HttpTransport {
 public:
  explicit TimedTransport(HttpTransport& inner) : inner_(inner) {}
  std::expected<HttpResponse, std::string> send(const HttpRequest& request) override {
    const auto start = std::chrono::steady_clock::now();
    auto answer = inner_.send(request);
    spent_ += std::chrono::steady_clock::now() - start;
    ++requests_;
    return answer;
  }
  double spentMs() const { return std::chrono::duration<double, std::milli>(spent_).count(); }
  std::size_t requests() const { return requests_; }

 private:
  HttpTransport& inner_;
  std::chrono::steady_clock::duration spent_{};
  std::size_t requests_ = 0;
};

// The session server with one connected agent reading each plan frame whole on a thread of
// its own.
class OneAgent {
 public:
  explicit OneAgent(const std::filesystem::path& folder)
      : server_(folder / "session.sock", peers_, clock_, "/usr/bin/env") {
    server_.start();
    const auto address = UnixSocket::address((folder / "session.sock").native());
    socket_ = UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!socket_ || !address || ::connect(socket_.get(), address->get(), address->length) != 0) {
      std::abort();
    }
    reader_ = std::thread([this] {
      SessionFrameReader reader(socket_.get(), SessionChannel::kLongestPlanFrame);
      while (reader.nextView()) {
        std::lock_guard guard(lock_);
        ++frames_;
        arrived_.notify_all();
      }
    });
    waitFor(1);  // the unarmed plan it gets on connecting
  }
  ~OneAgent() {
    server_.stop();
    reader_.join();
  }

  SessionServer& server() { return server_; }
  long frames() {
    std::lock_guard guard(lock_);
    return frames_;
  }
  void waitFor(long count) {
    std::unique_lock guard(lock_);
    arrived_.wait(guard, [&] { return frames_ >= count; });
  }

 private:
  bench::TrustingIdentity identity_;
  SessionPeerIdentity peers_{identity_, LinuxCodeSignature::shared()};
  SystemClock clock_;
  SessionServer server_;
  UniqueFd socket_;
  std::thread reader_;
  std::mutex lock_;
  std::condition_variable arrived_;
  long frames_ = 0;
};

// The daemon's picture host with its files in `dir`.
std::shared_ptr<MediaScanHost> makeMediaHost(const std::filesystem::path& dir) {
  return makeMediaScanHost(MediaScanHost::Paths{.modelDirectory = dir / "image-model",
                                                .statePath = dir / "media-scan.json",
                                                .outboxPath = dir / "pending-findings.json"},
                           std::make_shared<PictureLibraries>());
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<testing::LocalFamilyServer> local;
  const std::string base = argc > 1 ? argv[1] : local.emplace().baseUrl();
  testing::TempDir dir;
  CurlHttpTransport transport;

  const json enrollment =
      post(transport, base + "/device-enrollment/start",
           {{"display_name", "bench"}, {"platform", "macos"}, {"installation_id", "bench"}});
  post(transport, base + "/_control/claim", {{"claim_token", enrollment["claim_token"]}});
  json blocked = json::array();
  for (int i = 0; i < 200; ++i) {
    blocked.push_back("site" + std::to_string(i) + ".example");
  }
  post(transport, base + "/_control/plan",
       {{"plan", {{"default_app_action", "allow"}, {"web", {{"blocked_domains", blocked}}}}}});

  FileKeychain keychain(dir / "System.keychain");
  TokenStore tokens(keychain, dir / "session");
  if (!tokens.save(enrollment["session_token"].get<std::string>())) {
    std::cerr << "could not store the credential\n";
    return 1;
  }
  DiagnosticMarker diagnostics(dir / "diagnostic.signal", dir / "diagnostic.pending",
                               DiagnosticFrameSource(dir / "reports"));
  SystemClock clock;
  {
    std::ofstream hosts(dir / "hosts");
    hosts << "127.0.0.1\tlocalhost\n::1\tlocalhost\n";
  }
  SiteFilter filter(dir / "hosts");
  SafeSearchPins pins(dir / "safe-search-pins.json", defaultPinResolver());
  OneAgent agent(dir.path());
  std::atomic<bool> published = false;
  PlanDelivery delivery(
      [&](std::string_view plan, bool armed) {
        agent.server().publish(armed ? std::optional(plan) : std::nullopt, armed);
        published = true;
      },
      filter, pins, [](std::string_view) {}, [](std::string_view) {});
  const std::shared_ptr<MediaScanHost> media = makeMediaHost(dir.path());
  const auto makeHost = [&](HttpTransport& through) {
    AgentHostCallbacks callbacks;
    callbacks.inventory = [&agent] { return agent.server().reportedApps(); };
    callbacks.onPlan = [&delivery](std::string_view plan, const nlohmann::json& parsed,
                                   bool armed) { delivery.deliverPlan(plan, parsed, armed); };
    callbacks.media = media->scanning();
    callbacks.safeSearchHealth = [&delivery] { return delivery.pinsHealth(); };
    return std::make_unique<AgentHost>(
        AgentApi(base, through), TokenStore(keychain, dir / "session"),
        PolicyCache(dir / "plan.json"), diagnostics, clock, AgentVersions{"1.0.0.1", "Linux 6.1.0"},
        std::move(callbacks));
  };
  // One sync, until the agent has read what it was sent.
  const auto syncOnce = [&](AgentHost& host) {
    const long before = agent.frames();
    published = false;
    const bool complete = host.sync();
    if (published) {
      agent.waitFor(before + 1);
    }
    return complete;
  };
  const bool planUnchanged = argc > 2 && std::string_view(argv[2]) == "--plan-unchanged";
  if (planUnchanged && !syncOnce(*makeHost(transport))) {
    std::cerr << "the first sync failed\n";
    return 1;
  }
  // The timed sync's own transport: it opens its connection, as the daemon's sync does once
  // the server has closed the one of the sync before, and as curl does.
  CurlHttpTransport syncTransport;
  TimedTransport timed(syncTransport);
  const std::unique_ptr<AgentHost> host = makeHost(timed);

  // Counted here rather than from the server's log, which grows with every run of a
  // comparison and would swell this process's peak memory.
  const int connectionsBefore = connections(transport, base)["accepted"];
  const auto start = std::chrono::steady_clock::now();
  const bool complete = syncOnce(*host);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  const std::size_t requests = timed.requests();
  const int opened = connections(transport, base)["accepted"].get<int>() - connectionsBefore;
  std::printf(
      "one sync: %s, %zu requests, %d connection(s) opened, %.3f ms wall time, %.3f ms in "
      "requests\n",
      complete ? "complete" : "INCOMPLETE", requests, opened,
      std::chrono::duration<double, std::milli>(elapsed).count(), timed.spentMs());

  if (argc > 1) {
    std::printf("token %s\n", enrollment["session_token"].get<std::string>().c_str());
    return complete ? 0 : 1;
  }
  for (int i = 1; i < 10; ++i) {
    syncOnce(*host);
  }
  std::printf("resident memory after 10 syncs: %s\n", residentMemory().c_str());

  // The requests of one sync, to give curl the same ones.
  auto logged = transport.send({"GET", base + "/_control/requests"});
  const std::size_t loggedBefore = json::parse(logged->body).size();
  const int syncConnectionsBefore = connections(transport, base)["accepted"];
  syncOnce(*host);
  const int syncConnections =
      connections(transport, base)["accepted"].get<int>() - syncConnectionsBefore;
  logged = transport.send({"GET", base + "/_control/requests"});
  const json all = json::parse(logged->body);
  const json log(all.begin() + static_cast<std::ptrdiff_t>(loggedBefore), all.end());
  const std::vector<std::string> curl = curlArguments(log, base);
  const int curlConnectionsBefore = connections(transport, base)["accepted"];
  runMs(curl);
  const int curlConnections =
      connections(transport, base)["accepted"].get<int>() - curlConnectionsBefore;

  const char* roundsText = std::getenv("ROUNDS");
  const int rounds = roundsText != nullptr ? std::max(1, std::atoi(roundsText)) : 15;
  std::vector<double> syncMs;
  std::vector<double> curlMs;
  std::vector<double> curlTransferMs;
  const std::string curlOutput = (dir / "curl-times").string();
  for (int i = 0; i < rounds; ++i) {
    const auto begin = std::chrono::steady_clock::now();
    syncOnce(*host);
    syncMs.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begin)
            .count());
    curlMs.push_back(runMs(curl, curlOutput));
    curlTransferMs.push_back(transferMs(curlOutput));
  }
  std::printf(
      "side by side, %d rounds, %zu requests each:\n"
      "  sync (in process, connection kept from the round before): median %.2f ms, %d "
      "connection(s)\n"
      "  curl, same requests, one conn : median %.2f ms (whole process), %d connection(s)\n"
      "  curl's own transfer times     : median %.2f ms (sum of its time_total)\n"
      "  ratio sync / curl process     : %.2f\n"
      "  ratio sync / curl transfers   : %.2f\n",
      rounds, log.size(), median(syncMs), syncConnections, median(curlMs), curlConnections,
      median(curlTransferMs), median(syncMs) / median(curlMs),
      median(syncMs) / median(curlTransferMs));
  return complete ? 0 : 1;
}
