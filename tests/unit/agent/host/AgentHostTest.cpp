/*
 * Drives AgentHost through sync, pairing, polling and resume, and judges it by what it leaves
 * behind: requests in order, stored credential, cached plan, callback records and status.
 * RouteTransport logs a request before it picks the answer, so refused requests show up too. The
 * hosts of one test share the fixture's transport, keychain, directory and record lists, so the
 * table tests have to reset these between rows. The last test swaps in libcurl and a local server
 * to count connections.
 */
#include "agent/host/AgentHost.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <map>

#include "agent/host/AgentMessages.h"
#include "platform/CurlHttpTransport.h"
#include "platform/linux/FileKeychain.h"
#include "support/FakeClock.h"
#include "support/LocalTestServer.h"
#include "support/TempDir.h"

namespace brindlecove {
namespace {

using nlohmann::json;
using testing::FakeClock;
using testing::readFile;
using testing::TempDir;
using testing::writeFile;

// What the plan callback was given, in order: the document and whether it was armed.
using Plans = std::vector<std::pair<std::string, bool>>;

// Diagnostics are on here, so a sync with this plan reports a pending crash mark instead of
// discarding it.
const std::string kPlan = R"({"default_app_action":"block","diagnostics_enabled":true})";

// Answers each route from a table (default: a good answer) and records "METHOD path".
class RouteTransport : public HttpTransport {
 public:
  std::expected<HttpResponse, std::string> send(const HttpRequest& request) override {
    const std::string path = request.url.substr(request.url.find("/", 8));
    const std::string key = request.method + " " + path.substr(0, path.find('?'));
    log.push_back(key);
    // Keeps only the latest body for each key, while log keeps every call. A request with no body
    // is recorded as an empty string, the same as an empty body.
    bodies[key] = request.body.value_or("");
    // A test's own answer wins over the good ones below, and may be a transport error instead of a
    // response.
    if (const auto it = answers.find(key); it != answers.end()) {
      return it->second;
    }
    if (key == "GET /device-session/enforcement-plan") {
      // Version 7 here and scan version 2 below are the values that the status and
      // appliedScanVersion() checks expect.
      return HttpResponse{200, R"({"plan":)" + kPlan + R"(,"policy_version":7})"};
    }
    if (key == "POST /device-session/heartbeat") {
      return HttpResponse{200, R"({"status":"linked"})"};
    }
    if (key == "GET /device-session/scan-settings") {
      return HttpResponse{200, R"({"scan_enabled":false,"version":2})"};
    }
    return HttpResponse{200, "{}"};
  }

  std::vector<std::string> log;
  std::map<std::string, std::string> bodies;
  std::map<std::string, std::expected<HttpResponse, std::string>> answers;
};

class AgentHostTest : public ::testing::Test {
 protected:
  // The callbacks append to the fixture's lists, so every host made here writes to the same
  // records. The stores are opened anew on the same paths, which lets a test look at a host's
  // credential through a TokenStore of its own.
  AgentHost makeHost(bool withMedia = false) {
    AgentHostCallbacks callbacks;
    callbacks.inventory = [] { return std::vector<RunningApp>{{"org.example.Game", "Game"}}; };
    callbacks.onPlan = [this](std::string_view plan, const json& parsed, bool armed) {
      // What is handed on parsed is the document's web section, parsed.
      const json document = plan.empty() ? json() : json::parse(plan, nullptr, false);
      json web = json::object();
      if (document.is_object() && document.contains("web")) {
        web["web"] = document["web"];
      }
      EXPECT_EQ(parsed, plan.empty() ? json() : web);
      plans.emplace_back(std::string(plan), armed);
    };
    callbacks.safeSearchHealth = [] { return std::string("active"); };
    callbacks.afterSync = [this](const std::string& credential) {
      afterSync.push_back(credential);
    };
    if (withMedia) {
      callbacks.media = media();
    }
    return AgentHost(AgentApi("https://family.example", transport),
                     TokenStore(keychain, dir / "session"), PolicyCache(dir / "plan.json"),
                     diagnostics, clock, AgentVersions{"1.0.0.1", "Linux 6.1.0"},
                     std::move(callbacks));
  }

