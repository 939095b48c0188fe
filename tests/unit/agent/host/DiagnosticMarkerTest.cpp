/*
 * Lets child processes crash and checks what DiagnosticMarker leaves for the next start: "1" in
 * the signal file and a JSON list of frames in the pending file. The crashes need a process of
 * their own because they end it; the parent sees just the exit status and the files. Inside a
 * child, configure(true) has to come before a capture or a read, since a marker that is off
 * neither writes nor reports. Children that check something themselves report a failure by exit
 * code.
 */
#include "agent/host/DiagnosticMarker.h"

#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "support/ChildProcess.h"
#include "support/DiagnosticFramePrinter.h"
#include "support/TempDir.h"

// Named like the daemon's own frames, so the allow-list keeps them.
namespace testcrash {

// Volatile, so the write after the recursive call has to stay and the call cannot become a jump
// that loses its frame.
volatile int depthReached = 0;

struct AgentApi {
  // noipa: no clone or inlining at any optimisation level may hide the frame.
  template <typename T>
  [[gnu::noipa]] static T send() {
    // The text holds a path and a name so that a test can prove neither reaches the file.
    throw std::runtime_error("failed in /home/emma/private");
  }
};

struct AgentHost {
  [[gnu::noipa]] static void sync(int depth) {
    if (depth <= 0) {
      AgentApi::send<int>();
    } else {
      sync(depth - 1);
    }
    depthReached = depth;  // keeps the recursion a real call chain
  }
};

}  // namespace testcrash

namespace brindlecove {
namespace {

using nlohmann::json;
using testing::diedBy;
using testing::exitedWith;
using testing::readFile;
using testing::runInChild;
using testing::TempDir;
using testing::writeFile;

namespace fs = std::filesystem;

// What is reported when only the signal file is marked and no frames were captured.
const std::vector<DiagnosticFrame> kFallback = {DiagnosticReport::fallbackFrame()};

// clean() returns a listed frame unchanged, so any difference means the frame is not on the list.
bool allowListed(const DiagnosticFrame& frame) {
  return DiagnosticReport::clean({frame}) == std::vector{frame};
}

class DiagnosticMarkerTest : public ::testing::Test {
 protected:
  fs::path signal() const { return dir_ / "diagnostic.signal"; }
  fs::path pending() const { return dir_ / "diagnostic.pending"; }

  DiagnosticMarker makeMarker() const {
    return DiagnosticMarker(signal(), pending(),
                            DiagnosticFrameSource(dir_ / "DiagnosticReports",
                                                  [] { return std::chrono::system_clock::now(); }));
  }

  // Dies by an exception thrown `depth` calls deep in a thread of its own.
  int crashInThread(bool capture, int depth = 3) const {
    return runInChild([&] {
      DiagnosticMarker marker = makeMarker();
      marker.configure(capture);
      // An exception that leaves a thread calls std::terminate, which aborts the whole process,
      // hence the SIGABRT the tests expect.
      std::thread([depth] { testcrash::AgentHost::sync(depth); }).join();
    });
  }

  std::vector<DiagnosticFrame> pendingFrames() const {
    const json parsed = json::parse(readFile(pending()));
    // JSON that is not a frame list turns into a frame no test expects, so the comparison fails
    // and shows it.
    return decodeFrames(parsed).value_or(std::vector<DiagnosticFrame>{{"undecodable", ""}});
  }

