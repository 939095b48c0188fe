/*
 * Runs the administrator commands that clear the hosts file, configure the agent and list folders,
 * and checks the status and desktop lines, all against temporary directories. Each command fixture
 * points a ProcessContext into its own TempDir, captures standard output around one call, then
 * compares both the text and the files left behind. Failures that end the process run under
 * EXPECT_EXIT, in a child with its own memory but the same file system, so the parent can still
 * check the files afterwards. The shown status is computed with a fake clock and transport, while
 * the desktop line uses real Unix sockets and therefore needs root.
 */
#include "agent/commands/AdministrativeCommands.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <sstream>

#include "agent/host/VisionImageClassifier.h"
#include "core/sites/SiteFilter.h"
#include "core/base/UniqueFd.h"
#include "core/base/UnixSocket.h"
#include "platform/linux/FileKeychain.h"
#include "platform/linux/LinuxNativeHostDirectories.h"
#include "support/FakeClock.h"
#include "support/FakeHttpTransport.h"
#include "support/TempDir.h"

namespace brindlecove {
namespace {

using testing::FakeClock;
using testing::FakeTransport;
using testing::readFile;
using testing::TempDir;
using testing::writeFile;

// Stands for the administrator's own entry, which has to come back byte for byte once the block is
// removed.
const std::string kAdmin = "127.0.0.1\tlocalhost\n";

class UnfilterTest : public ::testing::Test {
 protected:
  UnfilterTest() { context.hostsPath = dir / "hosts"; }

  std::string unfilter() {
    ::testing::internal::CaptureStdout();
    // Works on context.hostsPath, although the messages it prints name /etc/hosts whatever that
    // path is.
    runUnfilter(context);
    return ::testing::internal::GetCapturedStdout();
  }

  TempDir dir;
  ProcessContext context;
};

TEST_F(UnfilterTest, CountsTheBlockedSitesThenRemovesTheBlock) {
  writeFile(context.hostsPath, kAdmin);
  // Three names are blocked and one is pinned to an address. The pinned name is not part of the
  // count, so the message below says 3 and not 4.
  ASSERT_TRUE(SiteFilter(context.hostsPath)
                  .apply({"a.example", "b.example", "c.example"},
                         {{"www.google.com", {"216.239.38.120"}}}));
  EXPECT_EQ(unfilter(), "Removed 3 blocked site(s) from /etc/hosts.\n");
  EXPECT_EQ(readFile(context.hostsPath), kAdmin);
}

TEST_F(UnfilterTest, WithoutABlockRemovesNothing) {
  writeFile(context.hostsPath, kAdmin);
  EXPECT_EQ(unfilter(), "Removed 0 blocked site(s) from /etc/hosts.\n");
  EXPECT_EQ(readFile(context.hostsPath), kAdmin);
}

// sudo would not help with text that is not UTF-8: the file is left alone on purpose.
TEST_F(UnfilterTest, AFileThatIsNotUtf8IsLeftAloneAndSaysSo) {
  // The begin marker makes the file look as if it had a block to remove, and the byte 0xFF can
  // never occur in UTF-8. Refusing must therefore win over clearing.
  const std::string latin1 = kAdmin + std::string(SiteFilter::beginMarker) + "\n\xFF\n";
  writeFile(context.hostsPath, latin1);
  // The pattern is matched against standard error. Its anchors make it the whole message, so any
  // extra advice, such as trying sudo, would fail the test.
  EXPECT_EXIT(runUnfilter(context), ::testing::ExitedWithCode(1),
              "^/etc/hosts is not UTF-8 text, so it was left as it is.\n$");
  EXPECT_EQ(readFile(context.hostsPath), latin1);
}

TEST_F(UnfilterTest, AFileThatCannotBeReachedFails) {
  writeFile(dir / "regular", "x");
  // The parent of this path is a regular file, so opening it fails for root as well. A test built
  // on permission bits would pass or fail depending on who runs it.
  context.hostsPath = dir / "regular" / "hosts";
  EXPECT_EXIT(runUnfilter(context), ::testing::ExitedWithCode(1),
              "^could not write /etc/hosts. Try with sudo.\n$");
}

TEST_F(UnfilterTest, ALinkedHostsFileIsClearedAtItsTarget) {
  std::filesystem::create_directory(dir / "private");
  writeFile(dir / "private" / "hosts", kAdmin);
  // A relative link target is resolved from the folder that holds the link, so this leads to
  // dir/private/hosts.
  std::filesystem::create_symlink("private/hosts", context.hostsPath);
  ASSERT_TRUE(SiteFilter(context.hostsPath).apply({"a.example"}, {}));
  EXPECT_EQ(unfilter(), "Removed 1 blocked site(s) from /etc/hosts.\n");
  // Renaming a new file over the path would have replaced the link with a regular file. Both
  // checks are needed: the link survives and the edit reached its target.
  EXPECT_TRUE(std::filesystem::is_symlink(context.hostsPath));
  EXPECT_EQ(readFile(dir / "private" / "hosts"), kAdmin);
}

class ConfigureBrowserTest : public ::testing::Test {
 protected:
  ConfigureBrowserTest() {
    context.settingsPath = dir / "agent.json";
    context.usersRoot = (dir / "home").string();
    // The model store lives in the test's folder too.
    writeFile(context.settingsPath,
              R"({"imageModelDirectory":")" + (dir / "models").string() + R"("})");
    // The order of these two folders is the order in which the manifests are listed in the printed
    // line, chrome before edge.
    context.nativeHostDirectories = std::make_shared<LinuxNativeHostDirectories>(
        std::vector<std::filesystem::path>{dir / "chrome", dir / "edge"});
  }

