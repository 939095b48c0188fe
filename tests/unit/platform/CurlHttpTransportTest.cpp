#include "platform/CurlHttpTransport.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <thread>
#include <vector>

#include "core/server/AgentApi.h"
#include "core/base/Text.h"
#include "support/LocalTestServer.h"

namespace brindlecove {
namespace {

using namespace std::chrono_literals;
using Kind = ApiFailure::Kind;
using nlohmann::json;
using testing::LocalFamilyServer;

// Talks to the local family server over real sockets, scripting its answers through its
// control routes.
class CurlHttpTransportTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new LocalFamilyServer(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override { control("/_control/reset", json::object()); }

  json control(const std::string& path, const json& body) {
    HttpRequest request{"POST", server_->baseUrl() + path, {}, body.dump()};
    auto response = transport_.send(request);
    EXPECT_TRUE(response && response->status == 200) << path;
    return response ? json::parse(response->body, nullptr, false) : json();
  }

  json connections() {
    auto response = transport_.send({"GET", server_->baseUrl() + "/_control/connections"});
    return response ? json::parse(response->body) : json();
  }

  json requestLog() {
    auto response = transport_.send({"GET", server_->baseUrl() + "/_control/requests"});
    return response ? json::parse(response->body) : json::array();
  }

  void script(json answer) {
    answer["method"] = "GET";
    answer["path"] = "/device-session/enforcement-plan";
    control("/_control/script", answer);
  }

  ApiResult<std::string> fetchPlan(std::chrono::milliseconds timeout = 20s) {
    AgentApi api(server_->baseUrl(), transport_, timeout);
    return api.sendRaw(AgentRoute::enforcementPlan, std::nullopt, "token");
  }

  static LocalFamilyServer* server_;
  CurlHttpTransport transport_;
};

LocalFamilyServer* CurlHttpTransportTest::server_ = nullptr;

std::string headerOf(const json& request, const std::string& name) {
  const json& headers = request["headers"];
  for (auto it = headers.begin(); it != headers.end(); ++it) {
    if (text::equalsIgnoringCase(it.key(), name)) {
      return it->get<std::string>();
    }
  }
  return "(absent)";
}

ApiError apiErrorOf(const ApiResult<std::string>& result) {
  EXPECT_FALSE(result);
  return result ? ApiError{} : std::get<ApiError>(result.error());
}

TEST_F(CurlHttpTransportTest, EveryRefusalIsClassifiedOverTheWire) {
  struct Case {
    int status;
    std::string body;
    ApiFailure expected;
  } cases[] = {
      {401, R"({"error":"unauthorized"})", ApiFailure::of(Kind::unauthorized)},
      {403, R"({"error":"Device Released"})", ApiFailure::of(Kind::released)},
      {404, R"({"error":"code expired"})", ApiFailure::of(Kind::expired)},
      {404, "", ApiFailure::misconfigured(404)},
      {408, "", ApiFailure::of(Kind::transient)},
      {409, R"({"error":"pending"})", ApiFailure::of(Kind::pending)},
      {418, "teapot", ApiFailure::misconfigured(418)},
      {422, "", ApiFailure::misconfigured(422)},
      {425, "", ApiFailure::of(Kind::transient)},
      {429, "", ApiFailure::of(Kind::transient)},
      {500, "released", ApiFailure::of(Kind::transient)},
      {503, "", ApiFailure::of(Kind::transient)},
  };
  for (const auto& c : cases) {
    script({{"status", c.status}, {"body", c.body}, {"times", 1}});
    const ApiError error = apiErrorOf(fetchPlan());
    EXPECT_EQ(error.failure, c.expected) << c.status << " " << c.body;
    EXPECT_EQ(error.status, c.status);
    EXPECT_EQ(error.message, c.body);
  }
}

TEST_F(CurlHttpTransportTest, SuccessCarriesTheHeadersAndBody) {
  script({{"status", 200}, {"body", R"({"plan":{}})"}, {"times", 1}});
  EXPECT_EQ(fetchPlan().value_or("(failed)"), R"({"plan":{}})");

  AgentApi api(server_->baseUrl(), transport_);
  const auto enrollment = api.startEnrollment("Mac", "ID");
  ASSERT_TRUE(enrollment);
  control("/_control/claim", {{"claim_token", enrollment->claimToken}});
  ASSERT_TRUE(api.sendRaw(AgentRoute::reportApps, json{{"apps", json::array()}, {"x", nullptr}},
                          enrollment->sessionToken));
  const json last = requestLog().back();
  EXPECT_EQ(last["method"], "POST");
  EXPECT_EQ(last["path"], "/device-session/apps");
  EXPECT_EQ(last["body"], R"({"apps":[]})");
  const json headers = last["headers"];
  auto header = [&](const std::string& name) {
    for (auto it = headers.begin(); it != headers.end(); ++it) {
      if (text::equalsIgnoringCase(it.key(), name)) {
        return it->get<std::string>();
      }
    }
    return std::string("(absent)");
  };
  EXPECT_EQ(header("Authorization"), "Bearer " + enrollment->sessionToken);
  EXPECT_EQ(header("Accept"), "application/json");
  EXPECT_EQ(header("Content-Type"), "application/json");
}

TEST_F(CurlHttpTransportTest, RedirectIsTransientAndNeverFollowed) {
  script({{"status", 302},
          {"headers", {{"Location", server_->baseUrl() + "/device-session/status"}}},
          {"times", 1}});
  const ApiError error = apiErrorOf(fetchPlan());
  EXPECT_EQ(error.failure, ApiFailure::of(Kind::transient));
  EXPECT_EQ(error.status, 302);
  EXPECT_EQ(requestLog().size(), 1u) << "the bearer token must not travel to the new address";
}

TEST_F(CurlHttpTransportTest, StalledServerEndsInTheIdleTimeout) {
  script({{"status", 200}, {"body", "{}"}, {"stall", 30}, {"times", 1}});
  const ApiError error = apiErrorOf(fetchPlan(1s));
  EXPECT_EQ(error.failure, ApiFailure::of(Kind::transient));
  EXPECT_FALSE(error.status);
}

TEST_F(CurlHttpTransportTest, SlowButMovingAnswerIsNotCutOff) {
  script({{"status", 200},
          {"body", std::string(12, 'x')},
          {"trickle", {{"chunk", 2}, {"interval", 0.3}}},
          {"times", 1}});
  EXPECT_EQ(fetchPlan(1s).value_or("(failed)"), std::string(12, 'x'));
}

// The request limit is a silence limit: an answer that keeps moving, however slowly, is
// read to its end; these two run at the real 20 seconds.
TEST_F(CurlHttpTransportTest, AByteEveryTwelveSecondsForAMinuteArrivesWhole) {
  script({{"status", 200},
          {"body", "[1,22]"},  // 6 bytes: the last one 60 s after the first
          {"trickle", {{"chunk", 1}, {"interval", 12}}},
          {"times", 1}});
  EXPECT_EQ(fetchPlan().value_or("(failed)"), "[1,22]");
}

TEST_F(CurlHttpTransportTest, TwentyOneSecondsOfSilenceIsTransient) {
  script({{"status", 200}, {"body", "{}"}, {"delay", 21}, {"times", 1}});
  const ApiError error = apiErrorOf(fetchPlan());
  EXPECT_EQ(error.failure, ApiFailure::of(Kind::transient));
  EXPECT_FALSE(error.status);
  EXPECT_EQ(error.message, "no data arrived for 20 seconds");
}

TEST_F(CurlHttpTransportTest, SilenceInTheMiddleOfTheBodyEndsTheRequest) {
  script({{"status", 200},
          {"body", "{}"},
          {"trickle", {{"chunk", 1}, {"interval", 3}}},
          {"times", 1}});
  const ApiError error = apiErrorOf(fetchPlan(1500ms));
  EXPECT_EQ(error.failure, ApiFailure::of(Kind::transient));
  EXPECT_EQ(error.message, "no data arrived for 1500 milliseconds");
}

TEST_F(CurlHttpTransportTest, OversizedAnswerIsTransient) {
  CurlHttpTransport small(CurlHttpTransport::Options{.maxBodyBytes = 1000});
  script({{"status", 200}, {"body", std::string(5000, 'x')}, {"times", 1}});
  AgentApi api(server_->baseUrl(), small);
  const auto result = api.sendRaw(AgentRoute::enforcementPlan, std::nullopt, "t");
  EXPECT_EQ(apiErrorOf(result).failure, ApiFailure::of(Kind::transient));
}

TEST_F(CurlHttpTransportTest, PerRequestCapAndTotalTimeout) {
  const std::string url = server_->baseUrl() + "/device-enrollment/start";
  HttpRequest request{"POST", url, {}, "{}"};
  request.maxBodyBytes = 65'536;
  control("/_control/script", {{"method", "POST"},
                               {"path", "/device-enrollment/start"},
                               {"body", std::string(65'536, 'x')},
                               {"times", 1}});
  const auto exact = transport_.send(request);
  ASSERT_TRUE(exact) << exact.error();
  EXPECT_EQ(exact->body.size(), 65'536u);

  control("/_control/script", {{"method", "POST"},
                               {"path", "/device-enrollment/start"},
                               {"body", std::string(1'000'000, 'x')},
                               {"times", 1}});
  const auto tooLarge = transport_.send(request);
  ASSERT_FALSE(tooLarge);
  EXPECT_EQ(tooLarge.error(), "the answer is larger than 65536 bytes");

  // A body that keeps trickling in never trips the idle timeout; the total one ends it.
  control("/_control/script", {{"method", "POST"},
                               {"path", "/device-enrollment/start"},
                               {"body", std::string(100, 'x')},
                               {"trickle", {{"chunk", 1}, {"interval", 0.1}}},
                               {"times", 1}});
  request.totalTimeout = std::chrono::milliseconds(500);
  EXPECT_FALSE(transport_.send(request));
}

TEST_F(CurlHttpTransportTest, NobodyListeningIsTransient) {
  AgentApi api("http://127.0.0.1:1", transport_);
  const auto result = api.sendRaw(AgentRoute::heartbeat, json::object(), "t");
  EXPECT_EQ(apiErrorOf(result).failure, ApiFailure::of(Kind::transient));
}

TEST_F(CurlHttpTransportTest, HeaderWithALineBreakIsNeverSent) {
  AgentApi api(server_->baseUrl(), transport_);
  const auto result = api.sendRaw(AgentRoute::heartbeat, json::object(), "t\r\nX-Evil: 1");
  EXPECT_EQ(apiErrorOf(result).failure, ApiFailure::of(Kind::transient));
  EXPECT_TRUE(requestLog().empty());
}

TEST_F(CurlHttpTransportTest, RequestsShareOneConnectionAndCarryNothingOfEachOther) {
  // A transport of its own, so that the control requests' connection is not counted.
  CurlHttpTransport transport;
  const std::string url = server_->baseUrl() + "/device-session/status";
  ASSERT_TRUE(transport.send({"POST", url, {{"Authorization", "Bearer secret"}}, "{\"a\":1}"}));
  ASSERT_TRUE(transport.send({"GET", url}));
  ASSERT_TRUE(transport.send({"PUT", url, {{"X-Other", "1"}}}));
  ASSERT_TRUE(transport.send({"GET", url}));

  EXPECT_EQ(connections()["accepted"], 1);
  const json log = requestLog();
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(headerOf(log[0], "Authorization"), "Bearer secret");
  EXPECT_EQ(log[1]["method"], "GET");
  EXPECT_EQ(log[1]["body"], "");
  EXPECT_EQ(headerOf(log[1], "Authorization"), "(absent)");
  EXPECT_EQ(log[2]["method"], "PUT");
  EXPECT_EQ(headerOf(log[3], "X-Other"), "(absent)");
  EXPECT_EQ(headerOf(log[3], "Cookie"), "(absent)");
}

TEST_F(CurlHttpTransportTest, AFailedRequestLeavesTheNextOneWhole) {
  CurlHttpTransport transport(CurlHttpTransport::Options{.maxBodyBytes = 1000});
  const std::string url = server_->baseUrl() + "/device-session/enforcement-plan";
  script({{"status", 200}, {"body", std::string(5000, 'x')}, {"times", 1}});
  EXPECT_FALSE(transport.send({"GET", url}));
  script({{"status", 200}, {"body", "{}"}, {"times", 1}});
  const auto answer = transport.send({"GET", url});
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body, "{}");
}

TEST_F(CurlHttpTransportTest, ThreadsSendAtOnceOverConnectionsOfTheirOwn) {
  CurlHttpTransport transport;
  const std::string url = server_->baseUrl() + "/device-session/status";
  constexpr int kThreads = 4;
  constexpr int kRequests = 5;
  std::vector<int> answered(kThreads, 0);
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kRequests; ++i) {
          const std::string token = "Bearer t" + std::to_string(t);
          if (transport.send({"GET", url, {{"Authorization", token}}})) {
            ++answered[t];
          }
        }
      });
    }
  }
  EXPECT_EQ(answered, std::vector<int>(kThreads, kRequests));
  EXPECT_LE(connections()["accepted"].get<int>(), kThreads);
  std::vector<int> perToken(kThreads, 0);
  for (const json& request : requestLog()) {
    const std::string token = headerOf(request, "Authorization");
    ASSERT_TRUE(token.starts_with("Bearer t")) << token;
    ++perToken.at(std::stoi(token.substr(8)));
  }
  EXPECT_EQ(perToken, std::vector<int>(kThreads, kRequests));
}

