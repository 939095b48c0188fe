/*
 * Tests the client side of the agent's HTTP interface: which server addresses are accepted, how
 * URLs and requests are built, and how answers become results or errors. A fake transport takes
 * the place of the network. It records each request for inspection and hands back the answers a
 * test has queued, one for each send. Failures are sorted into kinds by status and, for some
 * statuses, by words in the body; unreadable answers and lost connections count as transient.
 */
#include "core/AgentApi.h"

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
    // A std::string, because one case holds a NUL. Its explicit length of 29 covers the 22
    // characters before the NUL, the NUL, the five after it and the literal's own terminator.
    std::string address;
    // Holds the message expected for a refused address; nullopt means the address is accepted.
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

// For 401 and 403 the word "released" in the body, in any case, wins over unauthorized, and for
// 404 "expired" wins over misconfigured. The body has no say for a 500, which stays transient even
// if it reads "released". 408, 425 and 429 are transient and 409 is pending, while the other 4xx
// statuses here become misconfigured and keep their number.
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
  // The base loses surrounding blanks, a closing slash and its own query, so "/?old=1" leaves no
  // trace. Query values are form-encoded: in "1.2.3 (4)&x=y" the blank becomes + and the & and =
  // become %26 and %3d, which keeps the value from splitting into a second parameter.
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

  // Null members are dropped at the top level but kept inside nested objects, so last_error
  // vanishes from the body while "keep" stays.
  ASSERT_TRUE(api.sendRaw(
      AgentRoute::reportScanSettings,
      json{{"applied_version", 3}, {"last_error", nullptr}, {"nested", {{"keep", nullptr}}}},
      "token-1"));
  // Refers into the list that the next send extends, so it is read before that send and not after.
  const HttpRequest& post = transport.requests.at(0);
  EXPECT_EQ(post.method, "POST");
  EXPECT_EQ(post.idleTimeout, std::chrono::seconds(20));
  EXPECT_EQ(transport.header(0, "Accept"), "application/json");
  EXPECT_EQ(transport.header(0, "Authorization"), "Bearer token-1");
  EXPECT_EQ(transport.header(0, "Content-Type"), "application/json");
  EXPECT_EQ(post.body, R"({"applied_version":3,"nested":{"keep":null}})");

  // This route uses GET, so the given body is left out, and the Content-Type header with it.
  ASSERT_TRUE(api.sendRaw(AgentRoute::enforcementPlan, json{{"ignored", 1}}, "token-1"));
  EXPECT_EQ(transport.requests.at(1).method, "GET");
  EXPECT_FALSE(transport.requests.at(1).body);
  EXPECT_FALSE(transport.header(1, "Content-Type"));

  // Without a token there is no Authorization header at all, and an empty object is still sent as
  // a body.
  ASSERT_TRUE(api.sendRaw(AgentRoute::startEnrollment, json::object(), std::nullopt));
  EXPECT_FALSE(transport.header(2, "Authorization"));
  EXPECT_EQ(transport.requests.at(2).body, "{}");
}

TEST(AgentApiTest, BodyThatCannotBeWrittenIsNotSent) {
  FakeTransport transport;
  AgentApi api("https://family.example", transport);
  // The byte 0xFF is not UTF-8, so the body can't be written as JSON. The caller gets a JsonFault
  // instead of an ApiError, and the transport is never called.
  const auto result = api.sendRaw(AgentRoute::reportApps, json{{"label", "bad \xFF"}}, "t");
  ASSERT_FALSE(result);
  EXPECT_TRUE(std::holds_alternative<JsonFault>(result.error()));
  EXPECT_TRUE(transport.requests.empty());
}

ApiError apiErrorOf(const ApiCallError& error) {
  EXPECT_TRUE(std::holds_alternative<ApiError>(error));
  // If the variant holds something else, the check above records it and std::get then throws,
  // which ends the test.
  return std::get<ApiError>(error);
}

TEST(AgentApiTest, AnswersBecomeResultsOrErrors) {
  FakeTransport transport;
  AgentApi api("https://family.example", transport);

  transport.answers.push_back(HttpResponse{204, ""});
  EXPECT_TRUE(api.send<Empty>(AgentRoute::reportApps, json::object(), "t"));

  // Empty accepts any readable JSON, even an array, as well as a 204 without a body; what it
  // doesn't accept is text that fails to parse.
  transport.answers.push_back(HttpResponse{200, "[1, 2]"});
  EXPECT_TRUE(api.send<Empty>(AgentRoute::reportApps, json::object(), "t"));

  transport.answers.push_back(HttpResponse{200, "<html>"});
  auto garbage = api.send<Empty>(AgentRoute::reportApps, json::object(), "t");
  ASSERT_FALSE(garbage);
  ApiError error = apiErrorOf(garbage.error());
  EXPECT_EQ(error.failure, ApiFailure::of(Kind::transient));
  // Although the server answered 200, the error carries no status: the answer was unusable, not
  // refused.
  EXPECT_FALSE(error.status);
  EXPECT_TRUE(error.message.starts_with("the server's answer could not be read: "));

  transport.answers.push_back(HttpResponse{403, "Device Released"});
  auto refused = api.sendRaw(AgentRoute::heartbeat, std::nullopt, "t");
  ASSERT_FALSE(refused);
  error = apiErrorOf(refused.error());
  EXPECT_EQ(error.failure, ApiFailure::of(Kind::released));
  EXPECT_EQ(error.status, 403);
  EXPECT_EQ(error.message, "Device Released");

  // The transport's own error text becomes the message, and the missing status tells the caller
  // that no HTTP answer arrived.
  transport.answers.push_back(std::unexpected(std::string("Connection refused")));
  auto unreachable = api.sendRaw(AgentRoute::heartbeat, std::nullopt, "t");
  ASSERT_FALSE(unreachable);
  error = apiErrorOf(unreachable.error());
  EXPECT_EQ(error.failure, ApiFailure::of(Kind::transient));
  EXPECT_FALSE(error.status);
  EXPECT_EQ(error.message, "Connection refused");
}

TEST(AgentApiTest, RoutesByName) {
  // Pins the number of routes, so adding one means coming back here.
  EXPECT_EQ(kAllAgentRoutes.size(), 13u);
  for (AgentRoute route : kAllAgentRoutes) {
    EXPECT_EQ(routeFromName(routeName(route)), route);
  }
  // Names are matched with their exact case.
  EXPECT_FALSE(routeFromName("StartEnrollment"));
  EXPECT_EQ(routePath(AgentRoute::diagnostic), "/crash-reports");
  EXPECT_EQ(routeMethod(AgentRoute::scanSettings), "GET");
  EXPECT_EQ(routeMethod(AgentRoute::reportScanSettings), "POST");
}

}  // namespace
}  // namespace brindlecove
