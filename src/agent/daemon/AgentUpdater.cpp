#include "agent/daemon/AgentUpdater.h"

#include <cmath>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/base/AtomicFile.h"
#include "core/base/FileRead.h"
#include "core/base/JsonRead.h"

namespace brindlecove {
namespace {

using std::chrono::system_clock;

constexpr std::size_t kMaxLastAttemptBytes = 64 * 1024;
// Times read from the file stay within what the clock can hold (about 292 years either way).
constexpr double kMaxSeconds = 9.0e9;

system_clock::time_point fromSeconds(double seconds) {
  const double bounded = std::clamp(seconds, -kMaxSeconds, kMaxSeconds);
  return system_clock::time_point(
      std::chrono::duration_cast<system_clock::duration>(std::chrono::duration<double>(bounded)));
}

double toSeconds(system_clock::time_point at) {
  return std::chrono::duration<double>(at.time_since_epoch()).count();
}

}  // namespace

AgentUpdater::AgentUpdater(AgentApi api,
                           std::optional<std::string> running,
                           Services services,
                           std::filesystem::path directory,
                           std::set<std::string> hosts,
                           UpdateDownload::Limits limits)
    : api_(std::move(api)),
      running_(std::move(running)),
      services_(std::move(services)),
      directory_(std::move(directory)),
      hosts_(std::move(hosts)),
      download_(directory_, services_.http, services_.tools, hosts_, limits),
      installJob_(directory_, services_.tools) {}

AgentUpdater::~AgentUpdater() {
  waitUntilIdle();
}

void AgentUpdater::start(const std::string& token) {
  std::lock_guard lock(gate_);
  if (inFlight_) {
    return;
  }
  // The last attempt has done its work and only its exit is left: join it, so that no thread
  // outlives its attempt and none still touches this object once the destructor has run.
  if (attempt_.joinable()) {
    attempt_.join();
  }
  inFlight_ = true;
  const auto now = services_.clock.now();
  attempt_ = std::thread([this, token, now] {
    maybeUpdate(token, now);
    std::lock_guard done(gate_);
    inFlight_ = false;
    idle_.notify_all();
  });
}

void AgentUpdater::waitUntilIdle() {
  std::thread ended;
  {
    std::unique_lock lock(gate_);
    idle_.wait(lock, [this] { return !inFlight_; });
    ended = std::move(attempt_);
  }
  if (ended.joinable()) {
    ended.join();
  }
}

void AgentUpdater::maybeUpdate(const std::string& token, system_clock::time_point now) {
  if (!claimCheck(now)) {
    return;
  }
  const auto team = runningTeam();
  if (!team || installJobRunning()) {
    return;
  }
  const auto answer = api_.software(token, running_);
  if (!answer) {
    return;
  }
  const UpdatePlan plan = UpdateDecision::plan(running_, *answer, hosts_);
  const OfferedUpdate* offer = plan.offer();
  if (offer == nullptr ||
      UpdateDecision::backingOff(offer->version, lastAttempt(), now, kRetryAfter)) {
    return;
  }
  const std::string& version = offer->version;
  record(version, now);
  const auto package = download_.download(*offer);
  if (!package) {
    log("update " + version + " not installed: " + package.error().message);
    return;
  }
  if (!download_.verify(*package, *team, version)) {
    log("update " + version + " refused: signature, notarization or team did not match");
    std::error_code ignored;
    std::filesystem::remove(*package, ignored);
    return;
  }
  if (auto installed = installJob_.install(*package); !installed) {
    log("update " + version + " not installed: " + installed.error().message);
    return;
  }
  log("installing update " + version);
}

bool AgentUpdater::claimCheck(system_clock::time_point now) {
  std::lock_guard lock(gate_);
  if (lastCheck_ && now - *lastCheck_ < kCheckInterval) {
    return false;
  }
  lastCheck_ = now;
  return true;
}

std::optional<UpdateAttempt> AgentUpdater::lastAttempt() const {
  const auto bytes = readRegularFile(directory_ / kLastAttemptName, kMaxLastAttemptBytes);
  if (!bytes) {
    return std::nullopt;
  }
  const auto document = json_read::parse(*bytes);
  if (!document || !document->is_object()) {
    return std::nullopt;
  }
  const auto version = document->find("version");
  const auto at = document->find("at");
  if (version == document->end() || !version->is_string() || at == document->end() ||
      !at->is_number()) {
    return std::nullopt;
  }
  const double seconds = at->get<double>();
  if (!std::isfinite(seconds)) {
    return std::nullopt;
  }
  return UpdateAttempt{version->get<std::string>(), fromSeconds(seconds)};
}

void AgentUpdater::record(const std::string& version, system_clock::time_point at) const {
  static_cast<void>(download_.prepareDirectory());
  const nlohmann::json object = {{"version", version}, {"at", toSeconds(at)}};
  std::string text;
  try {
    text = object.dump();
  } catch (const nlohmann::json::exception&) {
    return;  // a version that is not UTF-8 cannot be stored; nothing is recorded
  }
  static_cast<void>(writeFileAtomically(directory_ / kLastAttemptName, text));
}

std::optional<std::string> AgentUpdater::runningTeam() const {
  auto team = services_.signature.ownTeam();
  return team && !team->empty() ? team : std::nullopt;
}

void AgentUpdater::log(const std::string& line) const {
  services_.log(line);
}

bool AgentUpdater::installJobRunning() const {
  const auto printed = services_.tools.run(
      UpdateInstallJob::kLaunchctl, {"print", std::string("system/") + UpdateInstallJob::kLabel});
  return printed && printed->status == 0 &&
         printed->output.find("state = running") != std::string::npos;
}

}  // namespace brindlecove