  std::string configure(std::vector<std::string> arguments) {
    context.arguments = std::move(arguments);
    // Settings are read from disk for each run, so a second configure in the same test knows only
    // what the first one saved.
    context.settings = AgentSettings::load(context.settingsPath);
    ::testing::internal::CaptureStdout();
    runConfigure(context);
    return ::testing::internal::GetCapturedStdout();
  }

  const std::string kTalkLine = "Brindlecove will talk to https://family.example.\n";
  // Has the form of a Chrome extension id, which is 32 letters from a to p.
  const std::string id = std::string(32, 'j');
  const std::string manifestName = "com.brindlecove.visual_filter.json";
  TempDir dir;
  ProcessContext context;
};

TEST_F(ConfigureBrowserTest, WritesTheManifestsForTheStoredExtensions) {
  const std::string out =
      configure({"configure", "--api", "https://family.example", "--browser-extension", id});
  const std::string line = "The browser extension may ask this Mac about pictures (" +
                           (dir / "chrome" / manifestName).string() + ", " +
                           (dir / "edge" / manifestName).string() + ").\n";
  // Only the first two lines are compared here. The model and folder text that follows has a test
  // of its own.
  EXPECT_EQ(out.substr(0, line.size()), line);
  EXPECT_EQ(out.substr(line.size(), kTalkLine.size()), kTalkLine);
  const std::string manifest = readFile(dir / "edge" / manifestName);
  EXPECT_NE(manifest.find("chrome-extension://" + id + "/"), std::string::npos);
  // The manifest has to name the program the browser starts. That is the running executable with
  // links resolved, which here is the test binary itself.
  EXPECT_NE(manifest.find(std::filesystem::canonical("/proc/self/exe").string()),
            std::string::npos);

  // Without the option the stored list is registered again.
  std::filesystem::remove_all(dir / "chrome");
  // The chrome folder was just deleted, so a manifest found there can only come from this run,
  // which got the id from the saved settings.
  EXPECT_EQ(configure({"configure", "--api", "https://family.example"}).substr(0, line.size()),
            line);
  // The first manifest was read from the edge folder, so this also shows that both browsers get
  // identical contents.
  EXPECT_EQ(readFile(dir / "chrome" / manifestName), manifest);
}

TEST_F(ConfigureBrowserTest, WithoutExtensionsNoManifestIsWritten) {
  // The address line comes first in the output, which means no line about the browser extension
  // was printed before it.
  EXPECT_EQ(configure({"configure", "--api", "https://family.example"}).substr(0, kTalkLine.size()),
            kTalkLine);
  EXPECT_FALSE(std::filesystem::exists(dir / "chrome"));
}

TEST_F(ConfigureBrowserTest, AManifestThatCannotBeWrittenFailsAfterSaving) {
  writeFile(dir / "chrome", "a file where the folder should be");
  // Set directly because the command is expected to exit, and configure() would capture output
  // around a call that never returns.
  context.arguments = {"configure", "--api", "https://family.example", "--browser-extension", id};
  EXPECT_EXIT(runConfigure(context), ::testing::ExitedWithCode(1),
              "^could not register the browser picture checker: Not a directory. "
              "Try with sudo.\n$");
  // The child's memory is gone, so the id can only be found if it was written to disk before the
  // manifests were tried. A later run can then register it without the option.
  EXPECT_EQ(AgentSettings::load(context.settingsPath).browserExtensionIds,
            std::vector<std::string>{id});
}

// What configure says after the address: the model, then the folders on offer.
TEST_F(ConfigureBrowserTest, SaysWhetherAModelIsUsedAndWhichFoldersAreOffered) {
  // Pictures is expected before Movies within one home, so the offer is not in alphabetical order.
  std::filesystem::create_directories(dir / "home" / "kid" / "Pictures");
  std::filesystem::create_directories(dir / "home" / "kid" / "Movies");
  const std::string home = (dir / "home").string();
  EXPECT_EQ(configure({"configure", "--api", "https://family.example"}),
            kTalkLine + "\n" + VisionImageClassifier::kNoModel +
                "\nInstall one and re-run with --image-model <dir>.\n"
                "\nWhich folder gets checked is chosen by a parent, from these:\n  " +
                home + "/kid/Pictures\n  " + home + "/kid/Movies\n");
}

class FoldersTest : public ::testing::Test {
 protected:
  // Each folder directly under this root counts as one person's home.
  FoldersTest() { context.usersRoot = dir.path().string(); }

