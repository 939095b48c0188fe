#include "platform/linux/X11Workspace.h"

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <csignal>
#include <thread>

// Xlib's macros (None, Bool) would break GoogleTest's own names: it comes first.
#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include "platform/linux/X11Display.h"
#include "platform/linux/X11GraphicalSession.h"
#include "support/ChildProcess.h"
#include "support/TempDir.h"
#include "support/XvfbServer.h"

namespace brindlecove {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::TempDir;
using testing::writeFile;
using testing::XvfbServer;

constexpr const char* kClientName = "bc-x-test-client";

// The test plays the window manager: it names the focused window and the managed windows
// on the root window, as an EWMH window manager would.
class X11WorkspaceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (XvfbServer::installed()) {
      server_ = new XvfbServer();
    }
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  void SetUp() override {
    if (!XvfbServer::installed()) {
      GTEST_SKIP() << "Xvfb is not installed";
    }
    ASSERT_TRUE(server_->running());
    // Opening a display also installs the handlers that keep X errors from ending the tests.
    ASSERT_TRUE(X11Display::open(display()));
    std::filesystem::create_directories(dir_ / "applications");
    writeFile(dir_ / "applications" / "org.example.Game.desktop",
              "[Desktop Entry]\nType=Application\nName=Game\nName[de]=Spiel\n"
              "StartupWMClass=GameWindow\n");
    workspace_ = std::make_unique<X11Workspace>(
        X11Workspace::Options{.display = display(), .closeWait = 300ms},
        DesktopEntries({dir_ / "applications"}, "de_DE.UTF-8"));
    manager_ = XOpenDisplay(display().c_str());
    ASSERT_NE(manager_, nullptr);
    root_ = DefaultRootWindow(manager_);
  }

  void TearDown() override {
    if (manager_ != nullptr) {
      for (const char* name : {"_NET_ACTIVE_WINDOW", "_NET_CLIENT_LIST", "_NET_SUPPORTED"}) {
        XDeleteProperty(manager_, root_, atom(name));
      }
      XCloseDisplay(manager_);
    }
  }

  static const std::string& display() { return server_->display(); }

  struct Client {
    std::unique_ptr<ChildProcess> process;
    Window window = None;
  };

  Client start(std::vector<std::string> options) {
    options.insert(options.begin(), BRINDLECOVE_X_TEST_CLIENT);
    Client client;
    client.process =
        std::make_unique<ChildProcess>(options, std::vector<std::string>{"DISPLAY=" + display()});
    const auto line = client.process->readLine();
    EXPECT_TRUE(line) << "the test client did not start";
    client.window = line ? std::stoul(*line) : None;
    return client;
  }

  Atom atom(const char* name) { return XInternAtom(manager_, name, False); }

  void setActive(Window window) {
    XChangeProperty(manager_, root_, atom("_NET_ACTIVE_WINDOW"), XA_WINDOW, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&window), 1);
    XSync(manager_, False);
  }

  void setClientList(std::vector<Window> windows) {
    XChangeProperty(manager_, root_, atom("_NET_CLIENT_LIST"), XA_WINDOW, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(windows.data()),
                    static_cast<int>(windows.size()));
    XSync(manager_, False);
  }

  bool windowExists(Window window) {
    XWindowAttributes attributes;
    return XGetWindowAttributes(manager_, window, &attributes) != 0;
  }

  static XvfbServer* server_;
  TempDir dir_;
  std::unique_ptr<X11Workspace> workspace_;
  Display* manager_ = nullptr;
  Window root_ = None;
};

XvfbServer* X11WorkspaceTest::server_ = nullptr;