  // A scanner with nothing to scan: canScan and folderExists say no and scan finds nothing. That
  // leaves the settings traffic and the number of revokes to check.
  MediaScanning media() {
    MediaScanning m;
    m.offeredFolders = [] { return std::vector<std::string>{"/home/kid/Pictures"}; };
    m.canScan = [] { return false; };
    m.folderExists = [](const std::string&) { return false; };
    m.scan = [](const std::string&, MediaScanner::Kinds) { return MediaScanning::Result{}; };
    m.revoke = [this] { ++revokes; };
    m.installedSha256 = [] { return std::optional<std::string>(); };
    m.recordServedRelease = [](const std::optional<std::string>&) {};
    return m;
  }

  // ASSERT_TRUE inside a helper returns from the helper only; the calling test carries on.
  void storeCredential() { ASSERT_TRUE(TokenStore(keychain, dir / "session").save("tok-1")); }

  // What a table row starts from.
  enum class Before { nothing, credential, paired, pairedThenCredentialLost, synced };

  // Leaves `host` as `before` says, from nothing stored, with no request or plan recorded.
  void prepare(AgentHost& host, Before before) {
    // Rows share one keychain and directory, so whatever the previous row stored has to go first.
    TokenStore(keychain, dir / "session").clear();
    std::filesystem::remove(dir / "plan.json");
    if (before == Before::credential) {
      storeCredential();
    }
    // A synced host goes through pairing as well: its sync needs the credential that pairing
    // stores, and it keeps the claim code K7Q2 in memory.
    if (before == Before::paired || before == Before::pairedThenCredentialLost ||
        before == Before::synced) {
      transport.answers["POST /device-enrollment/start"] =
          HttpResponse{200, R"({"claim_token":"K7Q2","session_token":"s-9"})"};
      ASSERT_TRUE(host.beginPairing("Den", "ID-1"));
    }
    if (before == Before::pairedThenCredentialLost) {
      // Empties the store behind the host's back; its status in memory still says pairing.
      TokenStore(keychain, dir / "session").clear();
    }
    if (before == Before::synced) {
      ASSERT_TRUE(host.sync());
    }
    // Done last, so the set-up's own requests and plans do not count. It also empties the answer
    // table, so a row must set its answer after this call.
    transport.log.clear();
    transport.answers.clear();
    plans.clear();
  }

