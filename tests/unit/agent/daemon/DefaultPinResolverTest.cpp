/*
 * Sends real lookups through the default pin resolver and libcurl to a DNS-over-HTTPS server on
 * this machine. Each test scripts the server's next answer over its control paths, resolves a name
 * and then reads the server's log of requests. One server serves the whole suite, so its script
 * and log are reset before each test.
 */
#include "agent/daemon/DefaultPinResolver.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/sites/SafeSearchAddressPolicy.h"
#include "support/LocalTestServer.h"

namespace brindlecove {
namespace {

using nlohmann::json;
using testing::LocalDohServer;
using Addresses = std::vector<std::string>;
using Policy = SafeSearchAddressPolicy;

const std::string kGoogle(Policy::googleSafeSearchHost);
const std::string kDuck(Policy::duckDuckGoSafeHost);
const std::string kGoogleAddress = "216.239.38.120";

// aliases(3) gives hop1.example, hop2.example and hop3.example, a chain of exactly the length
// asked for.
json aliases(int count) {
  json names = json::array();
  for (int i = 1; i <= count; ++i) {
    names.push_back("hop" + std::to_string(i) + ".example");
  }
  return names;
}

// The lookup the daemon uses (the resolver over libcurl) against the local DNS-over-HTTPS
// server, over TLS with the server's throwaway CA trusted.
class DefaultPinResolverTest : public ::testing::Test {
 protected:
  // Runs before any fixture object is built, which transport_ relies on: its options read the CA
  // file's path from server_.
  static void SetUpTestSuite() { server_ = new LocalDohServer(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override { control("POST", "/_control/reset", json::object()); }

  static std::string endpoint() { return server_->baseUrl() + "/resolve"; }
  static CurlHttpTransport::Options testTrust() { return {.caFile = server_->caFile().string()}; }

  // A control call that fails marks the test as failed and yields a null value, and a body that is
  // not JSON yields a discarded one, so nothing here throws.
  json control(const std::string& method, const std::string& path, const json& body) {
    auto response = transport_.send({method, server_->baseUrl() + path, {}, body.dump()});
    EXPECT_TRUE(response && response->status == 200) << path;
    return response ? json::parse(response->body, nullptr, false) : json();
  }

  void script(json answer) { control("POST", "/_control/script", answer); }
  // The control calls are not in this log, which is why a single lookup can be expected to leave
  // exactly one entry.
  json requests() { return control("GET", "/_control/requests", json::object()); }

  static LocalDohServer* server_;
  CurlHttpTransport transport_{testTrust()};
};

LocalDohServer* DefaultPinResolverTest::server_ = nullptr;

TEST_F(DefaultPinResolverTest, AGoodAnswerComesFromOnePlainGet) {
  script({{"name", kGoogle}, {"addresses", {kGoogleAddress}}});
  EXPECT_EQ(defaultPinResolver(endpoint(), testTrust())(kGoogle), Addresses{kGoogleAddress});
  const json log = requests();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["method"], "GET");
  EXPECT_EQ(log[0]["path"], "/resolve");
  EXPECT_EQ(log[0]["query"], "name=forcesafesearch.google.com&type=A");
  EXPECT_EQ(log[0]["body"], "");
  // Only what the HTTP client itself sends: nothing that could identify the computer.
  for (const auto& [name, value] : log[0]["headers"].items()) {
    EXPECT_TRUE(name == "Host" || name == "Accept") << name << ": " << value;
  }
}

// Every case makes exactly one request: nothing is retried and no redirect is followed.
TEST_F(DefaultPinResolverTest, AnythingButATrustworthyAnswerIsEmpty) {
  const json good = {{"addresses", {kGoogleAddress}}};
  // Lays the changes over a good answer. with({{"status", 2}}) still carries the right address, so
  // an empty result comes from the status and not from a lack of addresses.
  auto with = [&good](json changes) {
    json script = good;
    script.update(changes);
    return script;
  };
  // Limits are tried on both sides: eight aliases pass and nine do not, 65,536 bytes pass and
  // 65,537 do not. One refused address voids the whole answer, even next to a good one. For Google
  // a fixed address is expected, while the privacy engine may have other public addresses but no
  // private one.
  struct Case {
    const char* name;
    std::string target;
    json script;
    Addresses expected;
  } cases[] = {
      {"eight aliases", kGoogle, with({{"cnames", aliases(8)}}), {kGoogleAddress}},
      {"a ninth alias", kGoogle, with({{"cnames", aliases(9)}}), {}},
      {"an alias loop", kGoogle, with({{"cnames", {"a.example", kGoogle}}}), {}},
      {"a redirect",
       kGoogle,
       with({{"redirect", endpoint() + "?name=" + kGoogle + "&type=A"}}),
       {}},
      {"HTTP 500 with a good body", kGoogle, with({{"http_status", 500}}), {}},
      {"DNS server failure", kGoogle, with({{"status", 2}}), {}},
      {"no such name", kGoogle, {{"addresses", json::array()}, {"status", 3}}, {}},
      {"a refused address", kGoogle, {{"addresses", {kGoogleAddress, "216.239.38.119"}}}, {}},
      {"a body of exactly the cap", kGoogle, with({{"size", 65'536}}), {kGoogleAddress}},
      {"a body one byte over the cap", kGoogle, with({{"size", 65'537}}), {}},
      {"a server slower than the time-out", kGoogle, with({{"delay", 10}}), {}},
      {"public addresses for the privacy engine",
       kDuck,
       {{"addresses", {"52.1.2.3", "52.1.2.4"}}},
       {"52.1.2.3", "52.1.2.4"}},
      {"a private address for the privacy engine", kDuck, {{"addresses", {"10.1.2.3"}}}, {}},
  };
  const auto resolve = defaultPinResolver(endpoint(), testTrust());
  for (const auto& c : cases) {
    // Clears the previous case's script and log, without which the count of one request would fail
    // from the second case on.
    control("POST", "/_control/reset", json::object());
    json script = c.script;
    // The server answers by name, so the script is tied to the target of the case here.
    script["name"] = c.target;
    this->script(script);
    EXPECT_EQ(resolve(c.target), c.expected) << c.name;
    EXPECT_EQ(requests().size(), 1u) << c.name;
  }
}

TEST_F(DefaultPinResolverTest, AnUntrustedCertificateGivesNothing) {
  // The scripted answer is a good one, so only the certificate can be the reason for an empty
  // result.
  script({{"name", kGoogle}, {"addresses", {kGoogleAddress}}});
  // The system's authorities do not know the test CA.
  EXPECT_TRUE(defaultPinResolver(endpoint())(kGoogle).empty());
  // The TLS handshake fails before any HTTP is sent, so not even the name looked up reaches the
  // server.
  EXPECT_TRUE(requests().empty());
}

}  // namespace
}  // namespace brindlecove
