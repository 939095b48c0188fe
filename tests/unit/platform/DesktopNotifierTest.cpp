/*
 * Runs the notifier against a shell script in place of notify-send and checks where the notice
 * ends up. The script leaves its arguments in one file and the notifier's fallback text goes to
 * another, so a test calls notify() first and reads the files afterwards.
 */
#include "platform/linux/DesktopNotifier.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/base/UniqueFd.h"
#include "support/TempDir.h"

namespace brindlecove {
namespace {

using testing::readFile;
using testing::TempDir;
using testing::writeFile;

class DesktopNotifierTest : public ::testing::Test {
 protected:
  // A stand-in for notify-send that records its arguments, one a line, and then runs `tail`.
  std::filesystem::path fakeTool(const std::string& tail) {
    const auto tool = dir_ / "notify-send";
    // The quoted "$@" keeps an argument with spaces on one line. The script's exit status is that
    // of `tail`.
    writeFile(tool, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" +
                        (dir_ / "arguments").string() + "'\n" + tail + "\n");
    ::chmod(tool.c_str(), 0755);
    return tool;
  }

  void notify(const std::filesystem::path& tool, std::string_view body) {
    // Declared before the notifier, so it is closed after it. O_CREAT leaves an empty file to read
    // when nothing is written.
    UniqueFd fallback(::open((dir_ / "stderr").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600));
    DesktopNotifier notifier({.notifySend = tool,
                              .timeout = std::chrono::milliseconds(300),
                              .fallbackDescriptor = fallback.get()});
    notifier.notify("Brindlecove", body);
  }

  std::string arguments() { return readFile(dir_ / "arguments"); }
  std::string fallbackText() { return readFile(dir_ / "stderr"); }

  TempDir dir_;
};

TEST_F(DesktopNotifierTest, ShowsTheNoticeOnTheDesktopWithItsBodyAsPlainText) {
  notify(fakeTool("exit 0"), "-Game <b> & co is used up");
  // The "--" ends the options, so a body starting with "-" is not taken for one.
  EXPECT_EQ(arguments(),
            "--app-name=Brindlecove\n--\nBrindlecove\n-Game &lt;b&gt; &amp; co is used up\n");
  EXPECT_EQ(fallbackText(), "");
}

TEST_F(DesktopNotifierTest, WritesTheNoticeToStandardErrorWhenTheDesktopDoesNotTakeIt) {
  const struct {
    const char* name;
    // With exec the sleep takes over the shell's process, so stopping the tool at the 300 ms limit
    // leaves no child running.
    std::string tail;
    bool toolExists;
  } cases[] = {
      {"no service answered", "exit 1", true},
      {"no answer in time", "exec sleep 30", true},
      {"killed", "kill -9 $$", true},
      {"no tool", "", false},
  };
  for (const auto& c : cases) {
    // The file is opened for appending, so without this each case would also see the lines of
    // those before it.
    std::filesystem::remove(dir_ / "stderr");
    const auto tool = c.toolExists ? fakeTool(c.tail) : dir_ / "missing";
    notify(tool, "Game is not allowed on this computer. Your family set that.");
    EXPECT_EQ(fallbackText(),
              "Brindlecove: Game is not allowed on this computer. Your family set that.\n")
        << c.name;
  }
}

}  // namespace
}  // namespace brindlecove