  TempDir dir;
  FileKeychain keychain{dir / "System.keychain"};
  DiagnosticMarker diagnostics{dir / "diagnostic.signal", dir / "diagnostic.pending",
                               DiagnosticFrameSource(dir / "reports")};
  FakeClock clock;
  RouteTransport transport;
  Plans plans;
  std::vector<std::string> afterSync;
  int revokes = 0;
};

TEST_F(AgentHostTest, WithoutACredentialNothingIsSentAndNothingChanges) {
  // An older plan on disk shows that a sync without a credential neither applies the cache nor
  // overwrites it.
  writeFile(dir / "plan.json", "{\"old\":1}");
  AgentHost host = makeHost();
  EXPECT_FALSE(host.sync());
  EXPECT_TRUE(transport.log.empty());
  EXPECT_TRUE(plans.empty());
  EXPECT_EQ(host.status().state, AgentState::unenrolled);
  EXPECT_EQ(readFile(dir / "plan.json"), "{\"old\":1}");
}

TEST_F(AgentHostTest, CompleteSyncInOrder) {
  storeCredential();
  AgentHost host = makeHost(/*withMedia=*/true);
  ASSERT_TRUE(host.sync());
  // The plan comes first, so it is in force even if a later step fails. The heartbeat comes last,
  // and its answer decides whether the host counts as linked.
  EXPECT_EQ(transport.log, (std::vector<std::string>{
                               "GET /device-session/enforcement-plan",
                               "POST /device-session/apps",
                               "GET /device-session/scan-settings",
                               "POST /device-session/scan-settings",
                               "POST /device-session/heartbeat",
                           }));
  EXPECT_EQ(json::parse(transport.bodies["POST /device-session/heartbeat"]),
            json({{"os_version", "Linux 6.1.0"},
                  {"app_version", "1.0.0.1"},
                  {"filter_state", "active"},
                  {"safe_search", "active"}}));
  EXPECT_EQ(json::parse(transport.bodies["POST /device-session/apps"]),
            json::parse(R"({"apps":[{"package_name":"org.example.Game","label":"Game"}]})"));

  const AgentStatus status = host.status();
  // Comparing the whole struct also shows that no claim code and no error are set.
  EXPECT_EQ(status, (AgentStatus{.state = AgentState::linked,
                                 .policyVersion = 7,
                                 .lastSync = clock.now(),
                                 .enforcing = true}));
  EXPECT_EQ(plans, (Plans{{kPlan, true}}));
  EXPECT_EQ(readFile(dir / "plan.json"), kPlan);
  EXPECT_EQ(host.rawPlan(), kPlan);
  EXPECT_EQ(host.plan().defaultAppAction, AppAction::block);
  EXPECT_EQ(afterSync, std::vector<std::string>{"tok-1"});
  EXPECT_EQ(host.appliedScanVersion(), 2);
  EXPECT_EQ(revokes, 1) << "scanning off forgets what was scanned";
}

TEST_F(AgentHostTest, ServerRefusalsByKind) {
  // 401, 403 and 404 forget the credential and the plan; 409, 422, 429 and 500 keep both. For 403
  // the body decides: an error text that contains "RELEASED", in capitals here, gives the released
  // state without an error, while "nope" counts as not recognised. Among the answers that keep the
  // plan, only 422 leaves an error to show, because 409, 429 and 500 are expected to pass.
  struct Case {
    int status;
    std::string body;
    AgentState state;
    std::optional<std::string> lastError;
    bool forgotten;
  } cases[] = {
      {409, "pending", AgentState::pairing, std::nullopt, false},
      {401, "", AgentState::unenrolled, agent_messages::notRecognised(), true},
      {403, "nope", AgentState::unenrolled, agent_messages::notRecognised(), true},
      {403, R"({"error":"Device RELEASED"})", AgentState::released, std::nullopt, true},
      {404, "code expired", AgentState::unenrolled, agent_messages::codeExpired(), true},
      {422, "", AgentState::linked, agent_messages::refused(422), false},
      {429, "", AgentState::linked, std::nullopt, false},
      {500, "", AgentState::linked, std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    plans.clear();
    storeCredential();
    // Without this the previous row's refusal would already hit the first sync, which has to
    // succeed.
    transport.answers.clear();
    AgentHost host = makeHost(/*withMedia=*/true);
    ASSERT_TRUE(host.sync());  // linked first, with a plan cached
    // The first sync revoked once already, because the default settings have scanning off.
    // Starting again from 0 makes the count below belong to the refusal.
    revokes = 0;
    transport.answers["GET /device-session/enforcement-plan"] = HttpResponse{c.status, c.body};
    EXPECT_FALSE(host.sync());

    const AgentStatus status = host.status();
    EXPECT_EQ(status.state, c.state);
    EXPECT_EQ(status.lastError, c.lastError);
    EXPECT_EQ(TokenStore(keychain, dir / "session").exists(), !c.forgotten);
    EXPECT_EQ(std::filesystem::exists(dir / "plan.json"), !c.forgotten);
    if (c.forgotten) {
      // Forgetting hands out an empty, unarmed plan to lift the one in force. The other rows see
      // only the plan of the first sync, so a refusal does not apply it a second time.
      EXPECT_EQ(plans.back(), std::make_pair(std::string(), false));
      EXPECT_EQ(revokes, 1);
      EXPECT_FALSE(status.enforcing);
      EXPECT_FALSE(host.scanInstruction());
    } else {
      EXPECT_EQ(plans.size(), 1u);
    }
    if (c.status == 409) {
      // This host never called beginPairing(), so it has no code to show. Version 7 from the first
      // sync has to be gone as well.
      EXPECT_FALSE(status.claimCode) << "the daemon never knows a claim code";
      EXPECT_FALSE(status.policyVersion);
    }
  }
}

TEST_F(AgentHostTest, FailedAppReportKeepsThePlanAppliedButNotLinked) {
  storeCredential();
  transport.answers["POST /device-session/apps"] = HttpResponse{500, ""};
  AgentHost host = makeHost();
  EXPECT_FALSE(host.sync());
  // The plan is applied and cached before the apps are reported, so a 500 there undoes neither.
  // The sync stops at that point: no heartbeat is sent, and the state stays at the unenrolled it
  // started with.
  EXPECT_EQ(plans.size(), 1u);
  EXPECT_EQ(readFile(dir / "plan.json"), kPlan);
  EXPECT_EQ(transport.log.back(), "POST /device-session/apps");
  EXPECT_EQ(host.status().state, AgentState::unenrolled);
  EXPECT_TRUE(afterSync.empty());
}

TEST_F(AgentHostTest, HeartbeatWithoutStatusEndsTheSyncUnlinked) {
  storeCredential();
  // A 200 alone does not confirm the link; the body has to carry a status.
  transport.answers["POST /device-session/heartbeat"] = HttpResponse{200, R"({"ok":true})"};
  AgentHost host = makeHost();
  EXPECT_FALSE(host.sync());
  EXPECT_NE(host.status().state, AgentState::linked);
  EXPECT_TRUE(afterSync.empty());
}

TEST_F(AgentHostTest, FailedScanSettingsFetchSendsNoScanReport) {
  storeCredential();
  // Unlike the app report, a failed settings fetch does not fail the sync. With no settings to act
  // on, there is nothing to report back and the applied version stays 0.
  transport.answers["GET /device-session/scan-settings"] = HttpResponse{503, ""};
  AgentHost host = makeHost(/*withMedia=*/true);
  ASSERT_TRUE(host.sync());
  EXPECT_EQ(
      std::count(transport.log.begin(), transport.log.end(), "POST /device-session/scan-settings"),
      0);
  EXPECT_FALSE(host.scanInstruction());
  EXPECT_EQ(host.appliedScanVersion(), 0);
}

TEST_F(AgentHostTest, CompletedSyncClearsAnEarlierError) {
  storeCredential();
  // 422 is used because it sets an error yet keeps the credential, so the same host can sync
  // again.
  transport.answers["GET /device-session/enforcement-plan"] = HttpResponse{422, ""};
  AgentHost host = makeHost();
  EXPECT_FALSE(host.sync());
  EXPECT_TRUE(host.status().lastError);
  transport.answers.clear();
  ASSERT_TRUE(host.sync());
  EXPECT_FALSE(host.status().lastError);
}

TEST_F(AgentHostTest, MarkedCrashIsReportedBeforeThePlanAndThenCleared) {
  storeCredential();
  writeFile(dir / "diagnostic.pending",
            R"([{"module":"brindlecove-agent","function":"AgentHost.sync"}])");
  AgentHost host = makeHost();
  ASSERT_TRUE(host.sync());
  ASSERT_GE(transport.log.size(), 2u);
  // Index 1, because the plan request comes first: its diagnostics_enabled switches capture on,
  // and only then can the mark be read and sent.
  EXPECT_EQ(transport.log[1], "POST /crash-reports");
  EXPECT_FALSE(std::filesystem::exists(dir / "diagnostic.pending"));
  // The sync switched capture on in the test process itself, so it is switched off again before
  // the fixture goes away.
  diagnostics.configure(false);
}

TEST_F(AgentHostTest, FailedCrashReportKeepsTheMarkAndTheSyncGoesOn) {
  storeCredential();
  writeFile(dir / "diagnostic.pending",
            R"([{"module":"brindlecove-agent","function":"AgentHost.sync"}])");
  transport.answers["POST /crash-reports"] = HttpResponse{500, ""};
  AgentHost host = makeHost();
  ASSERT_TRUE(host.sync());
  // The mark is removed only after a successful report, so a later sync can try again. The failed
  // report does not hold up the plan.
  EXPECT_TRUE(std::filesystem::exists(dir / "diagnostic.pending"));
  EXPECT_EQ(readFile(dir / "plan.json"), kPlan);
  diagnostics.configure(false);
}

TEST_F(AgentHostTest, PlanWithoutDiagnosticsSwitchesCaptureOffAndClearsTheMark) {
  storeCredential();
  writeFile(dir / "diagnostic.pending", "[]");
  // The string "yes" is not the boolean true, so diagnostics count as off, and the mark is deleted
  // without being sent.
  transport.answers["GET /device-session/enforcement-plan"] =
      HttpResponse{200, R"({"plan":{"diagnostics_enabled":"yes"}})"};
  AgentHost host = makeHost();
  ASSERT_TRUE(host.sync());
  EXPECT_EQ(std::count(transport.log.begin(), transport.log.end(), "POST /crash-reports"), 0);
  EXPECT_FALSE(std::filesystem::exists(dir / "diagnostic.pending"));
}

TEST_F(AgentHostTest, ForgetWithoutCallbacksClearsStoresOnly) {
  storeCredential();
  writeFile(dir / "plan.json", "{}");
  // No callback is set, so forget() has to manage without a plan receiver or a scanner to tell.
  AgentHost host(AgentApi("https://family.example", transport),
                 TokenStore(keychain, dir / "session"), PolicyCache(dir / "plan.json"), diagnostics,
                 clock, AgentVersions{}, {});
  host.forget(AgentState::unenrolled, std::nullopt);
  EXPECT_FALSE(TokenStore(keychain, dir / "session").exists());
  EXPECT_FALSE(std::filesystem::exists(dir / "plan.json"));
  EXPECT_EQ(host.status(), AgentStatus{});
  EXPECT_TRUE(transport.log.empty());
}

TEST_F(AgentHostTest, BeginPairingStoresTheCredentialAndShowsTheCode) {
  transport.answers["POST /device-enrollment/start"] =
      HttpResponse{200, R"({"claim_token":"K7Q2","session_token":"s-9"})"};
  AgentHost host = makeHost();
  // The claim token is returned for display, while the session token goes into the keychain as the
  // credential for later requests.
  const auto code = host.beginPairing("Den", "ID-1");
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, "K7Q2");
  EXPECT_EQ(TokenStore(keychain, dir / "session").load(), "s-9");
  EXPECT_EQ(host.status(), (AgentStatus{.state = AgentState::pairing, .claimCode = "K7Q2"}));

  // A later pending answer keeps the code this process started.
  transport.answers["GET /device-session/enforcement-plan"] = HttpResponse{409, ""};
  // The 409 carries no code, so the one still shown must come from the host's own memory.
  EXPECT_FALSE(host.sync());
  EXPECT_EQ(host.status().claimCode, "K7Q2");
}

TEST_F(AgentHostTest, ResumeTakesTheStateFromTheCredentialAndAppliesTheCachedPlan) {
  // The credential decides both the state and whether the cached plan is armed: the same kPlan is
  // handed on armed with one and unarmed without. The paired row shows that resume() changes only
  // the state and leaves K7Q2 in the status.
  struct Case {
    const char* name;
    Before before;
    std::optional<std::string> cached;
    AgentStatus status;
    Plans plans;
  } cases[] = {
      {"credential and cache: armed",
       Before::credential,
       kPlan,
       {.state = AgentState::linked},
       Plans{{kPlan, true}}},
      {"credential, nothing cached",
       Before::credential,
       std::nullopt,
       {.state = AgentState::linked},
       Plans{}},
      {"no credential: the cached plan unarmed",
       Before::nothing,
       kPlan,
       {.state = AgentState::unenrolled},
       Plans{{kPlan, false}}},
      {"nothing stored", Before::nothing, std::nullopt, {.state = AgentState::unenrolled}, Plans{}},
      {"only the state changes",
       Before::paired,
       std::nullopt,
       {.state = AgentState::linked, .claimCode = "K7Q2"},
       Plans{}},
      {"a cache that is not JSON",
       Before::credential,
       "{\"default_app_action\":",
       {.state = AgentState::linked},
       Plans{{"{\"default_app_action\":", true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AgentHost host = makeHost();
    prepare(host, c.before);
    if (c.cached) {
      // Written after prepare(), which deletes this file.
      writeFile(dir / "plan.json", *c.cached);
    }
    host.resume();

    EXPECT_EQ(host.status(), c.status);
    EXPECT_EQ(plans, c.plans);
    // The raw text is kept even when it does not parse; the parsed plan then stays at its
    // defaults. With nothing cached, rawPlan() is empty.
    EXPECT_EQ(host.rawPlan(), c.plans.empty() ? std::nullopt : c.cached);
    EXPECT_EQ(host.plan().defaultAppAction,
              c.cached == kPlan ? AppAction::block : EnforcementPlan().defaultAppAction);
    EXPECT_TRUE(transport.log.empty());
  }
}

TEST_F(AgentHostTest, PollPairingByTheServersAnswer) {
  // The clock is not moved in this test, so the time read here equals the lastSync of each synced
  // row.
  const AgentStatus synced{
      .state = AgentState::linked, .policyVersion = 7, .lastSync = clock.now(), .enforcing = true};
  // Synced rows expect this too: a sync hides the claim code but does not drop it, so a pending
  // answer brings K7Q2 back.
  const AgentStatus pending{.state = AgentState::pairing, .claimCode = "K7Q2"};
  // The result says whether the host is linked after the poll, not whether the request worked: a
  // 500 on a synced host returns true and changes nothing. A "linked" answer on that host keeps
  // version 7 but resets lastSync and enforcing. The status word must match exactly, so "LINKED"
  // is treated as pending.
  struct Case {
    const char* name;
    Before before;
    HttpResponse answer;
    bool linked;
    AgentStatus status;
    bool forgotten;
  } cases[] = {
      {"linked",
       Before::paired,
       {200, R"({"status":"linked"})"},
       true,
       {.state = AgentState::linked},
       false},
      {"linked keeps only the policy version",
       Before::synced,
       {200, R"({"status":"linked"})"},
       true,
       {.state = AgentState::linked, .policyVersion = 7},
       false},
      {"released",
       Before::paired,
       {200, R"({"status":"released"})"},
       false,
       {.state = AgentState::released},
       true},
      {"expired",
       Before::paired,
       {200, R"({"status":"expired"})"},
       false,
       {.state = AgentState::unenrolled, .lastError = agent_messages::codeExpired()},
       true},
      {"pending", Before::paired, {200, R"({"status":"pending"})"}, false, pending, false},
      {"any other status is pending",
       Before::synced,
       {200, R"({"status":"LINKED"})"},
       false,
       pending,
       false},
      {"a 401 forgets",
       Before::paired,
       {401, ""},
       false,
       {.state = AgentState::unenrolled, .lastError = agent_messages::notRecognised()},
       true},
      {"a 409 is pending", Before::synced, {409, ""}, false, pending, false},
      {"a 422 keeps the state",
       Before::paired,
       {422, ""},
       false,
       {.state = AgentState::pairing,
        .claimCode = "K7Q2",
        .lastError = agent_messages::refused(422)},
       false},
      {"a passing failure leaves a linked host linked",
       Before::synced,
       {500, ""},
       true,
       synced,
       false},
      {"an unreadable answer is passing",
       Before::paired,
       {200, R"({"ok":true})"},
       false,
       pending,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AgentHost host = makeHost();
    prepare(host, c.before);
    transport.answers["POST /device-session/status"] = c.answer;

    EXPECT_EQ(host.pollPairing(), c.linked);
    EXPECT_EQ(host.status(), c.status);
    // One request per poll: a "linked" answer does not start a sync by itself.
    EXPECT_EQ(transport.log, std::vector<std::string>{"POST /device-session/status"});
    EXPECT_EQ(transport.bodies["POST /device-session/status"], "");
    EXPECT_EQ(TokenStore(keychain, dir / "session").exists(), !c.forgotten);
    // Only forgetting reaches the plan callback, with the empty unarmed plan.
    EXPECT_EQ(plans, (c.forgotten ? Plans{{"", false}} : Plans{}));
  }
}

TEST_F(AgentHostTest, PollPairingWithoutACredentialAsksNothing) {
  AgentHost host = makeHost();
  // The host still believes it is pairing, so the poll has to look in the store to notice that the
  // credential is gone.
  prepare(host, Before::pairedThenCredentialLost);
  writeFile(dir / "diagnostic.pending", "[]");
  EXPECT_FALSE(host.pollPairing());
  EXPECT_EQ(host.status(), AgentStatus{.state = AgentState::unenrolled});
  EXPECT_TRUE(transport.log.empty());
  EXPECT_FALSE(std::filesystem::exists(dir / "diagnostic.pending")) << "capture is off";
}

// Once linked, the claim code this process started is gone: a later pending answer has none.
TEST_F(AgentHostTest, PollPairingLinkedForgetsTheClaimCode) {
  AgentHost host = makeHost();
  prepare(host, Before::paired);
  transport.answers["POST /device-session/status"] = HttpResponse{200, R"({"status":"linked"})"};
  ASSERT_TRUE(host.pollPairing());
  // The code is dropped by a poll answered "linked", unlike after a sync, so this pending status
  // has none to show.
  transport.answers["POST /device-session/status"] = HttpResponse{200, R"({"status":"pending"})"};
  EXPECT_FALSE(host.pollPairing());
  EXPECT_EQ(host.status(), AgentStatus{.state = AgentState::pairing});
}

// A whole sync over libcurl against the local family server opens one connection.
TEST_F(AgentHostTest, AWholeSyncOverTheNetworkTakesOneConnection) {
  testing::LocalFamilyServer server;
  // Separate from the host's transport, so set-up traffic cannot lend the host an open connection.
  CurlHttpTransport control;
  auto post = [&](const std::string& path, const json& body) {
    auto answer = control.send({"POST", server.baseUrl() + path, {}, body.dump()});
    return answer ? json::parse(answer->body, nullptr, false) : json();
  };
  const json enrollment =
      post("/device-enrollment/start",
           {{"display_name", "Mac"}, {"platform", "macos"}, {"installation_id", "ID"}});
  // Claims the code and sets the plan on the server first, so that the sync finds a linked device
  // with a plan to fetch.
  post("/_control/claim", {{"claim_token", enrollment["claim_token"]}});
  post("/_control/plan", {{"plan", json::parse(kPlan)}});
  ASSERT_TRUE(
      TokenStore(keychain, dir / "session").save(enrollment["session_token"].get<std::string>()));
  auto accepted = [&] {
    const auto answer = control.send({"GET", server.baseUrl() + "/_control/connections"});
    // A failed request gives -1. If both counts fail the difference is 0, and if only the later
    // one fails it is negative, so neither passes for 1.
    return answer ? json::parse(answer->body)["accepted"].get<int>() : -1;
  };
  // Taken after the set-up, so the connection that control already opened is in the count. Control
  // must go on using it for the difference to be the host's alone.
  const int before = accepted();

  // Starts with no open connection, so the first request of the sync opens one and the others have
  // to reuse it.
  CurlHttpTransport network;
  AgentHostCallbacks callbacks;
  callbacks.inventory = [] { return std::vector<RunningApp>{{"org.example.Game", "Game"}}; };
  AgentHost host(AgentApi(server.baseUrl(), network), TokenStore(keychain, dir / "session"),
                 PolicyCache(dir / "plan.json"), diagnostics, clock,
                 AgentVersions{"1.0.0.1", "Linux 6.1.0"}, std::move(callbacks));
  ASSERT_TRUE(host.sync());

  EXPECT_EQ(accepted() - before, 1);
  const auto log = control.send({"GET", server.baseUrl() + "/_control/requests"});
  ASSERT_TRUE(log);
  EXPECT_GE(json::parse(log->body).size(), 3u);
}

}  // namespace
}  // namespace brindlecove