  std::string folders() {
    ::testing::internal::CaptureStdout();
    runFolders(context);
    return ::testing::internal::GetCapturedStdout();
  }

  TempDir dir;
  ProcessContext context;
};

// The leading line break leaves an empty line between this sentence and what is printed before it.
// It closes the output even when there is nothing to offer.
constexpr char kFoldersClosing[] =
    "\nThere is no option that checks the whole disk, and none that checks another person.\n";

TEST_F(FoldersTest, WithoutFoldersSaysNothingCanBeChecked) {
  std::filesystem::create_directories(dir / "kid" / "Documents");
  EXPECT_EQ(folders(),
            std::string("This Mac has no Pictures or Movies folder to offer, so nothing can be "
                        "checked.\n") +
                kFoldersClosing);
}

TEST_F(FoldersTest, ListsEachFolderIndented) {
  // The home kid is created first, yet ada is expected first, so the order does not depend on when
  // the folders were made.
  std::filesystem::create_directories(dir / "kid" / "Movies");
  std::filesystem::create_directories(dir / "ada" / "Pictures");
  EXPECT_EQ(folders(), "A parent can choose one of these, and nothing else:\n  " +
                           (dir / "ada" / "Pictures").string() + "\n  " +
                           (dir / "kid" / "Movies").string() + "\n" + kFoldersClosing);
}

TEST(StatusLinesTest, EveryLabelIsTwelveCharactersWide) {
  std::ostringstream out;
  // The label and its padding fill 12 columns: \"State:\" is 6 characters plus 6 spaces, and
  // \"Last error:\" is 11 plus 1.
  printStatusLines(out, AgentStatus{.state = AgentState::linked,
                                    .policyVersion = 42,
                                    .lastError = "the server was away",
                                    .enforcing = true});
  EXPECT_EQ(out.str(),
            "State:      linked\n"
            "Enforcing:  true\n"
            "Plan:       version 42\n"
            "Last error: the server was away\n");
  std::ostringstream initial;
  // Without a plan version or an error their lines are left out, not printed empty. State and
  // Enforcing are still shown.
  printStatusLines(initial, AgentStatus{});
  EXPECT_EQ(initial.str(), "State:      unenrolled\nEnforcing:  false\n");
}

// A freshly built host knows nothing: the credential and the cached plan tell the state.
TEST(ShownStatusTest, ComesFromTheCredentialAndTheCachedPlan) {
  struct Case {
    bool credential;
    bool plan;
    AgentState state;
    bool enforcing;
  };
  // The credential decides first: without one, a cached plan changes nothing. With a credential
  // alone the agent is pairing, and only both together give linked and enforcing.
  const Case cases[] = {
      {false, false, AgentState::unenrolled, false},
      {false, true, AgentState::unenrolled, false},
      {true, false, AgentState::pairing, false},
      {true, true, AgentState::linked, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.credential << c.plan);
    // A new folder for each case keeps the token and plan of one row from leaking into the next.
    TempDir dir;
    FileKeychain keychain(dir / "System.keychain");
    DiagnosticMarker diagnostics(dir / "signal", dir / "pending",
                                 DiagnosticFrameSource(dir / "reports"));
    FakeTransport transport;
    FakeClock clock;
    TokenStore tokens(keychain, dir / "session");
    const PolicyCache cache(dir / "plan.json");
    if (c.credential) {
      ASSERT_TRUE(tokens.save("tok"));
    }
    if (c.plan) {
      // An empty JSON object is enough, so the expected state rests on a plan being cached and not
      // on its contents.
      cache.save("{}");
    }
    const AgentHost host(AgentApi("https://family.example", transport), tokens, cache, diagnostics,
                         clock, AgentVersions{}, AgentHostCallbacks{});
    const AgentStatus shown = shownStatus(host, cache);
    EXPECT_EQ(shown.state, c.state);
    EXPECT_EQ(shown.enforcing, c.enforcing);
    // Showing the status must work offline, so building the host and asking for its status may not
    // send a request.
    EXPECT_TRUE(transport.requests.empty());
  }
}

class DesktopsLineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A socket file belongs to the user who binds it, so only root can create one that passes the
    // ownership check, and only root can give it away with chown.
    if (::geteuid() != 0) {
      GTEST_SKIP() << "the socket must be root's";
    }
  }

