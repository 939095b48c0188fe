#include "platform/linux/ChildProcessCall.h"

#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

namespace brindlecove {
namespace {

constexpr char kStopped[] = "it stopped";

TEST(ChildProcessCallTest, TheChildsAnswerOrHowItStopped) {
  using Result = std::expected<void, std::string>;
  const struct {
    const char* what;
    ChildProcessBody body;
    Result expected;
  } cases[] = {
      {"success", [] { return Result(); }, Result()},
      {"the body's error", [] { return Result(std::unexpect, "no luck"); },
       Result(std::unexpect, "no luck")},
      {"a long error, cut", [] { return Result(std::unexpect, std::string(100'000, 'x')); },
       Result(std::unexpect, std::string(4096, 'x'))},
      {"a crash on a signal",
       [] {
         ::raise(SIGFPE);
         return Result();
       },
       Result(std::unexpect, kStopped)},
      {"an abort", []() -> Result { std::abort(); }, Result(std::unexpect, kStopped)},
      {"an exit before answering", []() -> Result { ::_exit(0); }, Result(std::unexpect, kStopped)},
      {"an exception", []() -> Result { throw std::runtime_error("thrown"); },
       Result(std::unexpect, kStopped)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(callInChildProcess(c.body, kStopped), c.expected);
  }
}

TEST(ChildProcessCallTest, TheBodyRunsInAnotherProcess) {
  const pid_t self = ::getpid();
  int changed = 0;
  const auto result = callInChildProcess(
      [&]() -> std::expected<void, std::string> {
        changed = 1;
        if (::getpid() == self) {
          return std::unexpected(std::string("ran in the caller"));
        }
        return {};
      },
      kStopped);
  EXPECT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(changed, 0);
}

}  // namespace
}  // namespace brindlecove
