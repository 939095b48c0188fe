#include "core/server/AgentApi.h"

#include <gtest/gtest.h>

#include "support/FakeHttpTransport.h"

namespace brindlecove {
namespace {

using Kind = ApiFailure::Kind;
using nlohmann::json;
using testing::FakeTransport;

const std::string kOtherScheme =
    "The server address must start with https://. Plain http:// is only allowed for a "
    "development server on this computer (localhost).";
const std::string kNoScheme = "The server address must start with https://.";
const std::string kEmpty = "The server address is empty.";

TEST(AgentApiTest, AddressRule) {
  struct Case {
    std::string address;
    std::optional<std::string> problem;
  } cases[] = {
      {"https://family.example", std::nullopt},
      {"  https://family.example/api/ \n", std::nullopt},
      {"HTTPS://family.example", std::nullopt},
      {"http://localhost:8080", std::nullopt},
      {"http://LocalHost", std::nullopt},
      {"http://127.0.0.1:9", std::nullopt},
      {"http://[::1]:8443/base", std::nullopt},
      {"HTTP://127.0.0.1", std::nullopt},
      {"http://family.example", kOtherScheme},
      {"http://127.0.0.2", kOtherScheme},
      {"ftp://family.example", kOtherScheme},
      {"family.example", kNoScheme},
      {"127.0.0.1:8080", kNoScheme},
      {"https://", kNoScheme},
      {"https:///path", kNoScheme},
      {"https://fam ily.example", kNoScheme},
      {std::string("https://family.example\0.evil", 29), kNoScheme},
      {"", kEmpty},
      {" \t\n ", kEmpty},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(apiBaseProblem(c.address), c.problem) << c.address;
  }
}

// Plain http is for this computer as the address writes it, not as a parser reads it.
TEST(AgentApiTest, PlainHttpOnlyForALoopbackHostAsWritten) {
  const char* accepted[] = {
      "http://localhost",     "http://LOCALHOST:8080/api",
      "http://127.0.0.1",     "http://127.0.0.1:9/x/",
      "http://[::1]",         "http://[::1]:8443/base?q=1",
      "http://me@localhost/", "http://127.0.0.1#frag",
  };
  for (const char* address : accepted) {
    EXPECT_EQ(apiBaseProblem(address), std::nullopt) << address;
  }
  const char* refused[] = {
      "http://127.1/",
      "http://2130706433/",
      "http://0177.0.0.1/",
      "http://127.0.0.01/",
      "http://127.1:8080/api",
      "http://0x7f.0.0.1/",
      "http://127.0.0.%31/",
      "http://[0:0::1]/",
      "http://[::1%25lo]/",
      "http://localhost./",
      "http://127.0.0.1@family.example/",
      "http://127.0.0.1\\@family.example/",
  };
  for (const char* address : refused) {
    EXPECT_EQ(apiBaseProblem(address), kOtherScheme) << address;
  }
  // An unbracketed IPv6 host is no URL at all.
  EXPECT_EQ(apiBaseProblem("http://::1/"), kNoScheme);
}

TEST(AgentApiTest, Classification) {
  struct Case {
    int status;
    std::string body;
    ApiFailure expected;
  } cases[] = {
      {401, "", ApiFailure::of(Kind::unauthorized)},
      {403, R"({"error":"Device RELEASED"})", ApiFailure::of(Kind::released)},
      {401, "released", ApiFailure::of(Kind::released)},
      {403, "forbidden", ApiFailure::of(Kind::unauthorized)},
      {404, "session Expired", ApiFailure::of(Kind::expired)},
      {404, "not found", ApiFailure::misconfigured(404)},
      {404, "expired\xFF", ApiFailure::misconfigured(404)},  // not UTF-8: read as empty
      {408, "", ApiFailure::of(Kind::transient)},
      {425, "", ApiFailure::of(Kind::transient)},
      {429, "", ApiFailure::of(Kind::transient)},
      {409, "", ApiFailure::of(Kind::pending)},
      {400, "", ApiFailure::misconfigured(400)},
      {418, "", ApiFailure::misconfigured(418)},
      {499, "", ApiFailure::misconfigured(499)},
      {302, "", ApiFailure::of(Kind::transient)},
      {500, "released", ApiFailure::of(Kind::transient)},
      {503, "", ApiFailure::of(Kind::transient)},
      {100, "", ApiFailure::of(Kind::transient)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AgentApi::classify(c.status, c.body), c.expected) << c.status << " " << c.body;
  }
}

TEST(AgentApiTest, BuildsUrlsUnderTheBaseAddress) {
  FakeTransport transport;
  struct Case {
    std::string base;
    AgentRoute route;
    std::vector<QueryItem> query;
    std::string expected;
  } cases[] = {
      {"https://family.example",
       AgentRoute::heartbeat,
       {},
       "https://family.example/device-session/heartbeat"},
      {" https://family.example/api/\n",
       AgentRoute::heartbeat,
       {},
       "https://family.example/api/device-session/heartbeat"},
      {"http://127.0.0.1:8080/api",
       AgentRoute::enforcementPlan,
       {},
       "http://127.0.0.1:8080/api/device-session/enforcement-plan"},
      {"https://family.example",
       AgentRoute::software,
       {{"version", "1.2.3 (4)&x=y"}},
       "https://family.example/device-session/software?version=1.2.3+%284%29%26x%3dy"},
      {"https://family.example/?old=1",
       AgentRoute::software,
       {{"version", "2"}},
       "https://family.example/device-session/software?version=2"},
  };
  for (const auto& c : cases) {
    AgentApi api(c.base, transport);
    EXPECT_EQ(api.urlFor(c.route, c.query), c.expected) << c.base;
  }
}

TEST(AgentApiTest, RequestHeadersAndBody) {
  FakeTransport transport;
  AgentApi api("https://family.example", transport);

  ASSERT_TRUE(api.sendRaw(
      AgentRoute::reportScanSettings,
      json{{"applied_version", 3}, {"last_error", nullptr}, {"nested", {{"keep", nullptr}}}},
      "token-1"));
  const HttpRequest& post = transport.requests.at(0);
  EXPECT_EQ(post.method, "POST");
  EXPECT_EQ(post.idleTimeout, std::chrono::seconds(20));
  EXPECT_EQ(transport.header(0, "Accept"), "application/json");
  EXPECT_EQ(transport.header(0, "Authorization"), "Bearer token-1");
  EXPECT_EQ(transport.header(0, "Content-Type"), "application/json");
  EXPECT_EQ(post.body, R"({"applied_version":3,"nested":{"keep":null}})");

  ASSERT_TRUE(api.sendRaw(AgentRoute::enforcementPlan, json{{"ignored", 1}}, "token-1"));
  EXPECT_EQ(transport.requests.at(1).method, "GET");
  EXPECT_FALSE(transport.requests.at(1).body);
  EXPECT_FALSE(transport.header(1, "Content-Type"));

  ASSERT_TRUE(api.sendRaw(AgentRoute::startEnrollment, json::object(), std::nullopt));
  EXPECT_FALSE(transport.header(2, "Authorization"));
  EXPECT_EQ(transport.requests.at(2).body, "{}");
}

TEST(AgentApiTest, BodyThatCannotBeWrittenIsNotSent) {
  FakeTransport transport;
  AgentApi api("https://family.example", transport);
  const auto result = api.sendRaw(AgentRoute::reportApps, json{{"label", "bad \xFF"}}, "t");
  ASSERT_FALSE(result);
  EXPECT_TRUE(std::holds_alternative<JsonFault>(result.error()));
  EXPECT_TRUE(transport.requests.empty());
}

ApiError apiErrorOf(const ApiCallError& error) {
  EXPECT_TRUE(std::holds_alternative<ApiError>(error));
  return std::get<ApiError>(error);
}

TEST(AgentApiTest, AnswersBecomeResultsOrErrors) {
  FakeTransport transport;
  AgentApi api("https://family.example", transport);

  transport.answers.push_back(HttpResponse{204, ""});
  EXPECT_TRUE(api.send<Empty>(AgentRoute::reportApps, json::object(), "t"));

  transport.answers.push_back(HttpResponse{200, "[1, 2]"});
  EXPECT_TRUE(api.send<Empty>(AgentRoute::reportApps, json::object(), "t"));

  transport.answers.push_back(HttpResponse{200, "<html>"});
  auto garbage = api.send<Empty>(AgentRoute::reportApps, json::object(), "t");
  ASSERT_FALSE(garbage);
  ApiError error = apiErrorOf(garbage.error());
  EXPECT_EQ(error.failure, ApiFailure::of(Kind::transient));
  EXPECT_FALSE(error.status);
  EXPECT_TRUE(error.message.starts_with("the server's answer could not be read: "));

  transport.answers.push_back(HttpResponse{403, "Device Released"});
  auto refused = api.sendRaw(AgentRoute::heartbeat, std::nullopt, "t");
  ASSERT_FALSE(refused);
  error = apiErrorOf(refused.error());
  EXPECT_EQ(error.failure, ApiFailure::of(Kind::released));
  EXPECT_EQ(error.status, 403);
  EXPECT_EQ(error.message, "Device Released");

  transport.answers.push_back(std::unexpected(std::string("Connection refused")));
  auto unreachable = api.sendRaw(AgentRoute::heartbeat, std::nullopt, "t");
  ASSERT_FALSE(unreachable);
  error = apiErrorOf(unreachable.error());
  EXPECT_EQ(error.failure, ApiFailure::of(Kind::transient));
  EXPECT_FALSE(error.status);
  EXPECT_EQ(error.message, "Connection refused");
}

class AgentApiOperationsTest : public ::testing::Test {
 protected:
  json lastBody() const { return json::parse(transport.requests.back().body.value()); }

