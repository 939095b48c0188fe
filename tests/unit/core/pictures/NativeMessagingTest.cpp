/*
 * Drives the native messaging host in memory: requests are built as JSON, then passed straight to
 * handle or framed behind a length and fed through serve, and the replies are compared. Input
 * plays standard input and Output collects what is written; both hand out callbacks that point
 * back at the object, so it must outlive the call under test. The fake classifier supplies the
 * card, the verdict and the failure reason, and records the pictures it is handed. Together the
 * expectations fix an order of checks: request id, outer shape, gate, picture, verdict.
 */
#include "core/pictures/NativeMessaging.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>

#include <nlohmann/json.hpp>

#include "support/FakeBrowserClassifier.h"

namespace brindlecove {
namespace {

using nlohmann::json;
using testing::FakeBrowserClassifier;
using testing::measuredCard;

constexpr char kStatus[] = R"({"v":1,"id":"r1","type":"status"})";
// "hello" in standard base64.
constexpr char kPicture[] = "aGVsbG8=";

std::string classifyRequest(const std::string& data, const std::string& format = "png") {
  return json{{"v", 1}, {"id", "c1"}, {"type", "classify"}, {"format", format}, {"data", data}}
      .dump();
}

// The length is copied in the machine's own byte order, as native messaging wants it, so these
// four bytes differ between little-endian and big-endian hosts.
std::string header(uint32_t length) {
  std::string bytes(sizeof length, '\0');
  std::memcpy(bytes.data(), &length, sizeof length);
  return bytes;
}

std::string framed(std::string_view body) {
  return header(static_cast<uint32_t>(body.size())) + std::string(body);
}

// Standard input as the browser feeds it: exact reads, fewer bytes only at the end.
class Input {
 public:
  explicit Input(std::string bytes) : bytes_(std::move(bytes)) {}
  // The callback captures this, so the Input must neither move nor go out of scope while it is in
  // use. At the end it returns an empty string, not nullopt.
  NativeMessaging::Read reader() {
    return [this](std::size_t count) -> std::optional<std::string> {
      // Records the size asked for, not the size delivered, so a test can tell whether a body was
      // ever requested.
      requested_.push_back(count);
      // at_ never passes the size, so the subtraction cannot wrap. With header(10) and six body
      // bytes, a read of 4 leaves 6, and the read of 10 returns those 6.
      const std::size_t n = std::min(count, bytes_.size() - at_);
      std::string out = bytes_.substr(at_, n);
      at_ += n;
      return out;
    };
  }
  std::size_t consumed() const { return at_; }
  const std::vector<std::size_t>& requested() const { return requested_; }