TEST(CurlHttpTransportTlsTest, RequestsShareOneTlsConnectionAndANewOneResumesTheSession) {
  LocalFamilyServer server(/*tls=*/true);
  CurlHttpTransport control(CurlHttpTransport::Options{.caFile = server.caFile().string()});
  auto connections = [&] {
    auto answer = control.send({"GET", server.baseUrl() + "/_control/connections"});
    return answer ? json::parse(answer->body) : json();
  };
  ASSERT_TRUE(control.send({"POST", server.baseUrl() + "/_control/reset", {}, "{}"}));

  CurlHttpTransport transport(CurlHttpTransport::Options{.caFile = server.caFile().string()});
  const std::string url = server.baseUrl() + "/device-session/status";
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(transport.send({"GET", url}));
  }
  EXPECT_EQ(connections(), (json{{"accepted", 1}, {"resumed", 0}}));

  // The server ends the connection after this answer; the next one opens a new connection
  // and resumes the TLS session instead of a full handshake.
  ASSERT_TRUE(control.send({"POST",
                            server.baseUrl() + "/_control/script",
                            {},
                            json{{"method", "GET"},
                                 {"path", "/device-session/status"},
                                 {"headers", {{"Connection", "close"}}},
                                 {"times", 1}}
                                .dump()}));
  ASSERT_TRUE(transport.send({"GET", url}));
  ASSERT_TRUE(transport.send({"GET", url}));
  EXPECT_EQ(connections(), (json{{"accepted", 2}, {"resumed", 1}}));
}

TEST(CurlHttpTransportTlsTest, UnknownAuthorityIsTransientAndTheTrustedOneWorks) {
  LocalFamilyServer server(/*tls=*/true);
  CurlHttpTransport systemTrust;
  AgentApi untrusting(server.baseUrl(), systemTrust);
  const auto refused = untrusting.sendRaw(AgentRoute::heartbeat, json::object(), "t");
  ASSERT_FALSE(refused);
  EXPECT_EQ(std::get<ApiError>(refused.error()).failure, ApiFailure::of(Kind::transient));

  CurlHttpTransport testTrust(CurlHttpTransport::Options{.caFile = server.caFile().string()});
  AgentApi trusting(server.baseUrl(), testTrust);
  EXPECT_TRUE(trusting.sendRaw(
      AgentRoute::startEnrollment,
      json{{"display_name", "Mac"}, {"platform", "macos"}, {"installation_id", "X"}},
      std::nullopt));
}

}  // namespace
}  // namespace brindlecove
