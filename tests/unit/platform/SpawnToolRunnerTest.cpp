/*
 * Runs small standard commands through SpawnToolRunner and checks the exit status and the text it
 * hands back.
 */
#include "platform/linux/SpawnToolRunner.h"

#include <gtest/gtest.h>

namespace brindlecove {
namespace {

TEST(SpawnToolRunnerTest, GivesTheStatusAndBothStreams) {
  const auto result =
      SpawnToolRunner().run("/bin/sh", {"-c", "echo out; echo err >&2; echo more; exit 3"});
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, 3);
  // The error line stays between the two output lines, so both streams must be collected together
  // in the order written.
  EXPECT_EQ(result->output, "out\nerr\nmore\n");
}

TEST(SpawnToolRunnerTest, PassesArgumentsWithoutAShell) {
  const auto result = SpawnToolRunner().run("/bin/echo", {"a b", "$HOME;", "`id`", "*"});
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, 0);
  EXPECT_EQ(result->output, "a b $HOME; `id` *\n");
}

TEST(SpawnToolRunnerTest, AMissingToolCannotBeStarted) {
  EXPECT_FALSE(SpawnToolRunner().run("/nonexistent/pkgutil", {"--check-signature", "x"}));
  // A bare name is not looked up in PATH, so callers have to give the full path.
  EXPECT_FALSE(SpawnToolRunner().run("echo", {"found through PATH"}));
}

TEST(SpawnToolRunnerTest, ReportsAToolKilledByASignalAsAFailure) {
  const auto result = SpawnToolRunner().run("/bin/sh", {"-c", "kill -9 $$"});
  ASSERT_TRUE(result);
  // Gives 137, the value a shell reports for signal 9.
  EXPECT_EQ(result->status, 128 + 9);
}

TEST(SpawnToolRunnerTest, RepairsOutputThatIsNotUtf8) {
  // printf turns \377 into the byte 0xFF, which UTF-8 never uses, so U+FFFD takes its place. The
  // expected text is split to keep "b" from being read as part of the hex escape.
  const auto result = SpawnToolRunner().run("/usr/bin/printf", {"a\\377b"});
  ASSERT_TRUE(result);
  EXPECT_EQ(result->output,
            "a\xEF\xBF\xBD"
            "b");
}

}  // namespace
}  // namespace brindlecove
