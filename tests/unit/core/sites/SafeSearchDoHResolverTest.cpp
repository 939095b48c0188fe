/*
 * Checks how a DNS-over-HTTPS answer in JSON becomes a list of addresses for a restricted search
 * host. The parse tests feed bodies built by record, answerFor and chainOf straight to
 * SafeSearchDoHResolver::parse. The resolve tests queue responses in a fake transport first, then
 * call resolve and look at the result and at the requests sent. Failure of any kind shows up as an
 * empty list, so callers cannot tell the reasons apart.
 */
#include "core/sites/SafeSearchDoHResolver.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/sites/SafeSearchAddressPolicy.h"
#include "support/FakeHttpTransport.h"

namespace brindlecove {
namespace {

using nlohmann::json;
using testing::FakeTransport;
using Addresses = std::vector<std::string>;
using Policy = SafeSearchAddressPolicy;

const std::string kGoogle(Policy::googleSafeSearchHost);
const std::string kDuck(Policy::duckDuckGoSafeHost);
const std::string kGoogleAddress = "216.239.38.120";

// Type 1 is an A record, 5 a CNAME and 28 an AAAA. The data is a json value, not a string, so that
// a case can pass a number where an address or name belongs.
json record(const std::string& name, int type, const json& data) {
  return {{"name", name}, {"type", type}, {"TTL", 300}, {"data", data}};
}

json answerFor(const std::string& question, json records) {
  // The arrays are spelled json::array because a bare brace list of pairs can be taken for an
  // object.
  return {{"Status", 0},
          {"TC", false},
          {"Question", json::array({{{"name", question}, {"type", 1}}})},
          {"Answer", std::move(records)}};
}

// A chain of `aliases` CNAME records from the Google host, ending in one good A record.
json chainOf(int aliases) {
  json records = json::array();
  std::string current = kGoogle + ".";
  // Each turn adds one alias and makes its target the owner of the next record. chainOf(2) gives
  // the Google host to hop1, hop1 to hop2, then the address under hop2; chainOf(0) gives the
  // address alone.
  for (int i = 1; i <= aliases; ++i) {
    const std::string next = "hop" + std::to_string(i) + ".example.";
    records.push_back(record(current, 5, next));
    current = next;
  }
  records.push_back(record(current, 1, kGoogleAddress));
  return answerFor(kGoogle + ".", records);
}

TEST(SafeSearchDoHResolverTest, ParseChecksTheAnswer) {
  const std::string q = kGoogle + ".";
  const json good = answerFor(q, json::array({record(q, 1, kGoogleAddress)}));
  // Both helpers change one key in a copy of the good answer, so a case that comes out empty does
  // so for that one reason.
  auto with = [&](const char* key, json value) {
    json answer = good;
    answer[key] = std::move(value);
    return answer.dump();
  };
  auto without = [&](const char* key) {
    json answer = good;
    answer.erase(key);
    return answer.dump();
  };
  // A single bad address empties the whole result instead of being skipped, whereas records of
  // other types are passed over. The question must match the asked host exactly, lower case and
  // with the final point, although parse is given the name without that point.
  struct Case {
    const char* name;
    std::string body;
    Addresses expected;
  } cases[] = {
      {"plain A record", good.dump(), {kGoogleAddress}},
      {"not JSON", "{", {}},
      {"not an object", "[]", {}},
      {"server failure", with("Status", 2), {}},
      {"no status", without("Status"), {}},
      {"status as text", with("Status", "0"), {}},
      {"status as false", with("Status", false), {}},
      {"no answer", without("Answer"), {}},
      {"answer not a list", with("Answer", json::object()), {}},
      {"an answer element not an object",
       with("Answer", json::array({record(q, 1, kGoogleAddress), 7})),
       {}},
      {"no question", without("Question"), {}},
      {"two questions",
       with("Question", json::array({{{"name", q}, {"type", 1}}, {{"name", q}, {"type", 1}}})),
       {}},
      {"question for AAAA", with("Question", json::array({{{"name", q}, {"type", 28}}})), {}},
      {"question without final point",
       with("Question", json::array({{{"name", kGoogle}, {"type", 1}}})),
       {}},
      {"question in another case",
       with("Question", json::array({{{"name", "ForceSafeSearch.google.com."}, {"type", 1}}})),
       {}},
      {"no A record", with("Answer", json::array()), {}},
      {"A record for another name",
       with("Answer", json::array({record("www.google.com.", 1, kGoogleAddress)})),
       {}},
      {"one good and one bad address",
       with("Answer", json::array({record(q, 1, kGoogleAddress), record(q, 1, "216.239.38.119")})),
       {}},
      {"A record data not a string", with("Answer", json::array({record(q, 1, 42)})), {}},
      {"other types ignored, duplicates kept",
       with("Answer", json::array({record(q, 1, kGoogleAddress), record(q, 28, "::1"),
                                   record(q, 1, kGoogleAddress)})),
       {kGoogleAddress, kGoogleAddress}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SafeSearchDoHResolver::parse(c.body, kGoogle), c.expected) << c.name;
  }
}

TEST(SafeSearchDoHResolverTest, ParseFollowsCnameChains) {
  const std::string q = kGoogle + ".";
  // Up to eight aliases are followed and a ninth gives nothing. A missing final point in an alias
  // is made good, so edge.example finds edge.example., but case is not. Two aliases for one name
  // or a loop give nothing. Where the asked name has both an address and an alias, the single
  // address expected shows that just the end of the chain counts.
  struct Case {
    const char* name;
    json answer;
    Addresses expected;
  } cases[] = {
      {"one alias", chainOf(1), {kGoogleAddress}},
      {"eight aliases", chainOf(8), {kGoogleAddress}},
      {"a ninth alias", chainOf(9), {}},
      {"alias without final point",
       answerFor(q, json::array({record(q, 5, "edge.example"),
                                 record("edge.example.", 1, kGoogleAddress)})),
       {kGoogleAddress}},
      {"two aliases for one name",
       answerFor(q, json::array({record(q, 5, "a.example."), record(q, 5, "b.example."),
                                 record("a.example.", 1, kGoogleAddress)})),
       {}},
      {"a loop",
       answerFor(q, json::array({record(q, 5, "a.example."), record("a.example.", 5, q)})),
       {}},
      {"alias data not a string", answerFor(q, json::array({record(q, 5, 1)})), {}},
      {"A records of the asked name are not used past an alias",
       answerFor(q, json::array({record(q, 1, kGoogleAddress), record(q, 5, "a.example."),
                                 record("a.example.", 1, kGoogleAddress)})),
       {kGoogleAddress}},
      {"a broken chain",
       answerFor(
           q, json::array({record(q, 5, "a.example."), record("b.example.", 1, kGoogleAddress)})),
       {}},
      {"names compared exactly",
       answerFor(
           q, json::array({record(q, 5, "a.example."), record("A.example.", 1, kGoogleAddress)})),
       {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SafeSearchDoHResolver::parse(c.answer.dump(), kGoogle), c.expected) << c.name;
  }
}

TEST(SafeSearchDoHResolverTest, AddressesAreCheckedForTheAskedHost) {
  const std::string q = kDuck + ".";
  auto answer = [&](Addresses addresses) {
    json records = json::array({record(q, 5, "edge.example.")});
    for (const auto& address : addresses) {
      records.push_back(record("edge.example.", 1, address));
    }
    return answerFor(q, records).dump();
  };
  EXPECT_EQ(SafeSearchDoHResolver::parse(answer({"52.1.2.3", "52.1.2.4"}), kDuck),
            (Addresses{"52.1.2.3", "52.1.2.4"}));
  // One private address among public ones refuses them all, even for a host that has no fixed
  // address.
  EXPECT_TRUE(SafeSearchDoHResolver::parse(answer({"52.1.2.3", "10.0.0.1"}), kDuck).empty());
  // The Google host accepts only its own fixed address, whatever the alias's name.
  EXPECT_TRUE(SafeSearchDoHResolver::parse(answer({"52.1.2.3"}), kGoogle).empty());
}

class ResolveTest : public ::testing::Test {
 protected:
  std::string goodAnswer() const {
    return answerFor(kGoogle + ".", json::array({record(kGoogle + ".", 1, kGoogleAddress)})).dump();
  }

  // Declared before the resolver, which is built with it and sees answers queued later; members
  // are destroyed in reverse order, so the transport outlives its user.
  FakeTransport transport;
  SafeSearchDoHResolver resolver{transport, "https://dns.example/resolve"};
};

TEST_F(ResolveTest, AsksOnceWithAPlainGet) {
  transport.answers.push_back(HttpResponse{200, goodAnswer()});
  EXPECT_EQ(resolver.resolve(kGoogle), Addresses{kGoogleAddress});
  ASSERT_EQ(transport.requests.size(), 1u);
  const HttpRequest& request = transport.requests.front();
  EXPECT_EQ(request.method, "GET");
  // The name is sent without the final point, while the question in the answer carries it.
  EXPECT_EQ(request.url, "https://dns.example/resolve?name=forcesafesearch.google.com&type=A");
  EXPECT_TRUE(request.headers.empty());
  EXPECT_FALSE(request.body);
  EXPECT_EQ(request.idleTimeout, std::chrono::seconds(3));
  EXPECT_EQ(request.totalTimeout, std::chrono::seconds(3));
  EXPECT_EQ(request.maxBodyBytes, 65'536u);
}

TEST_F(ResolveTest, AnythingButAGoodAnswerIsEmpty) {
  std::string oversized = goodAnswer();
  // The spaces go in before the closing brace, where JSON allows them, so the body remains a good
  // answer and its size alone decides. This one ends at 65,537 bytes, one over the cap.
  oversized.insert(oversized.size() - 1, 65'536 - oversized.size() + 1, ' ');
  struct Case {
    const char* name;
    // The 301 and 500 rows carry a good body on purpose: the status must refuse them before the
    // addresses count.
    std::expected<HttpResponse, std::string> answer;
  } cases[] = {
      {"transport failure (time-out, TLS, too large)", std::unexpected("timed out")},
      {"a refused redirect", HttpResponse{301, goodAnswer()}},
      {"server error", HttpResponse{500, goodAnswer()}},
      {"a body over the cap", HttpResponse{200, oversized}},
      {"empty body", HttpResponse{200, ""}},
  };
  for (const auto& c : cases) {
    transport.answers.push_back(c.answer);
    EXPECT_TRUE(resolver.resolve(kGoogle).empty()) << c.name;
  }
  std::string atTheCap = goodAnswer();
  // Padded to exactly 65,536 bytes, which must still be accepted: the cap is inclusive.
  atTheCap.insert(atTheCap.size() - 1, 65'536 - atTheCap.size(), ' ');
  transport.answers.push_back(HttpResponse{200, atTheCap});
  EXPECT_EQ(resolver.resolve(kGoogle), Addresses{kGoogleAddress});
}

TEST_F(ResolveTest, UnknownHostsAndUnusableEndpointsSendNothing) {
  EXPECT_TRUE(resolver.resolve("www.google.com").empty());
  EXPECT_TRUE(resolver.resolve("example.com").empty());
  // An endpoint must start with https and have no query of its own, since resolve appends its
  // parameters after a question mark.
  for (const char* endpoint : {"http://dns.example/resolve", "https://dns.example/resolve?x=1",
                               "dns.example/resolve", ""}) {
    EXPECT_TRUE(SafeSearchDoHResolver(transport, endpoint).resolve(kGoogle).empty()) << endpoint;
  }
  // The resolvers above share this transport, so one check covers every call in the test.
  EXPECT_TRUE(transport.requests.empty());
}

}  // namespace
}  // namespace brindlecove
