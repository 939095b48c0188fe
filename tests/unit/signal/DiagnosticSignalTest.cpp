#include "signal/DiagnosticSignal.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/ChildProcess.h"
#include "support/TempDir.h"

namespace brindlecove {
namespace {

using testing::diedBy;
using testing::exitedWith;
using testing::readFile;
using testing::runInChild;
using testing::TempDir;
using testing::writeFile;

namespace fs = std::filesystem;

// How many descriptors of this process are open on `path`.
int descriptorsOpenOn(const fs::path& path) {
  int count = 0;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    if (fs::read_symlink(entry.path(), error) == path) {
      ++count;
    }
  }
  return count;
}

class DiagnosticSignalTest : public ::testing::Test {
 protected:
  fs::path marker() const { return dir_ / "diagnostic.signal"; }
  TempDir dir_;
};

TEST_F(DiagnosticSignalTest, AFatalSignalLeavesTheMarkAndStillKills) {
  for (const int sig : {SIGABRT, SIGBUS, SIGSEGV, SIGILL, SIGFPE}) {
    fs::remove(marker());
    const int status = runInChild([&] {
      bc_diagnostic_signal_configure(marker().c_str(), 1);
      ::raise(sig);
    });
    EXPECT_TRUE(diedBy(status, sig)) << strsignal(sig) << " status " << status;
    EXPECT_EQ(readFile(marker()), "1") << strsignal(sig);
  }
}

TEST_F(DiagnosticSignalTest, AbortLeavesTheMark) {
  const int status = runInChild([&] {
    bc_diagnostic_signal_configure(marker().c_str(), 1);
    std::abort();
  });
  EXPECT_TRUE(diedBy(status, SIGABRT));
  EXPECT_EQ(readFile(marker()), "1");
}

TEST_F(DiagnosticSignalTest, NothingIsWrittenWhileMarkingIsOff) {
  writeFile(marker(), "");
  const int status = runInChild([&] {
    bc_diagnostic_signal_configure(marker().c_str(), 1);
    bc_diagnostic_signal_configure(marker().c_str(), 0);
    ::raise(SIGABRT);
  });
  EXPECT_TRUE(diedBy(status, SIGABRT));
  EXPECT_EQ(readFile(marker()), "");
}

TEST_F(DiagnosticSignalTest, SwitchingOffEmptiesAndNeverCreates) {
  writeFile(marker(), "1");
  EXPECT_TRUE(exitedWith(runInChild([&] {
                           bc_diagnostic_signal_configure(marker().c_str(), 1);
                           bc_diagnostic_signal_configure(marker().c_str(), 0);
                         }),
                         0));
  EXPECT_EQ(readFile(marker()), "");

  // SIGABRT where the helper has no handler: sanitizers would take SIGSEGV themselves.
  fs::remove(marker());
  const int status = runInChild([&] {
    bc_diagnostic_signal_configure(marker().c_str(), 0);
    ::raise(SIGABRT);
  });
  EXPECT_TRUE(diedBy(status, SIGABRT));
  EXPECT_FALSE(fs::exists(marker()));
}

TEST_F(DiagnosticSignalTest, CreatesTheMarkerPrivateAndKeepsAnEarlierMark) {
  const int status = runInChild([&] {
    ::umask(0);
    bc_diagnostic_signal_configure(marker().c_str(), 1);
  });
  EXPECT_TRUE(exitedWith(status, 0));
  struct stat info {};
  ASSERT_EQ(::stat(marker().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  EXPECT_EQ(readFile(marker()), "");

  writeFile(marker(), "1");
  EXPECT_TRUE(
      exitedWith(runInChild([&] { bc_diagnostic_signal_configure(marker().c_str(), 1); }), 0));
  EXPECT_EQ(readFile(marker()), "1");
}

TEST_F(DiagnosticSignalTest, OpensTheMarkerOnceAndClearKeepsItOpen) {
  writeFile(marker(), "1");
  const int status = runInChild([&] {
    bc_diagnostic_signal_configure(marker().c_str(), 1);
    bc_diagnostic_signal_configure(marker().c_str(), 1);
    if (descriptorsOpenOn(marker()) != 1) {
      ::_exit(10);
    }
    if (bc_diagnostic_signal_clear() == 0 || fs::file_size(marker()) != 0) {
      ::_exit(11);
    }
    ::raise(SIGSEGV);
  });
  EXPECT_TRUE(diedBy(status, SIGSEGV)) << "status " << status;
  EXPECT_EQ(readFile(marker()), "1");
}

TEST_F(DiagnosticSignalTest, TheMarkerFollowsTheNewestPath) {
  const fs::path newer = dir_ / "newer.signal";
  const int status = runInChild([&] {
    bc_diagnostic_signal_configure(marker().c_str(), 1);
    bc_diagnostic_signal_configure(newer.c_str(), 1);
    if (descriptorsOpenOn(marker()) != 0 || descriptorsOpenOn(newer) != 1) {
      ::_exit(10);
    }
    ::raise(SIGBUS);
  });
  EXPECT_TRUE(diedBy(status, SIGBUS)) << "status " << status;
  EXPECT_EQ(readFile(marker()), "");
  EXPECT_EQ(readFile(newer), "1");
}

TEST_F(DiagnosticSignalTest, ClearWithoutAnOpenMarkerDoesNothing) {
  writeFile(marker(), "1");
  EXPECT_TRUE(exitedWith(runInChild([] { ::_exit(bc_diagnostic_signal_clear()); }), 0));
  EXPECT_EQ(readFile(marker()), "1");
}

TEST_F(DiagnosticSignalTest, NeverWritesThroughALinkOrIntoAPipe) {
  writeFile(dir_ / "target", "");
  fs::create_symlink(dir_ / "target", marker());
  int status = runInChild([&] {
    bc_diagnostic_signal_configure(marker().c_str(), 1);
    ::raise(SIGABRT);
  });
  EXPECT_TRUE(diedBy(status, SIGABRT));
  EXPECT_EQ(readFile(dir_ / "target"), "");
  EXPECT_TRUE(fs::is_symlink(marker()));

  fs::remove(marker());
  ASSERT_EQ(::mkfifo(marker().c_str(), 0600), 0);
  status = runInChild([&] {
    bc_diagnostic_signal_configure(marker().c_str(), 1);
    ::_exit(bc_diagnostic_signal_clear());
  });
  EXPECT_TRUE(exitedWith(status, 0));
}

TEST_F(DiagnosticSignalTest, AFailedOpenIsTriedAgainAtTheNextSwitchOn) {
  const fs::path missingFolder = dir_ / "later" / "diagnostic.signal";
  const int status = runInChild([&] {
    bc_diagnostic_signal_configure(missingFolder.c_str(), 1);
    fs::create_directory(missingFolder.parent_path());
    bc_diagnostic_signal_configure(missingFolder.c_str(), 1);
    ::raise(SIGFPE);
  });
  EXPECT_TRUE(diedBy(status, SIGFPE));
  EXPECT_EQ(readFile(missingFolder), "1");
}

}  // namespace
}  // namespace brindlecove
