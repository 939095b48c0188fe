/*
 * Covers the path from raw crash data to the envelope that describes it. Frames come from a report
 * through ips or from text lines through symbols, and names outside a fixed allow list become
 * "other" on the way. envelope then builds the summary, fingerprint and payload from the cleaned
 * frames. Input that cannot be used gives an empty list, so the tests for bad reports look for
 * emptiness and not for an error.
 */
#include "core/crash/DiagnosticReport.h"

#include <gtest/gtest.h>

#include "support/DiagnosticFramePrinter.h"

namespace brindlecove {
namespace {

using nlohmann::json;

std::vector<DiagnosticFrame> framesOf(
    std::initializer_list<std::pair<const char*, const char*>> pairs) {
  std::vector<DiagnosticFrame> frames;
  for (const auto& [module, function] : pairs) {
    frames.push_back({module, function});
  }
  return frames;
}

// A crash report body of the agent whose crashed thread has these symbols.
json reportBody(const std::vector<std::string>& symbols, json faultingThread = 1) {
  json frames = json::array();
  for (const std::string& symbol : symbols) {
    frames.push_back({{"imageIndex", 3}, {"symbol", symbol}, {"imageOffset", 1234}});
  }
  // The crashed stack is at index 1 but has id 2, and index 0 holds another stack. The default
  // faultingThread of 1 therefore finds the right frames only when it is read as a position in the
  // array, not as an id.
  return {{"procName", "brindlecove-agent"},
          {"procPath", "/usr/local/libexec/brindlecove/brindlecove-agent"},
          {"faultingThread", faultingThread},
          {"threads",
           {{{"id", 1}, {"frames", {{{"symbol", "mach_msg_trap"}}}}},
            {{"id", 2}, {"triggered", true}, {"frames", frames}}}}};
}

const std::vector<std::string> kCrashedStack = {"AgentHost.sync()", "_pthread_start"};
const std::vector<DiagnosticFrame> kCrashedFrames =
    framesOf({{"AgentHost", "sync"}, {"other", "other"}});

// The list is checked in two steps, and case matters. An unknown module hides both names, while a
// known module with an unknown function keeps the module. Functions belong to their module: sync
// is allowed for AgentHost but not for AgentApi.
TEST(DiagnosticReportTest, CleanKeepsOnlyAllowListedNames) {
  struct Case {
    DiagnosticFrame in;
    DiagnosticFrame out;
  } cases[] = {
      {{"AgentHost", "sync"}, {"AgentHost", "sync"}},
      {{"AgentHost", "main"}, {"AgentHost", "other"}},
      {{"Scanner", "sync"}, {"other", "other"}},
      {{"AgentApi", "reportDiagnostic"}, {"AgentApi", "reportDiagnostic"}},
      {{"AgentApi", "sync"}, {"AgentApi", "other"}},
      {{"DiagnosticMarker", "signalHandler"}, {"DiagnosticMarker", "signalHandler"}},
      {{"agenthost", "sync"}, {"other", "other"}},
      {{"/Users/emma/secret", "emma"}, {"other", "other"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DiagnosticReport::clean({c.in}), std::vector{c.out}) << c.in.module;
  }
  // Twelve allowed frames go in, so the 10 comes from the length cap and not from filtering.
  EXPECT_EQ(
      DiagnosticReport::clean(std::vector<DiagnosticFrame>(12, {"AgentHost", "apply"})).size(),
      10u);
}

TEST(DiagnosticReportTest, SymbolsFindTheAllowedPairInEachLine) {
  // Each line gives exactly one frame, matched or not, so positions are kept. The function name
  // must run right up to "(": "send<" does not match, and syncScanSettings is not cut down to
  // sync. Text before the module name, such as a path or a prefix, does no harm.
  const std::vector<std::string> lines = {
      "3   brindlecove-agent  0x0000000102a4c  brindlecove.AgentHost.sync() + 120",
      "libsystem_kernel.dylib  __pthread_kill + 8",
      "AgentApi.send<brindlecove.Empty>(",
      "AgentHost.sync",  // no call parenthesis
      "static AgentHost.syncScanSettings(token:)",
      "/home/emma/bin/agent(AgentHost.resume()+0x10)",
  };
  EXPECT_EQ(DiagnosticReport::symbols(lines), framesOf({{"AgentHost", "sync"},
                                                        {"other", "other"},
                                                        {"other", "other"},
                                                        {"other", "other"},
                                                        {"AgentHost", "syncScanSettings"},
                                                        {"AgentHost", "resume"}}));
  EXPECT_EQ(DiagnosticReport::symbols({"AgentApi.send("}), framesOf({{"AgentApi", "send"}}));
  EXPECT_EQ(DiagnosticReport::symbols(std::vector<std::string>(40, "AgentApi.sendRaw(")).size(),
            10u);
  EXPECT_TRUE(DiagnosticReport::symbols({}).empty());
}

// The fingerprints are written out, not computed, so a change in what is hashed or in how it is
// joined fails here. The summary starts with the exception type and adds ": module.function" for
// each frame.
TEST(DiagnosticReportTest, EnvelopeHasTheKnownFingerprints) {
  struct Case {
    std::vector<DiagnosticFrame> frames;
    std::string fingerprint;
    std::string summary;
  } cases[] = {
      {{}, "95d137429b1cfc6b78c83f0e8dd4df30e5d1ddf73bd948fe5dcda81e23d1b8ea", "NativeCrash"},
      {{DiagnosticReport::fallbackFrame()},
       "0b755685ac4be7fe04f45e6ed7ccc0c7bfa285695a8286b42c597acfcb5f1f14",
       "NativeCrash: DiagnosticMarker.signalHandler"},
      {framesOf({{"AgentHost", "sync"}, {"AgentApi", "send"}}),
       "16b2c3d90107ddca4d60af38517b7b7bd952416d9319d9636749ba8749a2ea7a",
       "NativeCrash: AgentHost.sync: AgentApi.send"},
  };
  for (const Case& c : cases) {
    const json expected = {
        {"surface", "agent_macos"},
        {"os", "macos"},
        {"kind", "crash"},
        {"fingerprint", c.fingerprint},
        {"summary", c.summary},
        {"payload",
         {{"exception_type", "NativeCrash"}, {"area", "sync"}, {"frames", encodeFrames(c.frames)}}},
    };
    // The whole object is compared, so an added or missing key fails as well as a wrong value.
    EXPECT_EQ(DiagnosticReport::envelope(c.frames), expected) << c.summary;
  }
}

TEST(DiagnosticReportTest, EnvelopeCleansAndHashesOnlyTheFirstThreeFrames) {
  const auto frames = framesOf(
      {{"AgentHost", "sync"}, {"AgentApi", "send"}, {"Secret", "thing"}, {"AgentApi", "sendRaw"}});
  const json body = DiagnosticReport::envelope(frames);
  EXPECT_EQ(body["summary"],
            "NativeCrash: AgentHost.sync: AgentApi.send: other.other: AgentApi.sendRaw");
  // The other envelope has no fourth frame and a different unknown name in third place, yet the
  // fingerprints agree. The fourth frame is thus not hashed, and cleaning happens before hashing,
  // since both third frames become other.other.
  EXPECT_EQ(body["fingerprint"],
            DiagnosticReport::envelope(framesOf(
                {{"AgentHost", "sync"}, {"AgentApi", "send"}, {"Other", "x"}}))["fingerprint"]);
  EXPECT_EQ(body["payload"]["frames"][2], (json{{"module", "other"}, {"function", "other"}}));
}

TEST(DiagnosticReportTest, FramesEncodeAndDecode) {
  const DiagnosticFrame frame{"AgentHost", "sync"};
  EXPECT_EQ(frame.encode(), (json{{"module", "AgentHost"}, {"function", "sync"}}));
  EXPECT_EQ(DiagnosticFrame::decode(frame.encode()), frame);
  EXPECT_FALSE(DiagnosticFrame::decode(json{{"module", "AgentHost"}}));
  EXPECT_FALSE(DiagnosticFrame::decode(json{{"module", "AgentHost"}, {"function", 3}}));
  EXPECT_FALSE(DiagnosticFrame::decode(json::array()));
  // An empty list decodes to an empty vector, which is a success. One bad element makes the whole
  // list fail, and the good frames beside it are not returned.
  EXPECT_EQ(decodeFrames(json::array()), std::vector<DiagnosticFrame>{});
  EXPECT_FALSE(decodeFrames(json::array({frame.encode(), 3})));
  EXPECT_FALSE(decodeFrames(frame.encode()));
}

TEST(DiagnosticReportTest, ReadsOneAndTwoPartReports) {
  const json body = reportBody(kCrashedStack);
  const std::string header = R"({"app_name":"brindlecove-agent","bug_type":"309"})";
  EXPECT_EQ(DiagnosticReport::ips(body.dump()), kCrashedFrames);
  // An indented body spans many lines, so a newline alone must not make its first line count as a
  // header.
  EXPECT_EQ(DiagnosticReport::ips(body.dump(2)), kCrashedFrames);
  EXPECT_EQ(DiagnosticReport::ips(header + "\n" + body.dump(2)), kCrashedFrames);

  // The second process name that is accepted beside brindlecove-agent.
  json brand = body;
  brand["procName"] = "Brindlecove";
  EXPECT_EQ(DiagnosticReport::ips(brand.dump()), kCrashedFrames);
}

TEST(DiagnosticReportTest, KeepsTheFirstTenFramesAndTheirOrder) {
  std::vector<std::string> symbols(12, "main");
  // Index 9 is the last place that is kept and index 10 the first that is dropped. Different names
  // there show whether the cut is off by one or the order is reversed.
  symbols[9] = "AgentApi.sendRaw(";
  symbols[10] = "AgentApi.send(";
  auto frames = DiagnosticReport::ips(reportBody(symbols).dump());
  ASSERT_EQ(frames.size(), 10u);
  EXPECT_EQ(frames[9], (DiagnosticFrame{"AgentApi", "sendRaw"}));
}

// A frame with no symbol, or with one that is not text, still takes its place in the list.
// Dropping it would shift the frames after it.
TEST(DiagnosticReportTest, FramesWithoutSymbolsAreOther) {
  json body = reportBody({});
  body["threads"][1]["frames"] = {{{"imageOffset", 1}}, {{"symbol", 42}}};
  EXPECT_EQ(DiagnosticReport::ips(body.dump()), framesOf({{"other", "other"}, {"other", "other"}}));
}

TEST(DiagnosticReportTest, RefusesReportsThatAreNotUsable) {
  // Each case starts from a report that is known to be readable and makes one change, so that
  // change alone explains the empty result.
  const auto changed = [](const std::function<void(json&)>& change) {
    json body = reportBody(kCrashedStack);
    change(body);
    return body.dump();
  };
  // The 400,000 brackets stay well below the 2,000,000-byte limit, so the refusal has to come from
  // the nesting and not from the size.
  const std::string deep =
      "{\"procName\":\"brindlecove-agent\",\"x\":" + std::string(200'000, '[') +
      std::string(200'000, ']') + "}";
  struct Case {
    const char* what;
    std::string data;
  } cases[] = {
      {"another process", changed([](json& b) { b["procName"] = "Finder"; })},
      {"no process name", changed([](json& b) { b.erase("procName"); })},
      {"process name not text", changed([](json& b) { b["procName"] = 1; })},
      {"faulting thread too high", changed([](json& b) { b["faultingThread"] = 2; })},
      {"faulting thread negative", changed([](json& b) { b["faultingThread"] = -1; })},
      {"faulting thread fractional", changed([](json& b) { b["faultingThread"] = 1.5; })},
      {"faulting thread text", changed([](json& b) { b["faultingThread"] = "1"; })},
      {"faulting thread huge", changed([](json& b) { b["faultingThread"] = 1e300; })},
      {"faulting thread missing", changed([](json& b) { b.erase("faultingThread"); })},
      {"threads missing", changed([](json& b) { b.erase("threads"); })},
      {"a thread not an object", changed([](json& b) { b["threads"][0] = 5; })},
      {"frames not objects", changed([](json& b) {
         b["threads"][1]["frames"] = {"a", "b"};
       })},
      {"frames missing", changed([](json& b) { b["threads"][1].erase("frames"); })},
      {"a list", "[" + reportBody(kCrashedStack).dump() + "]"},
      {"deep nesting", deep},
      {"deep nesting in the body", "{}\n" + deep},
      {"invalid UTF-8", "{\"procName\":\"brindlecove-agent\xC3\x28\",\"threads\":[]}"},
      {"huge number", "{\"procName\":\"brindlecove-agent\",\"faultingThread\":1e99999}"},
      {"huge integer", "{\"procName\":\"brindlecove-agent\",\"faultingThread\":" +
                           std::string(400, '9') + ",\"threads\":[{\"frames\":[]}]}"},
      {"empty", ""},
      {"only a header", "{\"app_name\":\"brindlecove-agent\"}\n"},
      {"binary", std::string("\0\x01\xFF\n\xFE", 5)},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(DiagnosticReport::ips(c.data).empty()) << c.what;
  }
}

TEST(DiagnosticReportTest, SizeLimitIsTwoMillionBytes) {
  const std::string body = reportBody(kCrashedStack).dump();
  // Trailing spaces keep the JSON valid, so size is the only thing that differs between the
  // accepted and the refused text.
  std::string atLimit = body + std::string(DiagnosticReport::kMaxReportBytes - body.size(), ' ');
  // Ties kMaxReportBytes to its number. Without this check a changed constant would move the test
  // along with it.
  ASSERT_EQ(atLimit.size(), 2'000'000u);
  EXPECT_EQ(DiagnosticReport::ips(atLimit), kCrashedFrames);
  EXPECT_TRUE(DiagnosticReport::ips(atLimit + " ").empty());
}

}  // namespace
}  // namespace brindlecove