 private:
  std::string bytes_;
  std::size_t at_ = 0;
  std::vector<std::size_t> requested_;
};

// Each reply's body, taken apart from the written frames.
struct Output {
  std::vector<std::string> writes;
  NativeMessaging::Write writer() {
    return [this](std::string_view bytes) { writes.emplace_back(bytes); };
  }
  // Relies on one write per frame: a header written apart from its body would fail the length
  // check here.
  std::vector<json> replies() const {
    std::vector<json> out;
    for (const auto& w : writes) {
      uint32_t length = 0;
      std::memcpy(&length, w.data(), sizeof length);
      EXPECT_EQ(length, w.size() - sizeof length);
      out.push_back(json::parse(w.substr(sizeof length)));
    }
    return out;
  }
};

// Parsing hides key order and spacing, so tests that pin the exact text call handle directly.
// EXPECT is used because ASSERT cannot return from a function with a value; a missing reply then
// yields a null json instead of dereferencing an empty optional.
json reply(std::string_view request, const BrowserImageClassifying* classifier) {
  const auto bytes = NativeMessaging::handle(request, classifier);
  EXPECT_TRUE(bytes) << request;
  return bytes ? json::parse(*bytes) : json();
}

// Meets all the gate's conditions: a card, measured by this project, and no reason set. Tests
// break one condition at a time from here.
FakeBrowserClassifier readyClassifier() {
  FakeBrowserClassifier classifier;
  classifier.card_ = measuredCard();
  classifier.verdict_ = ImageVerdict{true, 0.9, "unsafe"};
  return classifier;
}

// Has to agree with the card from measuredCard, since whole model objects are compared with it.
const json kModel = {{"measured_by_this_project", true},
                     {"name", "Test model"},
                     {"version", "2.1"}};

// Compares raw text, because a parsed comparison would accept any key order. Without a model the
// key stays in the reply as null.
TEST(NativeMessagingTest, StatusRepliesAreCompactWithSortedKeys) {
  EXPECT_EQ(*NativeMessaging::handle(kStatus, nullptr),
            R"({"id":"r1","model":null,"state":"unavailable","type":"status","v":1})");
  const auto classifier = readyClassifier();
  EXPECT_EQ(*NativeMessaging::handle(kStatus, &classifier),
            R"({"id":"r1","model":{"measured_by_this_project":true,"name":"Test model",)"
            R"("version":"2.1"},"state":"ready","type":"status","v":1})");
}

// The gate looks at the card, then the measurement, then the reason. A model that fails one of the
// last two still returns its card, so the reply can name it.
TEST(NativeMessagingTest, GateFollowsCardMeasurementAndReason) {
  FakeBrowserClassifier noCard;
  FakeBrowserClassifier unmeasured;
  unmeasured.card_ = measuredCard();
  unmeasured.card_->measuredByThisProject = false;
  unmeasured.reason_ = "also broken";  // the measurement is looked at first
  FakeBrowserClassifier broken;
  broken.card_ = measuredCard();
  broken.reason_ = "could not load";
  const auto ready = readyClassifier();

  using Gate = NativeMessaging::GateState;
  // The outer parentheses keep the comma inside the braces from splitting the macro's arguments.
  EXPECT_EQ(NativeMessaging::gate(nullptr), (Gate{"unavailable", std::nullopt}));
  EXPECT_EQ(NativeMessaging::gate(&noCard), (Gate{"unavailable", std::nullopt}));
  EXPECT_EQ(NativeMessaging::gate(&unmeasured), (Gate{"model_not_accepted", unmeasured.card_}));
  EXPECT_EQ(NativeMessaging::gate(&broken), (Gate{"unavailable", broken.card_}));
  EXPECT_EQ(NativeMessaging::gate(&ready), (Gate{"ready", ready.card_}));
}

// Without a usable id there is nothing to address an answer to, so handle returns nullopt rather
// than a rejection.
TEST(NativeMessagingTest, RequestsThatGetNoReply) {
  const auto classifier = readyClassifier();
  const std::string cases[] = {
      "",
      "not json",
      "[1,2]",
      "\"status\"",
      R"({"v":1,"type":"status"})",
      R"({"v":1,"id":"","type":"status"})",
      R"({"v":1,"id":")" + std::string(65, 'a') + R"(","type":"status"})",
      R"({"v":1,"id":"a b","type":"status"})",
      R"({"v":1,"id":"caf\u00e9","type":"status"})",
      R"({"v":1,"id":7,"type":"status"})",
      R"({"v":1,"id":"a.b","type":"status"})",
  };
  for (const auto& request : cases) {
    EXPECT_EQ(NativeMessaging::handle(request, &classifier), std::nullopt) << request;
  }
  // 63 letters and an underscore make 64 characters, the longest id accepted; the 65 above are one
  // too many.
  EXPECT_TRUE(NativeMessaging::handle(
      R"({"v":1,"id":")" + std::string(63, 'Z') + R"(_","type":"status"})", &classifier));
}

// A usable id but a bad version, type or extra key gets a rejection with a null model, even though
// the classifier is ready. The reply's own v stays 1 whatever the request sent.
TEST(NativeMessagingTest, RejectedRequestsCarryNoModel) {
  const auto classifier = readyClassifier();
  struct Case {
    std::string request;
    // The type expected in the reply: exactly "status" is echoed, and anything else, missing or
    // not a string included, comes back as "classify".
    std::string type;
  } cases[] = {
      {R"({"v":true,"id":"a","type":"status"})", "status"},
      {R"({"v":"1","id":"a","type":"status"})", "status"},
      {R"({"v":2,"id":"a","type":"status"})", "status"},
      {R"({"v":0.5,"id":"a","type":"status"})", "status"},
      {R"({"id":"a","type":"status"})", "status"},
      {R"({"v":1,"id":"a","type":"status","extra":0})", "status"},
      {R"({"v":1,"id":"a","type":"scan"})", "classify"},
      {R"({"v":1,"id":"a"})", "classify"},
      {R"({"v":1,"id":"a","type":5})", "classify"},
      {R"({"v":1,"id":"a","type":"Status"})", "classify"},
  };
  for (const auto& c : cases) {
    const json answer = reply(c.request, &classifier);
    EXPECT_EQ(
        answer,
        (json{{"id", "a"}, {"model", nullptr}, {"state", "rejected"}, {"type", c.type}, {"v", 1}}))
        << c.request;
  }
  // A fractional version counts by its whole part: 1.5 passes as 1, while 0.5 above is refused as
  // 0.
  EXPECT_EQ(reply(R"({"v":1.5,"id":"a","type":"status"})", &classifier)["state"], "ready");
}

// Here the outer request is sound, so the gate has already been consulted and its card goes into
// the rejection, unlike the null model of the previous test.
TEST(NativeMessagingTest, ClassifyRequestsBreakingARuleCarryTheGatesCard) {
  const auto classifier = readyClassifier();
  // The format must be present and match in lower case. The base64 entries each break one strict
  // rule: "aGVsbG8" has 7 characters and lacks its padding, others hold white space or the
  // URL-safe - and _, and the rest have misplaced or excess padding.
  const std::string cases[] = {
      classifyRequest(kPicture, "gif"),
      classifyRequest(kPicture, "PNG"),
      json{{"v", 1}, {"id", "c1"}, {"type", "classify"}, {"data", kPicture}}.dump(),
      json{{"v", 1}, {"id", "c1"}, {"type", "classify"}, {"format", "png"}}.dump(),
      json{{"v", 1}, {"id", "c1"}, {"type", "classify"}, {"format", "png"}, {"data", 5}}.dump(),
      classifyRequest(""),
      classifyRequest(std::string(NativeMessaging::maxDataChars + 4, 'A')),
      // Not strict standard base64.
      classifyRequest("aGVsbG8"),
      classifyRequest("aGVs bG8="),
      classifyRequest("aGVsbG8=\n"),
      classifyRequest(" aGVsbG8="),
      classifyRequest("aGV-bG8="),
      classifyRequest("aGV_bG8="),
      classifyRequest("aG=sbG8="),
      classifyRequest("a==="),
      classifyRequest("===="),
      classifyRequest("aGVsbG8=aGVsbG8="),
  };
  for (const auto& request : cases) {
    const json answer = reply(request, &classifier);
    EXPECT_EQ(answer["state"], "rejected") << request;
    EXPECT_EQ(answer["model"], kModel) << request;
    EXPECT_EQ(answer["type"], "classify");
    EXPECT_FALSE(answer.contains("flagged")) << request;
  }
  // pictures_ gathers over the whole loop, so this one check covers every case.
  EXPECT_TRUE(classifier.pictures_.empty());
}

TEST(NativeMessagingTest, ClassifyWithoutAReadyModelAnswersTheGate) {
  FakeBrowserClassifier unmeasured = readyClassifier();
  unmeasured.card_->measuredByThisProject = false;
  FakeBrowserClassifier broken = readyClassifier();
  broken.reason_ = "could not load";

  json answer = reply(classifyRequest(kPicture), &unmeasured);
  EXPECT_EQ(answer["state"], "model_not_accepted");
  // The card is reported even when the model is not accepted, with the flag that explains why.
  EXPECT_EQ(answer["model"]["measured_by_this_project"], false);
  EXPECT_EQ(reply(classifyRequest(kPicture), &broken)["state"], "unavailable");
  EXPECT_EQ(reply(classifyRequest(kPicture), nullptr)["model"], nullptr);
  // The gate comes before the picture is decoded.
  EXPECT_EQ(reply(classifyRequest("not base64!"), &unmeasured)["state"], "model_not_accepted");
  EXPECT_TRUE(unmeasured.pictures_.empty());
  EXPECT_TRUE(broken.pictures_.empty());
}

// Success is "ok", not the "ready" of a status reply, and the classifier receives decoded bytes
// rather than base64 text.
TEST(NativeMessagingTest, ClassifyHandsTheDecodedPictureOverAndReportsTheVerdict) {
  auto classifier = readyClassifier();
  EXPECT_EQ(*NativeMessaging::handle(classifyRequest(kPicture, "jpeg"), &classifier),
            R"({"confidence":0.9,"flagged":true,"id":"c1","label":"unsafe","model":{)"
            R"("measured_by_this_project":true,"name":"Test model","version":"2.1"},)"
            R"("state":"ok","type":"classify","v":1})");
  ASSERT_EQ(classifier.pictures_.size(), 1u);
  EXPECT_EQ(classifier.pictures_[0], "hello");

  // Padding of one and two, and none.
  const std::pair<std::string, std::string> decoded[] = {
      {"aGk=", "hi"}, {"aA==", "h"}, {"aGV5", "hey"}, {"+/+/", "\xfb\xff\xbf"}};
  // Four characters carry three bytes, less one for each padding sign. "+/+/" is 62, 63, 62, 63 in
  // six-bit groups, which regroup to fb ff bf, and so covers the two characters that the URL-safe
  // alphabet replaces.
  for (const auto& [text, bytes] : decoded) {
    // Emptied for each case so that the count of one and index 0 refer to this picture.
    classifier.pictures_.clear();
    EXPECT_EQ(reply(classifyRequest(text), &classifier)["state"], "ok") << text;
    ASSERT_EQ(classifier.pictures_.size(), 1u);
    EXPECT_EQ(classifier.pictures_[0], bytes);
  }
}

// Confidence is held to 0 through 1, so 1.2 and infinity become 1 and -0.3 becomes 0. NaN has no
// place in that range and JSON cannot express it, so the verdict counts as unreadable. A stray
// byte in a label becomes U+FFFD, since JSON text must be valid UTF-8.
TEST(NativeMessagingTest, VerdictsAreClampedAndCut) {
  auto classifier = readyClassifier();
  struct Case {
    std::optional<ImageVerdict> verdict;
    std::string state;
    json confidence;
    json label;
  } cases[] = {
      {ImageVerdict{true, 1.2, "unsafe"}, "ok", 1.0, "unsafe"},
      {ImageVerdict{false, -0.3, "safe"}, "ok", 0.0, "safe"},
      {ImageVerdict{false, 0.25, std::string(50, 'x')}, "ok", 0.25, std::string(40, 'x')},
      {ImageVerdict{false, std::numeric_limits<double>::infinity(), "x"}, "ok", 1.0, "x"},
      {ImageVerdict{false, 0.5, "bad \xff byte"}, "ok", 0.5, "bad \xef\xbf\xbd byte"},
      {ImageVerdict{true, std::numeric_limits<double>::quiet_NaN(), "x"}, "unreadable", nullptr,
       nullptr},
      {std::nullopt, "unreadable", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    classifier.verdict_ = c.verdict;
    const json answer = reply(classifyRequest(kPicture), &classifier);
    EXPECT_EQ(answer["state"], c.state);
    EXPECT_EQ(answer["model"], kModel);
    // An absent key reads as null here, which lets the unreadable cases share the table with the
    // others.
    EXPECT_EQ(answer.value("confidence", json()), c.confidence);
    EXPECT_EQ(answer.value("label", json()), c.label);
  }
}

// readFrame has three outcomes: nullopt when the input ends before a header, a body, or an error.
// An empty body is a frame in its own right and must not be taken for the end.
TEST(NativeMessagingTest, ReadFrameLimitsAndTruncation) {
  using Error = NativeMessaging::FrameError;
  using Result = std::expected<std::optional<std::string>, Error>;
  struct Case {
    std::string name;
    // The two-byte header is built with an explicit length because a plain literal would stop at
    // its zero byte. Bytes after a whole body, such as "next", are left for the following read.
    std::string input;
    Result expected;
  } cases[] = {
      {"end of input", "", Result(std::nullopt)},
      {"short header", std::string("\x01\x00", 2), std::unexpected(Error::truncated)},
      {"empty body", header(0), Result("")},
      {"whole body", framed("abc") + "next", Result("abc")},
      {"short body", header(10) + "sixsix", std::unexpected(Error::truncated)},
      {"one above the limit", header(NativeMessaging::maxRequestBytes + 1),
       std::unexpected(Error::tooLarge)},
      {"largest length", header(UINT32_MAX), std::unexpected(Error::tooLarge)},
  };
  for (auto& c : cases) {
    Input input(c.input);
    EXPECT_EQ(NativeMessaging::readFrame(input.reader()), c.expected) << c.name;
  }

  // The limit itself is read; a length above it is refused before any body is read.
  const std::string limit(NativeMessaging::maxRequestBytes, 'x');
  Input atLimit(header(NativeMessaging::maxRequestBytes) + limit);
  const auto read = NativeMessaging::readFrame(atLimit.reader());
  // Checks the expected first and the optional inside it second, so the double dereference below
  // is valid.
  ASSERT_TRUE(read && *read);
  EXPECT_EQ(**read, limit);
  Input aboveLimit(header(NativeMessaging::maxRequestBytes + 1) + limit + "x");
  EXPECT_FALSE(NativeMessaging::readFrame(aboveLimit.reader()));
  // The body is there to be read, so only the record of requests proves it was not. The braces
  // make a vector holding the single value 4, the header's size.
  EXPECT_EQ(aboveLimit.requested(), std::vector<std::size_t>{4});
}

// Six frames give three replies: the status, the picture and the version 2 rejection. The bad
// JSON, the bad id and the empty frame are passed over without ending the loop.
TEST(NativeMessagingTest, ServeAnswersEachValidFrameUntilTheInputEnds) {
  const auto classifier = readyClassifier();
  Input input(framed(kStatus) + framed("not json") + framed(R"({"v":1,"id":"x y"})") + framed("") +
              framed(classifyRequest(kPicture)) + framed(R"({"v":2,"id":"r2","type":"status"})"));
  Output output;
  EXPECT_EQ(NativeMessaging::serve(input.reader(), output.writer(), &classifier), 3);
  const auto replies = output.replies();
  ASSERT_EQ(replies.size(), 3u);
  EXPECT_EQ(replies[0]["state"], "ready");
  EXPECT_EQ(replies[1]["state"], "ok");
  EXPECT_EQ(replies[2]["state"], "rejected");
}

TEST(NativeMessagingTest, ServeStopsAtTheFirstFrameError) {
  const auto classifier = readyClassifier();
  // After a refused length the next frame's start is unknown, so the good status frame behind the
  // oversized header goes unanswered. Each case still counts the one reply written before the
  // error.
  const std::string cases[] = {
      framed(kStatus) + header(10) + "sixsix",
      framed(kStatus) + std::string("\x05", 1),
      framed(kStatus) + header(NativeMessaging::maxRequestBytes + 1) + framed(kStatus),
  };
  for (const auto& bytes : cases) {
    Input input(bytes);
    Output output;
    EXPECT_EQ(NativeMessaging::serve(input.reader(), output.writer(), &classifier), 1);
    EXPECT_EQ(output.writes.size(), 1u);
  }
}

// A reply too large to frame is dropped and not counted, but the loop carries on, unlike after an
// error in reading.
TEST(NativeMessagingTest, RepliesAboveTheLimitAreNeverWritten) {
  auto classifier = readyClassifier();
  // The label is cut to 40 characters; a huge model name is what can overflow a reply.
  classifier.card_->name = std::string(NativeMessaging::maxResponseBytes, 'n');
  Input input(framed(kStatus) + framed(kStatus));
  Output output;
  EXPECT_EQ(NativeMessaging::serve(input.reader(), output.writer(), &classifier), 0);
  EXPECT_TRUE(output.writes.empty());
  // Both requests were consumed, so the first oversized reply did not stop the loop.
  EXPECT_EQ(input.consumed(), 2 * framed(kStatus).size());

  EXPECT_EQ(NativeMessaging::frame(std::string(NativeMessaging::maxResponseBytes + 1, 'x')),
            std::unexpected(NativeMessaging::FrameError::tooLarge));
  // The limit applies to the body alone; the four header bytes come on top.
  EXPECT_EQ(NativeMessaging::frame(std::string(NativeMessaging::maxResponseBytes, 'x'))->size(),
            NativeMessaging::maxResponseBytes + 4);
  EXPECT_EQ(NativeMessaging::frame("{}"), framed("{}"));
}

// Letters, digits, underscore and hyphen pass. handle adds the length rule, which is why an empty
// id passes here yet gets no reply there.
TEST(NativeMessagingTest, RequestIdCharacters) {
  EXPECT_TRUE(NativeMessaging::isRequestId("Az09_-"));
  EXPECT_TRUE(NativeMessaging::isRequestId(""));  // the length is the caller's rule
  for (const char* id : {"a b", "a/b", "a.b", "\xc3\xa9", "a\n", "a=b"}) {
    EXPECT_FALSE(NativeMessaging::isRequestId(id)) << id;
  }
}

// An origin passes when it is the exact scheme, 32 letters from a to p and a closing slash, and
// its id is also listed. Hence q, capitals, and 31 or 33 letters fail, and so does a well-formed
// id that is absent from the list.
TEST(NativeMessagingTest, OriginAllowedOnlyForAListedWellFormedId) {
  const std::string id(32, 'a');
  const std::vector<std::string> allowed = {id, std::string(31, 'p') + "b"};
  struct Case {
    std::optional<std::string> origin;
    bool expected;
  } cases[] = {
      {"chrome-extension://" + id + "/", true},
      {"chrome-extension://" + std::string(31, 'p') + "b/", true},
      {"chrome-extension://" + id, false},  // no trailing slash
      {"chrome-extension://" + std::string(32, 'A') + "/", false},
      {"chrome-extension://" + std::string(31, 'a') + "q/", false},
      {"chrome-extension://" + std::string(31, 'a') + "/", false},
      {"chrome-extension://" + std::string(33, 'a') + "/", false},
      {"chrome-extension://" + std::string(32, 'b') + "/", false},  // well formed, not listed
      {"moz-extension://" + id + "/", false},
      {"chrome-extension://", false},
      {"chrome-extension:/", false},
      {"", false},
      {std::nullopt, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NativeMessaging::originAllowed(c.origin, allowed), c.expected)
        << c.origin.value_or("(none)");
  }
  // No list and an empty list both refuse everyone; neither means that any extension may connect.
  EXPECT_FALSE(NativeMessaging::originAllowed("chrome-extension://" + id + "/", std::nullopt));
  EXPECT_FALSE(
      NativeMessaging::originAllowed("chrome-extension://" + id + "/", std::vector<std::string>{}));
}

}  // namespace
}  // namespace brindlecove
