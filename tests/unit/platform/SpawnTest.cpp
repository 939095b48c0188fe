#include "platform/linux/Spawn.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/base/UniqueFd.h"
#include "platform/linux/DecodeWorkerClient.h"
#include "platform/linux/DesktopNotifier.h"
#include "platform/linux/SpawnToolRunner.h"
#include "support/TempDir.h"

namespace brindlecove {
namespace {

namespace fs = std::filesystem;

// Descriptors of ours that are not close-on-exec, as a library's socket or one opened by
// another thread just before a spawn would be.
std::vector<UniqueFd> inheritableDescriptors() {
  std::vector<UniqueFd> open;
  open.emplace_back(::open("/dev/null", O_RDONLY));
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, ends) == 0) {
    open.emplace_back(ends[0]);
    open.emplace_back(ends[1]);
  }
  open.emplace_back(::dup(open.front().get()));
  return open;
}

// Each way we start a program, with the descriptors it must start with (none but those it is
// handed), run on the stand-in that lists them at its start.
struct Starter {
  const char* name;
  std::function<void(const fs::path& program)> start;
  const char* handed;
};

// Starts `program` with one descriptor handed past a gap: those below it that are not handed
// are closed too.
void startHandingPastAGap(const fs::path& program) {
  const UniqueFd handed(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  SpawnActions actions;
  actions.hand(handed.get(), 8);
  SpawnAttributes attributes;
  char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
  pid_t child = 0;
  if (::posix_spawn(&child, program.c_str(), actions.get(), attributes.get(), argv, environ) == 0) {
    reapChild(child);
  }
}

TEST(SpawnTest, AProgramWeStartHoldsOnlyTheDescriptorsItIsHanded) {
  const Starter starters[] = {
      {"one handed past a gap", startHandingPastAGap, "0 1 2 8"},
      {"a tool", [](const fs::path& program) { SpawnToolRunner().run(program.string(), {}); },
       "0 1 2"},
      {"a desktop notice",
       [](const fs::path& program) {
         DesktopNotifier({.notifySend = program}).notify("Brindlecove", "a notice");
       },
       "0 1 2"},
      {"the decode worker",
       [](const fs::path& program) {
         const uint8_t bytes[] = {1};
         DecodeWorkerClient(program).thumbnail(bytes, 8);
       },
       "0 1 2 3"},
  };
  const std::vector<UniqueFd> open = inheritableDescriptors();
  ASSERT_TRUE(open.back());
  for (const Starter& starter : starters) {
    SCOPED_TRACE(starter.name);
    // A copy in a folder of its own, which root may run and which reports beside itself.
    const testing::TempDir folder;
    const fs::path program = folder / "program";
    fs::copy_file(BRINDLECOVE_HELD_DESCRIPTORS, program);
    starter.start(program);
    EXPECT_EQ(testing::readFile(program.string() + ".held"), starter.handed);
  }
}

}  // namespace
}  // namespace brindlecove