  // A socket file at `path`, listening or not.
  UniqueFd bound(bool listening) {
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const auto address = UnixSocket::address(path.native());
    // Binding creates the socket file. Until listen is called, a connection to it is refused,
    // which is the state the deaf socket needs.
    EXPECT_EQ(::bind(fd.get(), address->get(), address->length), 0);
    if (listening) {
      EXPECT_EQ(::listen(fd.get(), 1), 0);
    }
    // The caller has to hold on to the descriptor, since closing it ends the listening while the
    // file stays on disk.
    return fd;
  }

  TempDir dir;
  std::filesystem::path path = dir / "session.sock";
};

TEST_F(DesktopsLineTest, TheFirstThatApplies) {
  EXPECT_EQ(desktopsLine(path),
            "Desktops:   no daemon is listening, so nothing is being enforced on any desktop");
  {
    const UniqueFd deaf = bound(false);
    EXPECT_EQ(desktopsLine(path),
              "Desktops:   the daemon's socket is there but would not accept a connection");
    // The socket still does not listen, so the answer below shows that ownership is judged before
    // the refused connection.
    ASSERT_EQ(::chown(path.c_str(), 1000, 1000), 0);
    EXPECT_EQ(desktopsLine(path), "Desktops:   the socket at " + path.string() +
                                      " is not root's; refusing to trust it");
  }
  // Closing the descriptor did not remove the file, and binding to a path that exists fails with
  // EADDRINUSE.
  std::filesystem::remove(path);
  const UniqueFd listener = bound(true);
  EXPECT_EQ(desktopsLine(path),
            "Desktops:   the daemon is listening; its log says which sessions are covered");
}

}  // namespace
}  // namespace brindlecove