  TempDir dir_;
};

TEST_F(DiagnosticMarkerTest, AnExceptionEscapingAThreadLeavesOnlyAllowListedFrames) {
  const int status = crashInThread(true);
  ASSERT_TRUE(diedBy(status, SIGABRT)) << "status " << status;
  EXPECT_EQ(readFile(signal()), "1");

  const std::string bytes = readFile(pending());
  const std::vector<DiagnosticFrame> frames = pendingFrames();
  EXPECT_LE(frames.size(), 10u);
  // From the throw on, without the hook and the runtime above it.
  ASSERT_GE(frames.size(), 5u) << bytes;
  EXPECT_EQ(frames[0], (DiagnosticFrame{"AgentApi", "send"})) << bytes;
  // Depth 3 passes through 3, 2, 1 and 0, which makes four sync frames below send.
  for (std::size_t i = 1; i <= 4; ++i) {
    EXPECT_EQ(frames[i], (DiagnosticFrame{"AgentHost", "sync"})) << bytes;
  }
  for (const DiagnosticFrame& frame : frames) {
    EXPECT_TRUE(allowListed(frame)) << frame.module << "." << frame.function;
  }
  EXPECT_EQ(bytes.find('/'), std::string::npos) << bytes;
  EXPECT_EQ(bytes.find("emma"), std::string::npos) << bytes;
  // A uid without an account entry gives null, and the name check is skipped.
  if (const passwd* user = ::getpwuid(::geteuid())) {
    EXPECT_EQ(bytes.find(user->pw_name), std::string::npos) << bytes;
  }
}

TEST_F(DiagnosticMarkerTest, ADeepStackIsCutToTenFrames) {
  ASSERT_TRUE(diedBy(crashInThread(true, 40), SIGABRT));
  // Depth 40 gives 41 sync frames and one send. The ten nearest the throw stay: send and nine
  // sync.
  std::vector<DiagnosticFrame> expected(10, {"AgentHost", "sync"});
  expected[0] = {"AgentApi", "send"};
  EXPECT_EQ(pendingFrames(), expected);
}

TEST_F(DiagnosticMarkerTest, NothingIsCapturedWhileCaptureIsOff) {
  ASSERT_TRUE(diedBy(crashInThread(false), SIGABRT));
  EXPECT_FALSE(fs::exists(pending()));
  EXPECT_FALSE(fs::exists(signal()));
}

TEST_F(DiagnosticMarkerTest, ExceptionsAreCapturedWhenTheSignalMarkerIsALink) {
  writeFile(dir_ / "target", "");
  fs::create_symlink(dir_ / "target", signal());
  ASSERT_TRUE(diedBy(crashInThread(true), SIGABRT));
  // The signal marker is not written through the link, while frames of an exception go to the
  // pending file and do not depend on it.
  EXPECT_EQ(readFile(dir_ / "target"), "");
  const std::vector<DiagnosticFrame> frames = pendingFrames();
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames[0], (DiagnosticFrame{"AgentApi", "send"}));
}

TEST_F(DiagnosticMarkerTest, SwitchingOffClearsAMarkLeftByAnEarlierProcess) {
  writeFile(signal(), "1");
  writeFile(pending(), R"([{"module":"AgentHost","function":"sync"}])");
  // This marker was never on, so the cleaning does not depend on its own state. The signal file is
  // emptied but stays; the pending file is removed.
  EXPECT_TRUE(exitedWith(runInChild([&] { makeMarker().configure(false); }), 0));
  EXPECT_EQ(readFile(signal()), "");
  EXPECT_FALSE(fs::exists(pending()));
}

TEST_F(DiagnosticMarkerTest, SwitchingOffNeverTruncatesThroughALink) {
  writeFile(dir_ / "target", "1 precious");
  fs::create_symlink(dir_ / "target", signal());
  EXPECT_TRUE(exitedWith(runInChild([&] { makeMarker().configure(false); }), 0));
  EXPECT_EQ(readFile(dir_ / "target"), "1 precious");
}

TEST_F(DiagnosticMarkerTest, AMarkSurvivesTheRestartAndIsReportedOnce) {
  // A signal mark without a pending file, so the child expects the fallback frame.
  writeFile(signal(), "1");
  const int status = runInChild([&] {
    DiagnosticMarker marker = makeMarker();
    if (marker.crashMarked() || !marker.frames().empty()) {
      ::_exit(10);  // capture is still off
    }
    marker.configure(true);
    if (!marker.crashMarked() || marker.frames() != kFallback) {
      ::_exit(11);
    }
    marker.clear();
    if (marker.crashMarked() || !marker.frames().empty() || fs::file_size(signal()) != 0) {
      ::_exit(12);
    }
    ::raise(SIGSEGV);  // the cleared marker is still open for the next mark
  });
  EXPECT_TRUE(diedBy(status, SIGSEGV)) << "status " << status;
  // clear() had emptied the file, so this "1" comes from the SIGSEGV raised afterwards.
  EXPECT_EQ(readFile(signal()), "1");
}

TEST_F(DiagnosticMarkerTest, CapturedFramesAreReportedAndCleared) {
  writeFile(pending(),
            R"([{"module":"AgentApi","function":"send"},{"module":"Z","function":"q"}])");
  const int status = runInChild([&] {
    DiagnosticMarker marker = makeMarker();
    marker.configure(true);
    // Frames read from disk are filtered too: Z.q is not listed and becomes other.other.
    const std::vector<DiagnosticFrame> expected = {{"AgentApi", "send"}, {"other", "other"}};
    if (!marker.crashMarked() || marker.frames() != expected) {
      ::_exit(10);
    }
    marker.clear();
    ::_exit(fs::exists(pending()) || marker.crashMarked() ? 11 : 0);
  });
  EXPECT_TRUE(exitedWith(status, 0)) << "status " << status;
}

TEST_F(DiagnosticMarkerTest, CaptureWritesOnlyWhileOn) {
  const int status = runInChild([&] {
    DiagnosticMarker marker = makeMarker();
    marker.capture({"AgentHost.sync()"});
    if (fs::exists(pending())) {
      ::_exit(10);
    }
    marker.configure(true);
    // The namespace and parentheses are cut from the first symbol, leaving AgentHost and apply.
    // The second matches nothing listed, so it keeps its place as other.other but none of its
    // text.
    marker.capture({"brindlecove.AgentHost.apply()", "/home/emma/agent(main+0x1)"});
    ::_exit(0);
  });
  ASSERT_TRUE(exitedWith(status, 0)) << "status " << status;
  EXPECT_EQ(pendingFrames(),
            (std::vector<DiagnosticFrame>{{"AgentHost", "apply"}, {"other", "other"}}));
}

}  // namespace
}  // namespace brindlecove