TEST_F(X11WorkspaceTest, NamesTheFrontmostApplicationItsProcessAndItsName) {
  const struct {
    const char* name;
    std::vector<std::string> options;
    std::string identifier;
    std::string localizedName;
  } cases[] = {
      {"window class of a desktop entry",
       {"--class", "game", "GameWindow"},
       "org.example.Game",
       "Spiel"},
      {"GTK application id first",
       {"--gtk-id", "org.example.Game", "--class", "x", "Unknown"},
       "org.example.Game",
       "Spiel"},
      {"GTK application id without an entry",
       {"--gtk-id", "org.example.Solo"},
       "org.example.Solo",
       ""},
      {"executable's file name", {"--class", "x", "Unknown"}, kClientName, ""},
      {"a false _NET_WM_PID",
       {"--wm-pid", "1", "--class", "game", "GameWindow"},
       "org.example.Game",
       "Spiel"},
  };
  for (const auto& c : cases) {
    const Client client = start(c.options);
    setActive(client.window);
    const RunningApplication expected{c.identifier, client.process->pid(), c.localizedName};
    EXPECT_EQ(workspace_->frontmost(), expected) << c.name;
  }
}

TEST_F(X11WorkspaceTest, HasNoFrontmostApplicationWithoutAFocusedWindowOfALiveClient) {
  EXPECT_EQ(workspace_->frontmost(), std::nullopt);
  setActive(None);
  EXPECT_EQ(workspace_->frontmost(), std::nullopt);

  Client gone = start({});
  gone.process->stop();
  setActive(gone.window);
  setClientList({gone.window});
  EXPECT_EQ(workspace_->frontmost(), std::nullopt);
  EXPECT_TRUE(workspace_->runningApplications().empty());
}

TEST_F(X11WorkspaceTest, ListsTheRegularApplicationsOncePerProcess) {
  const Client game = start({"--class", "game", "GameWindow"});
  const Client skipped = start({"--skip-taskbar"});
  const Client dock = start({"--type", "dock"});
  const Client desktop = start({"--type", "desktop"});
  const Client plain = start({"--class", "x", "Unknown"});
  // Two windows of this test's own process.
  const Window first = XCreateSimpleWindow(manager_, root_, 0, 0, 10, 10, 0, 0, 0);
  const Window second = XCreateSimpleWindow(manager_, root_, 0, 0, 10, 10, 0, 0, 0);
  setClientList(
      {game.window, skipped.window, first, dock.window, desktop.window, plain.window, second});

  const std::vector<RunningApplication> expected = {
      {"org.example.Game", game.process->pid(), "Spiel"},
      {"platform_tests", ::getpid(), ""},
      {kClientName, plain.process->pid(), ""},
  };
  EXPECT_EQ(workspace_->runningApplications(), expected);
}

TEST_F(X11WorkspaceTest, QuitAsksTheWindowsToCloseAndThenSendsSigterm) {
  const struct {
    const char* name;
    std::vector<std::string> options;
    bool listed;
    int endedBy;  // 0: exited by itself after closing its window
  } cases[] = {
      {"closes its window", {"--ignore-term"}, true, 0},
      {"ignores the request", {"--on-delete", "ignore"}, true, SIGTERM},
      {"takes no close requests", {"--no-delete"}, true, SIGTERM},
      {"has no managed window", {}, false, SIGTERM},
  };
  for (const auto& c : cases) {
    const Client client = start(c.options);
    setClientList(c.listed ? std::vector<Window>{client.window} : std::vector<Window>{});
    EXPECT_TRUE(workspace_->terminate(client.process->pid())) << c.name;
    int status = 0;
    ASSERT_TRUE(client.process->endsWithin(10s, &status)) << c.name;
    if (c.endedBy == 0) {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.name;
      EXPECT_FALSE(windowExists(client.window)) << c.name;
    } else {
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.endedBy) << c.name;
    }
  }
}

TEST_F(X11WorkspaceTest, QuitGoesThroughAWindowManagerThatClosesWindows) {
  const Client client = start({"--on-delete", "ignore", "--ignore-term"});
  Atom closeWindow = atom("_NET_CLOSE_WINDOW");
  XChangeProperty(manager_, root_, atom("_NET_SUPPORTED"), XA_ATOM, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(&closeWindow), 1);
  XSelectInput(manager_, root_, SubstructureRedirectMask | SubstructureNotifyMask);
  setClientList({client.window});

  EXPECT_TRUE(workspace_->terminate(client.process->pid()));
  XEvent event{};
  ASSERT_TRUE(XCheckTypedWindowEvent(manager_, client.window, ClientMessage, &event));
  EXPECT_EQ(event.xclient.message_type, closeWindow);
  EXPECT_TRUE(workspace_->isRunning(client.process->pid()));
}

