/*
 * Runs AgentUpdater through whole update attempts against fakes for the server's API, the streamed
 * download, the command-line tools, the code signature and the clock. The fixture arranges a case
 * where each step succeeds, running 1.2 with 1.3 on offer, and a test then changes what it is
 * about. Results are read from the log lines, the requests the fakes recorded and the files left
 * in the updates folder. maybeUpdate does an attempt on the calling thread, while start does it on
 * another, so what both sides touch is guarded by a mutex and tests call waitUntilIdle before
 * reading the outcome.
 */
#include "agent/daemon/AgentUpdater.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/base/Sha256.h"
#include "support/FakeClock.h"
#include "support/FakeHttpTransport.h"
#include "support/FakePeerIdentity.h"
#include "support/ScriptedToolRunner.h"
#include "support/TempDir.h"
#include "support/UpdateFixtures.h"

namespace brindlecove {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using testing::FakeClock;
using testing::FakeCodeSignature;
using testing::FakeTransport;
using testing::ScriptedToolRunner;
using testing::TempDir;

constexpr char kHost[] = "updates.example.test";
constexpr char kLaunchctl[] = "/bin/launchctl";
// The same bytes are streamed, summed for the offer and compared with the file on disk, so
// changing the streamer's body alone is enough to break the checksum.
const std::string kPackage = testing::packageBytes(70'000);

// Serves the package from memory; can hold a download until the test lets it go on.
class FakeStreamer final : public HttpStreamer {
 public:
  // The start is recorded before the wait, so a held download is already visible to waitForStart
  // and urls. The lock is dropped before the receiver is called, so a slow receiver does not block
  // the test's own calls.
  std::expected<void, std::string> stream(const HttpStreamRequest& request,
                                          HttpStreamReceiver& receiver) override {
    {
      std::unique_lock lock(gate_);
      urls_.push_back(request.url);
      ++started_;
      changed_.notify_all();
      changed_.wait(lock, [this] { return !held_; });
    }
    // A receiver that declines the head gets no body, yet the stream itself counts as a success;
    // why it declined is for the receiver's side to report.
    if (!receiver.head({200, body.size(), request.url})) {
      return {};
    }
    receiver.body(body);
    return {};
  }

  // Takes effect only on downloads that have not passed the wait yet, so call it before the
  // attempt starts.
  void hold() {
    std::lock_guard lock(gate_);
    held_ = true;
  }
  void release() {
    std::lock_guard lock(gate_);
    held_ = false;
    changed_.notify_all();
  }
  // Has no time-out, and started_ is never set back, so it is of use only for a streamer's first
  // download.
  void waitForStart() {
    std::unique_lock lock(gate_);
    changed_.wait(lock, [this] { return started_ > 0; });
  }
  std::vector<std::string> urls() const {
    std::lock_guard lock(gate_);
    return urls_;
  }

  // Not guarded by gate_, so change it only while no download runs. The size announced in the head
  // is taken from it, so an empty body is announced as 0 bytes.
  std::string body = kPackage;

 private:
  mutable std::mutex gate_;
  std::condition_variable changed_;
  bool held_ = false;
  int started_ = 0;
  std::vector<std::string> urls_;
};

// The host in the URL is the one in the set given to each updater here, and the default sum is
// that of kPackage, so an offer without arguments can be installed.
json offerAnswer(const std::string& version = "1.3",
                 const std::string& sum = Sha256::hexOf(kPackage)) {
  return {{"status", "update_available"},
          {"latest_version", version},
          {"download_url", std::string("https://") + kHost + "/Brindlecove.pkg"},
          {"download_sha256", sum}};
}

// Public, so the tables of cases can arrange each case on the fixture.
class AgentUpdaterTest : public ::testing::Test {
 public:
  // Also called again by the loops over cases to put the default scripts back. It leaves the
  // recorded requests, the log lines, the streamer and the updates folder alone, so those loops
  // reset what they need themselves.
  void SetUp() override {
    testing::scriptPackageTools(tools_, testing::kTeam, "1.3");
    tools_.script(kLaunchctl, [](const std::vector<std::string>& arguments) {
      // "print" finds no job: launchctl's status 113 for an unknown service.
      return std::optional<ToolResult>(ToolResult{arguments.at(0) == "print" ? 113 : 0, ""});
    });
    offer(offerAnswer());
  }

  // Leaves exactly one answer in the transport, whatever was there before.
  void offer(const json& answer) {
    transport_.answers.clear();
    transport_.answers.push_back(HttpResponse{200, answer.dump()});
  }

  // With no arguments this gives an updater that will install the default offer. A team of nullopt
  // stands for an unsigned program, and a running version of nullopt for one that is not known.
  std::unique_ptr<AgentUpdater> updater(std::optional<std::string> running = "1.2",
                                        std::optional<std::string> team = testing::kTeam) {
    signature_ = std::make_unique<FakeCodeSignature>(std::nullopt, std::move(team));
    return std::make_unique<AgentUpdater>(
        AgentApi("https://api.example.test", transport_), std::move(running),
        AgentUpdater::Services{streamer_, tools_, *signature_, clock_,
                               [this](std::string_view line) {
                                 // An attempt begun with start logs from its own thread while the
                                 // test may be reading.
                                 std::lock_guard lock(linesGate_);
                                 lines_.emplace_back(line);
                               }},
        updates_, std::set<std::string>{kHost});
  }

  std::vector<std::string> lines() {
    std::lock_guard lock(linesGate_);
    return lines_;
  }

  // Matches on the path alone, so requests with and without the version query both count.
  std::size_t softwareRequests() const {
    return static_cast<std::size_t>(std::count_if(
        transport_.requests.begin(), transport_.requests.end(), [](const HttpRequest& request) {
          return request.url.find("/device-session/software") != std::string::npos;
        }));
  }

  // Creates the folder first, as it does not exist before something is stored in it.
  void writeLastAttempt(const json& value) {
    fs::create_directories(updates_);
    testing::writeFile(updates_ / "last-attempt.json", value.dump());
  }

  // Fractional seconds since the epoch, the form in which the "at" field of last-attempt.json is
  // kept.
  double nowSeconds() const {
    return std::chrono::duration<double>(clock_.now().time_since_epoch()).count();
  }

  TempDir folder_;
  // Built from folder_, which therefore has to be declared first. The loops over cases point it at
  // a folder of their own.
  fs::path updates_ = folder_ / "updates";
  FakeTransport transport_;
  FakeStreamer streamer_;
  ScriptedToolRunner tools_;
  std::unique_ptr<FakeCodeSignature> signature_;
  FakeClock clock_;
  std::mutex linesGate_;
  std::vector<std::string> lines_;
};

TEST_F(AgentUpdaterTest, InstallsAVerifiedNewerPackage) {
  auto updater = this->updater();
  updater->maybeUpdate("token-1", clock_.now());

  EXPECT_EQ(lines(), std::vector<std::string>{"installing update 1.3"});
  // The package itself goes through the streamer, so the transport sees the software request
  // alone.
  ASSERT_EQ(transport_.requests.size(), 1u);
  EXPECT_EQ(transport_.requests[0].url,
            "https://api.example.test/device-session/software?version=1.2");
  EXPECT_EQ(transport_.header(0, "Authorization"), "Bearer token-1");
  const fs::path package = updates_ / "Brindlecove-1.3.pkg";
  EXPECT_EQ(testing::readFile(package), kPackage);
  // The last call is the one that matters: earlier ones may be queries such as "print", and the
  // job must be handed to launchd after everything else is in place.
  EXPECT_EQ(tools_.callsTo(kLaunchctl).back(),
            (std::vector<std::string>{"bootstrap", "system",
                                      (updates_ / "io.brindlecove.update.plist").string()}));
  const auto last = updater->lastAttempt();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->first, "1.3");
  EXPECT_EQ(last->second, clock_.now());
}

TEST_F(AgentUpdaterTest, EndsSilentlyWhereNothingIsToBeDone) {
  struct Case {
    std::string name;
    std::function<void(AgentUpdaterTest&)> arrange;
    std::optional<std::string> running = "1.2";
    std::optional<std::string> team = testing::kTeam;
    // 0 where the attempt ends before the server is asked, 1 where it ends on the answer or on
    // something checked after it.
    std::size_t requests = 1;
  };
  // "1.2.0" against a running "1.2" counts as the same version, so a missing last part is no newer
  // release. With the running version unknown the server is still asked, but nothing is installed,
  // since there is nothing to compare the offer with.
  const std::vector<Case> cases = {
      {"unsigned program", [](AgentUpdaterTest&) {}, "1.2", std::nullopt, 0},
      {"team is empty", [](AgentUpdaterTest&) {}, "1.2", "", 0},
      {"install job still running",
       [](AgentUpdaterTest& t) {
         // Exit status 0 with a running state replaces the default 113, so the updater sees a job
         // that has not finished and stops before any request.
         t.tools_.answer(kLaunchctl, 0, "system/io.brindlecove.update = {\n\tstate = running\n}");
       },
       "1.2", testing::kTeam, 0},
      {"software request fails",
       [](AgentUpdaterTest& t) {
         t.transport_.answers = {std::unexpected(std::string("connection refused"))};
       }},
      {"server error",
       [](AgentUpdaterTest& t) {
         t.transport_.answers = {HttpResponse{500, "oops"}};
       }},
      {"stay",
       [](AgentUpdaterTest& t) {
         t.offer({{"status", "up_to_date"}});
       }},
      {"not newer", [](AgentUpdaterTest& t) { t.offer(offerAnswer("1.2.0")); }},
      {"running version unknown", [](AgentUpdaterTest&) {}, std::nullopt},
      {"same version tried 23 hours ago",
       [](AgentUpdaterTest& t) {
         // 23 hours are 82,800 s, short of the 86,400 s of a day, so the same version is still
         // held back.
         t.writeLastAttempt({{"version", "1.3"}, {"at", t.nowSeconds() - 23 * 3600}});
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder for each case keeps one case's last-attempt.json from holding back the next.
    TempDir folder;
    updates_ = folder / "updates";
    transport_.requests.clear();
    SetUp();
    // Has to follow SetUp, which would otherwise overwrite the case's own scripts and answer.
    c.arrange(*this);
    auto updater = this->updater(c.running, c.team);
    updater->maybeUpdate("token", clock_.now());
    EXPECT_TRUE(lines().empty());
    EXPECT_EQ(softwareRequests(), c.requests);
    EXPECT_TRUE(streamer_.urls().empty());
    // That case writes the file itself. In the others its absence shows that an attempt which
    // never came to a download is not recorded, and so does not delay a later one.
    if (c.name != "same version tried 23 hours ago") {
      EXPECT_FALSE(fs::exists(updates_ / "last-attempt.json"));
    }
  }
}

TEST_F(AgentUpdaterTest, ARunningVersionThatIsUnknownIsNotSent) {
  // The whole query is left off, rather than sent with an empty version.
  updater(std::nullopt)->maybeUpdate("token", clock_.now());
  ASSERT_EQ(transport_.requests.size(), 1u);
  EXPECT_EQ(transport_.requests[0].url, "https://api.example.test/device-session/software");
}

TEST_F(AgentUpdaterTest, ChecksAtMostOnceEverySixHours) {
  auto updater = this->updater();
  // The six hours run from the last check that was granted, and a refused claim does not move that
  // mark: the claim at 6 h succeeds although one was refused a second earlier. The limit itself is
  // included.
  EXPECT_TRUE(updater->claimCheck(clock_.now()));
  EXPECT_FALSE(updater->claimCheck(clock_.now() + 300s));
  EXPECT_FALSE(updater->claimCheck(clock_.now() + 6h - 1s));
  EXPECT_TRUE(updater->claimCheck(clock_.now() + 6h));

  // A check that ends early still counts.
  auto fresh = this->updater("1.2", std::nullopt);
  fresh->maybeUpdate("token", clock_.now());
  signature_ = std::make_unique<FakeCodeSignature>(std::nullopt, testing::kTeam);
  fresh->maybeUpdate("token", clock_.now() + 300s);
  EXPECT_EQ(softwareRequests(), 0u);
}

TEST_F(AgentUpdaterTest, RetriesTheSameVersionOnlyAfterADay) {
  // 25 hours is past the day, so the recorded attempt no longer holds 1.3 back.
  writeLastAttempt({{"version", "1.3"}, {"at", nowSeconds() - 25 * 3600}});
  updater()->maybeUpdate("token", clock_.now());
  EXPECT_EQ(lines(), std::vector<std::string>{"installing update 1.3"});

  lines_.clear();
  // Overwrites the record the first attempt has just left for 1.3. An attempt a minute ago at
  // another version does not delay this one. The new updater below has claimed no check yet, so
  // the six-hour limit does not stop it either.
  writeLastAttempt({{"version", "1.2.5"}, {"at", nowSeconds() - 60}});
  offer(offerAnswer());
  updater()->maybeUpdate("token", clock_.now());
  EXPECT_EQ(lines(), std::vector<std::string>{"installing update 1.3"});
}

TEST_F(AgentUpdaterTest, ReadsTheLastAttemptOnlyWhenWellFormed) {
  auto updater = this->updater();
  // No file yet, nor a folder: that reads as no last attempt, not as an error.
  EXPECT_FALSE(updater->lastAttempt());
  struct Case {
    std::string file;
    std::optional<double> at;  // none: no last attempt
  };
  // The version must be a string and the time a number; a number in quotes or a boolean makes the
  // whole record void, while unknown keys are ignored. A time of 1e300 is brought down to 9.0e9 s,
  // which even in nanoseconds, 9.0e18, fits a signed 64-bit count of at most about 9.22e18.
  const std::vector<Case> cases = {
      {R"({"version": "1.3", "at": 1800000000})", 1'800'000'000.0},
      {R"({"version": "1.3", "at": 1800000000.5, "other": 1})", 1'800'000'000.5},
      {R"({"version": "1.3", "at": "1800000000"})", std::nullopt},
      {R"({"version": "1.3", "at": true})", std::nullopt},
      {R"({"version": 13, "at": 1800000000})", std::nullopt},
      {R"({"at": 1800000000})", std::nullopt},
      {R"(["1.3", 1800000000])", std::nullopt},
      {R"({"version": "1.3", "at": 1e300})", 9.0e9},
      {"not json", std::nullopt},
  };
  fs::create_directories(updates_);
  for (const auto& c : cases) {
    testing::writeFile(updates_ / "last-attempt.json", c.file);
    // One updater serves all the cases, so the file has to be read afresh at each call.
    const auto last = updater->lastAttempt();
    ASSERT_EQ(last.has_value(), c.at.has_value()) << c.file;
    if (last) {
      EXPECT_EQ(last->first, "1.3");
      // Going from a double to the clock's ticks and back may lose a fraction, so the times are
      // compared to within a millisecond.
      EXPECT_NEAR(std::chrono::duration<double>(last->second.time_since_epoch()).count(), *c.at,
                  1e-3)
          << c.file;
    }
  }
}

TEST_F(AgentUpdaterTest, RecordsTheAttemptBeforeTheDownload) {
  // These 14 bytes pass the size check and fail on the sum. The record must exist all the same, so
  // that a download which keeps failing is not repeated at each check.
  streamer_.body = "something else";
  updater()->maybeUpdate("token", clock_.now());
  EXPECT_EQ(lines(), std::vector<std::string>{"update 1.3 not installed: checksum mismatch"});
  const json recorded = json::parse(testing::readFile(updates_ / "last-attempt.json"));
  EXPECT_EQ(recorded["version"], "1.3");
  EXPECT_TRUE(recorded["at"].is_number_float());
  EXPECT_DOUBLE_EQ(recorded["at"].get<double>(), nowSeconds());
}

TEST_F(AgentUpdaterTest, LogsEachEndOfAnAttemptThatGotAPackage) {
  struct Case {
    std::string name;
    std::function<void(AgentUpdaterTest&)> arrange;
    std::string line;
    // Whether the package is still in the updates folder afterwards. The refused cases expect it
    // gone; a refusal by launchd leaves it there.
    bool packageKept;
  };
  // A verification tool that cannot be run is treated like one that said no, so a missing spctl
  // gives the same refusal as a wrong signer.
  const std::vector<Case> cases = {
      {"download fails", [](AgentUpdaterTest& t) { t.streamer_.body.clear(); },
       "update 1.3 not installed: unexpected size 0", true},
      {"another signer",
       [](AgentUpdaterTest& t) { testing::scriptPackageTools(t.tools_, "ZZ99ZZ99ZZ", "1.3"); },
       "update 1.3 refused: signature, notarization or team did not match", false},
      {"package declares another version",
       [](AgentUpdaterTest& t) { testing::scriptPackageTools(t.tools_, testing::kTeam, "1.4"); },
       "update 1.3 refused: signature, notarization or team did not match", false},
      {"spctl missing", [](AgentUpdaterTest& t) { t.tools_.remove("/usr/sbin/spctl"); },
       "update 1.3 refused: signature, notarization or team did not match", false},
      {"launchd refuses",
       [](AgentUpdaterTest& t) {
         // "print" still finds no job and the commands other than "bootstrap" succeed, so the
         // attempt passes verification and fails at its last step.
         t.tools_.script(kLaunchctl, [](const std::vector<std::string>& arguments) {
           return std::optional<ToolResult>(ToolResult{arguments.at(0) == "print"       ? 113
                                                       : arguments.at(0) == "bootstrap" ? 5
                                                                                        : 0,
                                                       ""});
         });
       },
       "update 1.3 not installed: launchd did not accept the install job", true},
      {"installed", [](AgentUpdaterTest&) {}, "installing update 1.3", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir folder;
    updates_ = folder / "updates";
    lines_.clear();
    // The first case empties the body and SetUp does not restore it, so without this line the
    // later cases would fail on their size.
    streamer_.body = kPackage;
    SetUp();
    c.arrange(*this);
    // A new updater for each case has no check claimed, so the clock can stand still throughout
    // the loop.
    updater()->maybeUpdate("token", clock_.now());
    EXPECT_EQ(lines(), std::vector<std::string>{c.line});
    EXPECT_EQ(fs::exists(updates_ / "Brindlecove-1.3.pkg"), c.packageKept);
  }
}

TEST_F(AgentUpdaterTest, RefusedPackageWaitsADayBeforeItsNextAttempt) {
  testing::scriptPackageTools(tools_, "ZZ99ZZ99ZZ", "1.3");
  auto updater = this->updater();
  updater->maybeUpdate("token", clock_.now());
  ASSERT_EQ(lines().size(), 1u);
  offer(offerAnswer());
  // 7 hours is past the six-hour limit on checks but within the day for one version. So the server
  // is asked a second time, and the offer of 1.3 is then passed over without a download or a log
  // line.
  updater->maybeUpdate("token", clock_.now() + 7h);
  EXPECT_EQ(softwareRequests(), 2u);
  EXPECT_EQ(lines().size(), 1u);
  EXPECT_EQ(streamer_.urls().size(), 1u);
}

TEST_F(AgentUpdaterTest, StartDoesNothingWhileAnAttemptIsUnderWay) {
  auto updater = this->updater();
  // Set before start, so that the attempt is sure to stop inside its download.
  streamer_.hold();
  updater->start("token");
  // From here the first attempt is known to be under way; without the wait the clock could move
  // before that attempt has read it.
  streamer_.waitForStart();
  // Otherwise the second start could be stopped by the six-hour limit alone, and the test would
  // show nothing about overlapping attempts.
  clock_.advance(7h);  // a check would be due again
  updater->start("token");
  // Has to come before waitUntilIdle, which would otherwise wait for a download that never goes
  // on.
  streamer_.release();
  updater->waitUntilIdle();
  EXPECT_EQ(softwareRequests(), 1u);
  EXPECT_EQ(streamer_.urls().size(), 1u);
  EXPECT_EQ(lines(), std::vector<std::string>{"installing update 1.3"});

  // Once the attempt has ended a later start runs again (and finds the version backing off).
  offer(offerAnswer());
  updater->start("token");
  updater->waitUntilIdle();
  EXPECT_EQ(softwareRequests(), 2u);
  EXPECT_EQ(streamer_.urls().size(), 1u);
}

// Counts the threads that asked for the team and have since ended: a thread's own objects
// are destroyed as it exits, before anyone joining it goes on.
class ExitCountingSignature final : public CodeSignature {
 public:
  std::optional<bool> peerMeetsOwnRequirement(const SessionPeer&) const override {
    return std::nullopt;
  }
  std::optional<std::string> ownTeam() const override {
    // Built at a thread's first call here, so a thread that asks twice is counted once and one
    // that never asks is not counted.
    thread_local ExitMark mark;
    mark.ended = &ended;
    return testing::kTeam;
  }

  // Mutable because ownTeam is const yet hands out its address, and atomic because the ending
  // threads add to it while the test reads.
  mutable std::atomic<int> ended = 0;

 private:
  struct ExitMark {
    std::atomic<int>* ended = nullptr;
    ~ExitMark() {
      // Lingers, so that a waiter that does not join the thread goes on before it ends.
      std::this_thread::sleep_for(20ms);
      if (ended != nullptr) {
        ++*ended;
      }
    }
  };
};

TEST_F(AgentUpdaterTest, EachAttemptHasEndedItsThreadOnceIdle) {
  // Declared before the updater so that it outlives it: an ending thread still writes to the
  // counter.
  ExitCountingSignature signature;
  AgentUpdater updater(
      AgentApi("https://api.example.test", transport_), "1.2",
      AgentUpdater::Services{streamer_, tools_, signature, clock_, [](std::string_view) {}},
      updates_, std::set<std::string>{kHost});
  for (int attempt = 1; attempt <= 3; ++attempt) {
    offer(offerAnswer());
    updater.start("token");
    updater.waitUntilIdle();
    // A waitUntilIdle that returned before the thread was gone would most likely find one less
    // here, because of the 20 ms the mark lingers.
    EXPECT_EQ(signature.ended, attempt);
    clock_.advance(7h);  // the next check falls due
  }
  // The second and third attempts find 1.3 tried within the day and download nothing, but each
  // still asks the server on a thread of its own.
  EXPECT_EQ(softwareRequests(), 3u);
}

}  // namespace
}  // namespace brindlecove