  FakeTransport transport;
  AgentApi api{"https://family.example", transport};
};

TEST_F(AgentApiOperationsTest, ReportsCutListsAndTexts) {
  std::vector<RunningApp> apps(600, RunningApp{"com.example.app", "App"});
  apps[0] = RunningApp{std::string(300, 'x'), std::string(255, 'y')};
  ASSERT_TRUE(api.reportApps("t", apps));
  const json sent = lastBody()["apps"];
  EXPECT_EQ(sent.size(), 500u);
  EXPECT_EQ(sent[0]["package_name"], std::string(255, 'x'));
  EXPECT_EQ(sent[0]["label"], std::string(255, 'y'));
  EXPECT_EQ(sent[1], json({{"package_name", "com.example.app"}, {"label", "App"}}));

  ASSERT_TRUE(api.reportApps("t", {}));
  EXPECT_EQ(lastBody(), json({{"apps", json::array()}}));

  ASSERT_TRUE(api.reportUsage("t", "2026-12-17", {{"a", 0}, {"b", -3}}));
  EXPECT_EQ(lastBody(), json({{"day", "2026-12-17"}, {"apps", json::array()}}));
  ASSERT_TRUE(api.reportUsage("t", "2026-12-17", {{"a", 12}, {"b", 0}}));
  EXPECT_EQ(lastBody()["apps"], json::parse(R"([{"package_name":"a","minutes":12}])"));

  ASSERT_TRUE(api.reportMediaDeletions("t", std::vector<std::string>(250, "h")));
  EXPECT_EQ(lastBody()["content_hashes"].size(), 200u);
}

TEST_F(AgentApiOperationsTest, ScanSettingsReportLimits) {
  ScanSettingsReport report;
  for (int i = 0; i < 25; ++i) {
    report.offeredFolders.push_back("/home/kid/Pictures/" + std::to_string(i));
  }
  report.offeredFolders[0] = std::string(450, 'p');
  report.appliedVersion = -4;
  ASSERT_TRUE(api.reportScanSettings("t", report));
  json sent = lastBody();
  EXPECT_EQ(sent["offered_folders"].size(), 20u);
  EXPECT_EQ(sent["offered_folders"][0], std::string(400, 'p'));
  EXPECT_EQ(sent["applied_version"], 0);
  EXPECT_FALSE(sent.contains("last_error"));
  EXPECT_EQ(sent["supports_media_scan"], false);

  report.lastError = std::string(700, 'e');
  report.appliedVersion = 3;
  ASSERT_TRUE(api.reportScanSettings("t", report));
  sent = lastBody();
  EXPECT_EQ(sent["last_error"], std::string(500, 'e'));
  EXPECT_EQ(sent["applied_version"], 3);
}

TEST_F(AgentApiOperationsTest, MediaFindingsNeverCarryFindings) {
  const std::string storage =
      "Brindlecove could not read what this computer is still holding, so this check is not "
      "the whole picture.";
  MediaScanPass pass;
  pass.looked = 12;
  pass.finished = true;
  pass.skipped = {{MediaScanSkip::tooLarge, 2}, {MediaScanSkip::alreadySeen, 5}};
  pass.findings.push_back(MediaFinding{.contentHash = "ab", .kind = "photo"});

  ASSERT_TRUE(api.reportMediaFindings("t", std::nullopt, pass, -1, false));
  EXPECT_EQ(lastBody(), json::parse(R"({"model_name":"none","model_version":"none",
      "threshold":0,"files_scanned":12,"skipped":{"too_large":2,"already_seen":5},
      "finished":true,"backlog":0,"scope":"folder","findings":[]})"));

  ImageModelCard card;
  card.name = "guard";
  card.version = "2";
  card.measured.threshold = 0.75;
  ASSERT_TRUE(api.reportMediaFindings("t", card, pass, 4, true));
  json sent = lastBody();
  EXPECT_EQ(sent["model_name"], "guard");
  EXPECT_EQ(sent["threshold"], 0.75);
  EXPECT_EQ(sent["finished"], false);
  EXPECT_EQ(sent["unavailable"], storage);
  EXPECT_EQ(sent["backlog"], 4);

  pass.unavailable = "The folder is gone.";
  ASSERT_TRUE(api.reportMediaFindings("t", card, pass, 0, true));
  EXPECT_EQ(lastBody()["unavailable"], "The folder is gone.");
}

TEST_F(AgentApiOperationsTest, CrashReportSendsTheEnvelopeAndIgnoresTheAnswer) {
  const std::vector<DiagnosticFrame> frames;
  transport.answers.push_back(HttpResponse{201, "not json"});
  ASSERT_TRUE(api.reportDiagnostic("t", frames));
  EXPECT_EQ(transport.requests.back().url, "https://family.example/crash-reports");
  EXPECT_EQ(lastBody(), DiagnosticReport::envelope(frames));
}

TEST_F(AgentApiOperationsTest, HeartbeatAndEnrollmentBodies) {
  transport.answers.push_back(HttpResponse{200, R"({"claim_token":"ABC","session_token":"s"})"});
  const auto enrollment = api.startEnrollment("Kid's Mac", "UUID-1");
  ASSERT_TRUE(enrollment);
  EXPECT_EQ(enrollment->claimToken, "ABC");
  EXPECT_FALSE(enrollment->expiresAt);
  EXPECT_FALSE(transport.header(0, "Authorization"));
  EXPECT_EQ(
      lastBody(),
      json({{"display_name", "Kid's Mac"}, {"platform", "macos"}, {"installation_id", "UUID-1"}}));

  transport.answers.push_back(HttpResponse{200, R"({"status":"linked","policy_version":3})"});
  const auto beat = api.heartbeat("t", "Linux 6.1.0", "1.0.0.1", "active", std::nullopt);
  ASSERT_TRUE(beat);
  EXPECT_EQ(beat->policyVersion, 3);
  EXPECT_EQ(lastBody(), json({{"os_version", "Linux 6.1.0"},
                              {"app_version", "1.0.0.1"},
                              {"filter_state", "active"}}));
}

TEST_F(AgentApiOperationsTest, AnswersMissingRequiredKeysAreTransient) {
  struct Case {
    const char* answer;
    bool enrollment;
  } cases[] = {
      {R"({"claim_token":"ABC"})", true},
      {R"({"claim_token":1,"session_token":"s"})", true},
      {R"({"claim_token":"ABC","session_token":"s\r\nX-Other: 1"})", true},
      {R"({"claim_token":"ABC","session_token":"s\u0000"})", true},
      {R"({"claim_token":"ABC","session_token":"\u007fs"})", true},
      {R"({"claim_token":"ABC","session_token":""})", true},
      {R"({"claim_token":"","session_token":"s"})", true},
      {R"({"claim_token":"\u001b]0;owned\u0007","session_token":"s"})", true},
      {R"({"claim_token":"\u001b[2J","session_token":"s"})", true},
      {R"({"claim_token":"AB\u007f","session_token":"s"})", true},
      {R"({"claim_token":"AB\u009b","session_token":"s"})", true},
      {R"({})", false},
      {R"({"status":"linked","policy_version":"7"})", false},
      {R"({"status":"linked","policy_version":7.5})", false},
  };
  for (const auto& c : cases) {
    transport.answers.push_back(HttpResponse{200, c.answer});
    const ApiCallError error = c.enrollment ? api.startEnrollment("n", "i").error()
                                            : api.heartbeat("t", "os", {}, {}, {}).error();
    const ApiError apiError = apiErrorOf(error);
    EXPECT_EQ(apiError.failure, ApiFailure::of(Kind::transient)) << c.answer;
    EXPECT_TRUE(apiError.message.starts_with("the server's answer could not be read: "));
  }
}

TEST_F(AgentApiOperationsTest, SoftwareQueryOnlyWithAVersion) {
  ASSERT_TRUE(api.software("t", std::nullopt));
  EXPECT_EQ(transport.requests.back().url, "https://family.example/device-session/software");
  transport.answers.push_back(HttpResponse{200, "not json at all"});
  const auto bytes = api.software("t", "1.2.0.7");
  EXPECT_EQ(transport.requests.back().url,
            "https://family.example/device-session/software?version=1.2.0.7");
  EXPECT_EQ(bytes.value_or(""), "not json at all");
}

TEST_F(AgentApiOperationsTest, PlanAnswers) {
  enum class Outcome { plan, notAnObject, readerError };
  struct Case {
    const char* answer;
    Outcome outcome;
    std::string document;
    std::optional<int64_t> version;
  } cases[] = {
      {R"({"policy_version":7})", Outcome::plan, "{}", 7},
      {R"({"plan":{"timezone":"UTC"},"policy_version":"7"})", Outcome::plan,
       R"({"timezone":"UTC"})", std::nullopt},
      {R"({"plan":[1,2],"policy_version":2.5})", Outcome::plan, "[1,2]", std::nullopt},
      {R"({"plan":{ "a" : [ 1 ] }})", Outcome::plan, R"({"a":[1]})", std::nullopt},
      {R"({"plan":null})", Outcome::notAnObject, "", std::nullopt},
      {R"({"plan":"x"})", Outcome::notAnObject, "", std::nullopt},
      {R"({"plan":3})", Outcome::notAnObject, "", std::nullopt},
      {R"({"plan":true})", Outcome::notAnObject, "", std::nullopt},
      {R"([{"plan":{}}])", Outcome::notAnObject, "", std::nullopt},
      {"<html>", Outcome::readerError, "", std::nullopt},
      {"5", Outcome::readerError, "", std::nullopt},
      {"", Outcome::readerError, "", std::nullopt},
  };
  for (const auto& c : cases) {
    transport.answers.push_back(HttpResponse{200, c.answer});
    const auto plan = api.enforcementPlan("t");
    switch (c.outcome) {
      case Outcome::plan:
        ASSERT_TRUE(plan) << c.answer;
        EXPECT_EQ(plan->document, c.document) << c.answer;
        EXPECT_EQ(plan->version, c.version) << c.answer;
        break;
      case Outcome::notAnObject: {
        ASSERT_FALSE(plan) << c.answer;
        const ApiError error = apiErrorOf(plan.error());
        EXPECT_EQ(error.failure, ApiFailure::of(Kind::transient));
        EXPECT_EQ(error.message, "the plan was not an object");
        break;
      }
      case Outcome::readerError:
        ASSERT_FALSE(plan) << c.answer;
        EXPECT_TRUE(std::holds_alternative<JsonFault>(plan.error())) << c.answer;
        break;
    }
  }
}

TEST(AgentApiTest, RoutesByName) {
  EXPECT_EQ(kAllAgentRoutes.size(), 13u);
  for (AgentRoute route : kAllAgentRoutes) {
    EXPECT_EQ(routeFromName(routeName(route)), route);
  }
  EXPECT_FALSE(routeFromName("StartEnrollment"));
  EXPECT_EQ(routePath(AgentRoute::diagnostic), "/crash-reports");
  EXPECT_EQ(routeMethod(AgentRoute::scanSettings), "GET");
  EXPECT_EQ(routeMethod(AgentRoute::reportScanSettings), "POST");
}

}  // namespace
}  // namespace brindlecove