TEST_F(X11WorkspaceTest, ForceQuitKillsAProcessThatIgnoresEveryRequest) {
  const Client client = start({"--on-delete", "ignore", "--ignore-term"});
  setClientList({client.window});
  EXPECT_TRUE(workspace_->terminate(client.process->pid()));
  EXPECT_FALSE(client.process->endsWithin(200ms));
  EXPECT_TRUE(workspace_->isRunning(client.process->pid()));

  EXPECT_TRUE(workspace_->forceTerminate(client.process->pid()));
  int status = 0;
  ASSERT_TRUE(client.process->endsWithin(10s, &status));
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  EXPECT_FALSE(workspace_->isRunning(client.process->pid()));
}

TEST_F(X11WorkspaceTest, NeverSignalsInitItselfOrAProcessThatIsGone) {
  for (const pid_t process : {pid_t{1}, ::getpid(), pid_t{INT_MAX}, pid_t{0}, pid_t{-1}}) {
    EXPECT_FALSE(workspace_->terminate(process)) << process;
    EXPECT_FALSE(workspace_->forceTerminate(process)) << process;
  }
  EXPECT_FALSE(workspace_->isRunning(INT_MAX));
}

TEST_F(X11WorkspaceTest, WindowsVanishingDuringQueriesDoNotEndTheProcess) {
  std::atomic<bool> done{false};
  std::thread churn([&] {
    Display* other = XOpenDisplay(display().c_str());
    ASSERT_NE(other, nullptr);
    const Window root = DefaultRootWindow(other);
    const Atom active = XInternAtom(other, "_NET_ACTIVE_WINDOW", False);
    const Atom list = XInternAtom(other, "_NET_CLIENT_LIST", False);
    for (int i = 0; i < 1500; ++i) {
      Window windows[3];
      for (Window& window : windows) {
        window = XCreateSimpleWindow(other, root, 0, 0, 10, 10, 0, 0, 0);
        XStoreName(other, window, "churn");
      }
      XChangeProperty(other, root, active, XA_WINDOW, 32, PropModeReplace,
                      reinterpret_cast<unsigned char*>(&windows[0]), 1);
      XChangeProperty(other, root, list, XA_WINDOW, 32, PropModeReplace,
                      reinterpret_cast<unsigned char*>(windows), 3);
      for (Window window : windows) {
        XDestroyWindow(other, window);
      }
      XFlush(other);
    }
    XSync(other, False);
    XCloseDisplay(other);
    done = true;
  });
  int queries = 0;
  while (!done) {
    const auto front = workspace_->frontmost();
    if (front) {
      EXPECT_EQ(front->identifier, "platform_tests");
    }
    for (const auto& application : workspace_->runningApplications()) {
      EXPECT_EQ(application.processId, ::getpid());
    }
    ++queries;
  }
  churn.join();
  EXPECT_GT(queries, 0);
}

TEST_F(X11WorkspaceTest, ALostDisplayGivesNothingAndQuittingStillWorks) {
  std::signal(SIGPIPE, SIG_IGN);
  XvfbServer lost;
  ASSERT_TRUE(lost.running());
  X11Workspace workspace({.display = lost.display(), .closeWait = 100ms},
                         DesktopEntries({dir_ / "applications"}, ""));
  EXPECT_EQ(workspace.frontmost(), std::nullopt);
  const std::string lostDisplay = lost.display();
  lost.stop();

  EXPECT_EQ(workspace.frontmost(), std::nullopt);
  EXPECT_TRUE(workspace.runningApplications().empty());
  EXPECT_FALSE(X11GraphicalSession(lostDisplay).hasGraphicAccess());
  ChildProcess sleeper({"/bin/sleep", "30"});
  EXPECT_TRUE(workspace.terminate(sleeper.pid()));
  int status = 0;
  ASSERT_TRUE(sleeper.endsWithin(10s, &status));
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
}

}  // namespace
}  // namespace brindlecove
