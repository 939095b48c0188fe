/*
 * Tests where the frames of a crash are taken from: first a recent crash report in the report
 * folder, then the captured frames in the pending file, and last a fixed fallback frame. The
 * fixture builds both places in a temporary folder and stamps reports relative to a fixed clock,
 * so age limits can be tested to the second. Every lookup goes through frames(), which makes a new
 * source each time and so carries no state between checks.
 */
#include "core/crash/DiagnosticFrameSource.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support/DiagnosticFramePrinter.h"

#include "support/TempDir.h"

namespace brindlecove {
namespace {

using nlohmann::json;
using std::chrono::hours;
using std::chrono::seconds;
using testing::TempDir;
using testing::writeFile;

namespace fs = std::filesystem;

const auto kNow = std::chrono::system_clock::time_point(seconds(1'700'000'000));
const std::vector<DiagnosticFrame> kFallback = {DiagnosticReport::fallbackFrame()};

const std::string kSyncFrame = R"([{"module":"AgentHost","function":"sync"}])";

// `text` followed by spaces up to `size` bytes.
std::string padded(const std::string& text, std::size_t size) {
  // text must not be longer than size, or the unsigned subtraction wraps to a huge length. Spaces
  // after a JSON value are legal, so padding changes the size and nothing else.
  return text + std::string(size - text.size(), ' ');
}

// The stack has two frames, the given symbol and "start". The second is on no allow list, which is
// why crashedIn expects other.other after the first frame.
std::string reportOf(const std::string& procName, const std::string& symbol) {
  return json{{"procName", procName},
              {"faultingThread", 0},
              {"threads", {{{"frames", {{{"symbol", symbol}}, {{"symbol", "start"}}}}}}}}
      .dump();
}

void setModified(const fs::path& path, std::chrono::system_clock::time_point when) {
  const auto since = when.time_since_epoch();
  // Whole seconds only, which is enough because the ages used in these tests are whole seconds as
  // well.
  const timespec stamp{std::chrono::duration_cast<seconds>(since).count(), 0};
  const timespec times[2] = {stamp, stamp};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

class DiagnosticFrameSourceTest : public ::testing::Test {
 public:
  // dir_ is declared further down but is still constructed before this body runs, so reports() is
  // usable here.
  DiagnosticFrameSourceTest() { fs::create_directories(reports()); }

  fs::path reports() const { return dir_ / "DiagnosticReports"; }
  fs::path pending() const { return dir_ / "diagnostic.pending"; }

  // A crash report of the agent crashed in `module`.sync(), modified `age` ago.
  void addReport(const std::string& name,
                 std::chrono::system_clock::duration age,
                 const std::string& bytes) {
    writeFile(reports() / name, bytes);
    setModified(reports() / name, kNow - age);
  }
  void addAgentReport(const std::string& name,
                      std::chrono::system_clock::duration age = hours(1),
                      const std::string& function = "sync") {
    addReport(name, age, reportOf("brindlecove-agent", "AgentHost." + function + "()"));
  }

  std::vector<DiagnosticFrame> frames() const {
    return DiagnosticFrameSource(reports(), [] { return kNow; }).frames(pending());
  }

  static std::vector<DiagnosticFrame> crashedIn(const std::string& function) {
    return {{"AgentHost", function}, {"other", "other"}};
  }

 protected:
  TempDir dir_;
};

TEST_F(DiagnosticFrameSourceTest, ReadsARecentReportOfTheAgent) {
  addAgentReport("brindlecove-agent-2024-05-01-101010.ips");
  EXPECT_EQ(frames(), crashedIn("sync"));
}

TEST_F(DiagnosticFrameSourceTest, ReadsATwoPartReport) {
  // In the two-part form a one-line JSON header comes before the body, and the frames come from
  // the body.
  addReport("Brindlecove-2024-05-01.ips", hours(1),
            "{\"app_name\":\"Brindlecove\"}\n" + reportOf("Brindlecove", "AgentHost.apply()"));
  EXPECT_EQ(frames(), crashedIn("apply"));
}

// The name decides, not the modification time: the 05-02 report is an hour older than the 05-01
// one and still wins.
TEST_F(DiagnosticFrameSourceTest, TheGreatestNameComesFirst) {
  addAgentReport("brindlecove-agent-2024-05-01.ips", hours(1), "apply");
  addAgentReport("brindlecove-agent-2024-05-02.ips", hours(2), "resume");
  EXPECT_EQ(frames(), crashedIn("resume"));
}

// Each case is looked up twice. Without a pending file the fallback must come out, and with one
// its frames must, which shows that the report was passed over and did not end the search.
TEST_F(DiagnosticFrameSourceTest, UnusableReportsFallThroughToTheNextSource) {
  struct Case {
    const char* what;
    std::function<void(DiagnosticFrameSourceTest&)> arrange;
  } cases[] = {
      {"another process",
       [](auto& t) {
         t.addReport("brindlecove-agent-1.ips", hours(1), reportOf("Finder", "AgentHost.sync()"));
       }},
      {"faulting thread out of range",
       [](auto& t) {
         json body = json::parse(reportOf("brindlecove-agent", "AgentHost.sync()"));
         // The report has a single thread, at index 0, so 1 is the first index out of range.
         body["faultingThread"] = 1;
         t.addReport("brindlecove-agent-1.ips", hours(1), body.dump());
       }},
      {"a day old", [](auto& t) { t.addAgentReport("brindlecove-agent-1.ips", seconds(86'400)); }},
      {"older", [](auto& t) { t.addAgentReport("brindlecove-agent-1.ips", hours(30)); }},
      {"other extension", [](auto& t) { t.addAgentReport("brindlecove-agent-1.crash"); }},
      {"extension in capitals", [](auto& t) { t.addAgentReport("brindlecove-agent-1.IPS"); }},
      {"other name", [](auto& t) { t.addAgentReport("Finder-2024.ips"); }},
      {"name in other case", [](auto& t) { t.addAgentReport("BrindleCove-2024.ips"); }},
      {"too large",
       [](auto& t) {
         // One byte above the limit. The same kind of report with exactly 2,000,000 bytes is
         // accepted in AgeAndSizeLimitsAreInclusiveBelow.
         t.addReport("brindlecove-agent-1.ips", hours(1),
                     padded(reportOf("brindlecove-agent", "AgentHost.sync()"), 2'000'001));
       }},
      {"a link to a report",
       [](auto& t) {
         // The target's own name does not qualify, so the link is the only candidate. If it were
         // followed, this valid report would be used.
         t.addAgentReport("elsewhere.ips");
         fs::create_symlink(t.reports() / "elsewhere.ips", t.reports() / "brindlecove-agent-1.ips");
       }},
      {"a folder named like a report",
       [](auto& t) { fs::create_directory(t.reports() / "brindlecove-agent-1.ips"); }},
      {"a pipe named like a report",
       [](auto& t) { ::mkfifo((t.reports() / "brindlecove-agent-1.ips").c_str(), 0600); }},
      {"three newer names too old",
       [](auto& t) {
         // Report 1 is recent and usable, yet the fallback is expected: the three greater names
         // use up the search before it is reached.
         t.addAgentReport("brindlecove-agent-1.ips", hours(1));
         t.addAgentReport("brindlecove-agent-2.ips", hours(25));
         t.addAgentReport("brindlecove-agent-3.ips", hours(25));
         t.addAgentReport("brindlecove-agent-4.ips", hours(25));
       }},
      {"no report folder", [](auto& t) { fs::remove_all(t.reports()); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The previous case may have left a link, a pipe, a folder or old reports, and it did leave a
    // pending file. Any of these could decide the next case.
    fs::remove_all(reports());
    fs::create_directories(reports());
    fs::remove(pending());
    c.arrange(*this);
    EXPECT_EQ(frames(), kFallback);

    writeFile(pending(),
              R"([{"module":"AgentApi","function":"send"},{"module":"x","function":"y"}])");
    // The captured names pass through the allow list too, so x.y comes out as other.other.
    EXPECT_EQ(frames(), (std::vector<DiagnosticFrame>{{"AgentApi", "send"}, {"other", "other"}}));
  }
}

TEST_F(DiagnosticFrameSourceTest, AgeAndSizeLimitsAreInclusiveBelow) {
  // One second short of a day still counts, while exactly 86,400 seconds is refused in the table
  // above.
  addAgentReport("brindlecove-agent-1.ips", seconds(86'399));
  EXPECT_EQ(frames(), crashedIn("sync"));

  fs::remove(reports() / "brindlecove-agent-1.ips");
  addReport("brindlecove-agent-2.ips", hours(1),
            padded(reportOf("brindlecove-agent", "AgentHost.resume()"), 2'000'000));
  EXPECT_EQ(frames(), crashedIn("resume"));
}

// A readable report with nameless frames is an answer, so the search does not go on to the pending
// file or the fallback.
TEST_F(DiagnosticFrameSourceTest, FramesWithoutSymbolsStillCount) {
  addReport(
      "brindlecove-agent-1.ips", hours(1),
      R"({"procName":"brindlecove-agent","faultingThread":0,"threads":[{"frames":[{},{}]}]})");
  EXPECT_EQ(frames(), (std::vector<DiagnosticFrame>{{"other", "other"}, {"other", "other"}}));
}

// An empty list is a valid capture and gives no frames, whereas a malformed one gives the
// fallback. The limit is 8,192 bytes, and of twelve frames the first ten are kept.
TEST_F(DiagnosticFrameSourceTest, CapturedFrames) {
  struct Case {
    const char* what;
    std::string pending;
    std::vector<DiagnosticFrame> expected;
  } cases[] = {
      {"empty list: nothing to report", "[]", {}},
      {"not a list", R"({"module":"AgentHost","function":"sync"})", kFallback},
      {"a frame without function", R"([{"module":"AgentHost"}])", kFallback},
      {"not JSON", "AgentHost.sync(", kFallback},
      {"8,193 bytes", padded(kSyncFrame, 8'193), kFallback},
      {"8,192 bytes", padded(kSyncFrame, 8'192), {{"AgentHost", "sync"}}},
      {"twelve frames", encodeFrames(std::vector<DiagnosticFrame>(12, {"AgentApi", "send"})).dump(),
       std::vector<DiagnosticFrame>(10, {"AgentApi", "send"})},
  };
  for (const Case& c : cases) {
    // No case adds a report, so the lookup gets past the empty folder and reads this file.
    writeFile(pending(), c.pending);
    EXPECT_EQ(frames(), c.expected) << c.what;
  }
}

TEST_F(DiagnosticFrameSourceTest, CapturedFramesAreNotReadThroughALink) {
  writeFile(dir_ / "elsewhere", kSyncFrame);
  // The target holds valid frames, so following the link would give AgentHost.sync and not the
  // fallback.
  fs::create_symlink(dir_ / "elsewhere", pending());
  EXPECT_EQ(frames(), kFallback);
}

}  // namespace
}  // namespace brindlecove
