/*
 * Checks the memory a picture scan keeps between runs: the scope it belongs to, the place a sweep
 * had reached, the last completion time, a running total and a bounded queue of content hashes.
 * The tests drive one object through use, remember, advance and completed, then through save and
 * load, comparing what comes back. Loading is held to a forgiving contract: a bad value costs its
 * own key, while a file that cannot be parsed gives an empty memory, not an error. The last tests
 * cover the hashing that supplies the remembered keys, where a missing, irregular or grown file
 * gives no hash.
 */
#include "core/pictures/MediaScanState.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <climits>
#include <filesystem>

#include "core/base/Sha256.h"
#include "core/base/UniqueFd.h"
#include "support/TempDir.h"

namespace brindlecove {
namespace {

using namespace std::chrono_literals;
using testing::readFile;
using testing::TempDir;
using testing::writeFile;

// Falls on a whole second because the file stores completion times as text to the second; a
// fraction here would be lost and the round trip could not compare equal.
const MediaScanState::TimePoint kNow =
    std::chrono::sys_days{std::chrono::year{2026} / 12 / 17} + 9h + 13min + 1s;

// Gives a distinct hex key for each number, so a test can name the hash it expects to be kept or
// dropped.
std::string hashNumber(int i) {
  return Sha256::hexOf(std::to_string(i));
}

TEST(MediaScanStateTest, StartsEmpty) {
  MediaScanState state;
  EXPECT_EQ(state.checkpoint(), TraversalCheckpoint::start);
  EXPECT_EQ(state.scope(), "");
  EXPECT_EQ(state.lastCompleted(), std::nullopt);
  EXPECT_EQ(state.scannedTotal(), 0);
  EXPECT_FALSE(state.hasSeen(hashNumber(1)));
}

TEST(MediaScanStateTest, RememberingAHashTwiceChangesNothing) {
  MediaScanState state;
  state.remember("a", kNow);
  state.remember("b", kNow);
  // The second "a" must neither move to the back of the queue nor raise the total, so the order
  // stays a, b and the count stays 2.
  state.remember("a", kNow);
  EXPECT_EQ(state.remembered(), (std::deque<std::string>{"a", "b"}));
  EXPECT_EQ(state.scannedTotal(), 2);
  EXPECT_TRUE(state.hasSeen("a"));
}

TEST(MediaScanStateTest, OldestHashIsForgottenBeyondTheLimit) {
  MediaScanState state;
  // Runs up to and including the limit, so one hash too many goes in: numbers 0 to 50'000 are
  // 50'001 hashes against room for 50'000, and number 0 is pushed out from the front.
  for (int i = 0; i <= static_cast<int>(MediaScanState::maxRemembered); ++i) {
    state.remember(hashNumber(i), kNow);
  }
  EXPECT_FALSE(state.hasSeen(hashNumber(0)));
  EXPECT_TRUE(state.hasSeen(hashNumber(1)));
  EXPECT_TRUE(state.hasSeen(hashNumber(50'000)));
  EXPECT_EQ(state.remembered().size(), MediaScanState::maxRemembered);
  EXPECT_EQ(state.remembered().front(), hashNumber(1));
  // The total counts hashes ever added, not those still held, so forgetting the oldest does not
  // lower it.
  EXPECT_EQ(state.scannedTotal(), 50'001);
}

// A memory with something in every field.
void fill(MediaScanState& state) {
  // The scope has to be set first: switching to a different one resets the memory, so a later call
  // would wipe the hashes, the checkpoint and the completion time set below.
  state.use("/home/kid/Pictures|SafeLens/2.1");
  state.remember(hashNumber(1), kNow);
  state.remember(hashNumber(2), kNow);
  state.advance({3, 17, "0123456789abcdef"});
  state.completed(kNow);
}

TEST(MediaScanStateTest, UseKeepsTheSameScopeAndResetsForAnother) {
  MediaScanState state;
  fill(state);
  // False means that the scope is unchanged and nothing was reset; true, as below, means that a
  // fresh memory was started.
  EXPECT_FALSE(state.use("/home/kid/Pictures|SafeLens/2.1"));
  EXPECT_EQ(state.scannedTotal(), 2);
  EXPECT_EQ(state.checkpoint().index, 17);

  // Only the version at the end differs, which is enough to drop the old results.
  EXPECT_TRUE(state.use("/home/kid/Pictures|SafeLens/2.2"));
  EXPECT_EQ(state.scope(), "/home/kid/Pictures|SafeLens/2.2");
  EXPECT_FALSE(state.hasSeen(hashNumber(1)));
  EXPECT_EQ(state.checkpoint(), TraversalCheckpoint::start);
  EXPECT_EQ(state.lastCompleted(), std::nullopt);
  EXPECT_EQ(state.scannedTotal(), 0);
}

TEST(MediaScanStateTest, ClearForgetsEverything) {
  MediaScanState state;
  fill(state);
  state.clear();
  EXPECT_EQ(state.scope(), "");
  EXPECT_TRUE(state.remembered().empty());
  EXPECT_EQ(state.checkpoint(), TraversalCheckpoint::start);
  EXPECT_EQ(state.lastCompleted(), std::nullopt);
  EXPECT_EQ(state.scannedTotal(), 0);
}

TEST(MediaScanStateTest, SaveAndLoadRoundTrip) {
  TempDir dir;
  const auto path = dir / "support/media-scan.json";  // the folder does not exist yet
  MediaScanState state;
  fill(state);
  state.save(path);

  const std::string text = readFile(path);
  // Slashes are written escaped as \/, so the search text must carry the backslashes; the raw
  // string keeps them literal.
  EXPECT_NE(text.find(R"("scope":"\/home\/kid\/Pictures|SafeLens\/2.1")"), std::string::npos)
      << text;
  EXPECT_NE(text.find(R"("last_completed":"2026-12-17T09:13:01Z")"), std::string::npos) << text;
  // The output is compact. None of the values in fill holds a space, so a space found here could
  // only come from formatting.
  EXPECT_EQ(text.find_first_of(" \n"), std::string::npos) << text;

  const MediaScanState loaded = MediaScanState::load(path);
  EXPECT_EQ(loaded.scope(), state.scope());
  EXPECT_EQ(loaded.checkpoint(), (TraversalCheckpoint{3, 17, "0123456789abcdef"}));
  EXPECT_EQ(loaded.lastCompleted(), kNow);
  EXPECT_EQ(loaded.scannedTotal(), 2);
  EXPECT_EQ(loaded.remembered(), state.remembered());
}

TEST(MediaScanStateTest, EmptyMemoryWritesNulls) {
  TempDir dir;
  MediaScanState().save(dir / "m.json");
  const std::string text = readFile(dir / "m.json");
  EXPECT_NE(text.find(R"("checkpoint_digest":null)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("last_completed":null)"), std::string::npos) << text;
  const MediaScanState loaded = MediaScanState::load(dir / "m.json");
  EXPECT_EQ(loaded.checkpoint(), TraversalCheckpoint::start);
}

TEST(MediaScanStateTest, AFolderNameThatIsNotUtf8StillSaves) {
  TempDir dir;
  MediaScanState state;
  // A lone 0xFF byte is not valid UTF-8. The check below is on the remembered hash only: an
  // unusual scope must not cost the rest of the memory.
  state.use("/home/kid/\xFF|m/1");
  state.remember("a", kNow);
  state.save(dir / "m.json");
  EXPECT_TRUE(MediaScanState::load(dir / "m.json").hasSeen("a"));
}

TEST(MediaScanStateTest, FailedSaveLeavesTheOldFileAndNoTemporary) {
  TempDir dir;
  // A folder where the file should be: the rename over it fails.
  std::filesystem::create_directory(dir / "media-scan.json");
  MediaScanState state;
  fill(state);
  state.save(dir / "media-scan.json");
  int entries = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    ++entries;
  }
  // The single entry is the folder made above, so whatever the save wrote beside it has been
  // removed again.
  EXPECT_EQ(entries, 1);
  EXPECT_TRUE(std::filesystem::is_directory(dir / "media-scan.json"));
}

// Each row mixes good and bad values to show that one bad key does not disturb its neighbours.
// Numbers are cut toward zero (2.9 gives 2, -1.5 gives -1) and true counts as 1, while strings and
// null in a number's place give 0.
TEST(MediaScanStateTest, EachKeyFallsBackOnItsOwn) {
  struct Case {
    const char* json;
    TraversalCheckpoint checkpoint;
    std::string scope;
    // The form must match exactly: a fraction of a second, a space in place of the T, or month 13
    // reads as no completion time.
    std::optional<MediaScanState::TimePoint> completed;
    // A number too large for the type stops at its maximum: 1e30 gives INT64_MAX.
    int64_t total;
    // Duplicates collapse, so a, b, a loads as a, b. One element that is not a string discards the
    // whole list, so "a" followed by 1 loads as empty.
    std::deque<std::string> seen;
  } cases[] = {
      {R"({"sweep":2.9,"checkpoint_index":true,"checkpoint_digest":"d","scope":"s",
           "last_completed":"2026-12-17T09:13:01Z","scanned_total":-1.5,"seen":["a","b","a"]})",
       {2, 1, "d"},
       "s",
       kNow,
       -1,
       {"a", "b"}},
      {R"({"sweep":"3","checkpoint_index":null,"checkpoint_digest":5,"scope":7,
           "last_completed":12,"scanned_total":"9","seen":"a"})",
       {0, 0, std::nullopt},
       "",
       std::nullopt,
       0,
       {}},
      {R"({"checkpoint_digest":null,"last_completed":"2026-12-17T09:13:01.5Z",
           "scanned_total":1e30,"seen":["a",1]})",
       {0, 0, std::nullopt},
       "",
       std::nullopt,
       INT64_MAX,
       {}},
      {R"({"last_completed":"2026-12-17 09:13:01Z","seen":[],"scope":"\/x/y"})",
       {0, 0, std::nullopt},
       "/x/y",
       std::nullopt,
       0,
       {}},
      {R"({"last_completed":"2026-13-45T99:13:01Z","sweep":-4})",
       {-4, 0, std::nullopt},
       "",
       std::nullopt,
       0,
       {}},
  };
  TempDir dir;
  for (const Case& c : cases) {
    writeFile(dir / "m.json", c.json);
    const MediaScanState state = MediaScanState::load(dir / "m.json");
    EXPECT_EQ(state.checkpoint(), c.checkpoint) << c.json;
    EXPECT_EQ(state.scope(), c.scope) << c.json;
    EXPECT_EQ(state.lastCompleted(), c.completed) << c.json;
    EXPECT_EQ(state.scannedTotal(), c.total) << c.json;
    EXPECT_EQ(state.remembered(), c.seen) << c.json;
  }
}

// The clock counts nanoseconds in 64 bits; a completion time beyond that reads as none
// rather than overflowing.
TEST(MediaScanStateTest, CompletionTimesTheClockCannotHoldReadAsNone) {
  using std::chrono::seconds;
  // 2^63 nanoseconds are about 9'223'372'036.85 seconds, so 9'223'372'036 is the last whole second
  // that fits in either direction. The rows stand on both sides of each edge, one second apart.
  const struct {
    const char* text;
    std::optional<MediaScanState::TimePoint> completed;
  } cases[] = {
      {"1677-09-21T00:12:43Z", std::nullopt},
      {"1677-09-21T00:12:44Z", MediaScanState::TimePoint(seconds(-9'223'372'036))},
      {"2262-04-11T23:47:16Z", MediaScanState::TimePoint(seconds(9'223'372'036))},
      {"2262-04-11T23:47:17Z", std::nullopt},
      {"0001-01-01T00:00:00Z", std::nullopt},
      {"9999-12-31T23:59:59Z", std::nullopt},
  };
  TempDir dir;
  for (const auto& c : cases) {
    writeFile(dir / "m.json", std::string(R"({"last_completed":")") + c.text + "\"}");
    EXPECT_EQ(MediaScanState::load(dir / "m.json").lastCompleted(), c.completed) << c.text;
  }
}

TEST(MediaScanStateTest, TornOrHostileFilesLoadAsEmptyMemory) {
  // A parser that recursed once per bracket without a limit could run out of stack on this input.
  const std::string deep(100'000, '[');
  // Held as std::string, not as C strings, because one case starts with a NUL byte and needs its
  // explicit length of 3.
  const std::string cases[] = {
      "",
      "{",
      R"({"seen":["a",)",
      "[]",
      "null",
      "\"x\"",
      "42",
      deep,
      std::string("{\"scope\":\"\xFF\"}"),
      std::string("\0\x01\x02", 3),
      R"({"sweep":1e999999})",
  };
  TempDir dir;
  for (const std::string& bytes : cases) {
    writeFile(dir / "m.json", bytes);
    const MediaScanState state = MediaScanState::load(dir / "m.json");
    // The message is cut to 40 bytes so that a failure on the deeply nested case does not print
    // all 100'000 brackets.
    EXPECT_EQ(state.checkpoint(), TraversalCheckpoint::start) << bytes.substr(0, 40);
    EXPECT_EQ(state.scope(), "") << bytes.substr(0, 40);
    EXPECT_TRUE(state.remembered().empty()) << bytes.substr(0, 40);
  }
  EXPECT_EQ(MediaScanState::load(dir / "missing.json").scope(), "");
  EXPECT_EQ(MediaScanState::load(dir.path()).scope(), "");  // a folder
}

TEST(MediaScanStateTest, HashFile) {
  TempDir dir;
  writeFile(dir / "empty", "");
  writeFile(dir / "abc", "abc");
  std::string big;
  // The conversion to char wraps modulo 256, so the bytes run through all values. Reading that
  // stopped short of the 300'000 bytes would give another digest.
  for (int i = 0; i < 300'000; ++i) {
    big += static_cast<char>(i * 7);
  }
  writeFile(dir / "big", big);
  // Nobody opens the other end, so a plain blocking open for reading would wait for ever; the test
  // would then hang, not fail.
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);

  EXPECT_EQ(MediaScanState::hashFile(dir / "empty"),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(MediaScanState::hashFile(dir / "abc"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(MediaScanState::hashFile(dir / "big"), Sha256::hexOf(big));
  EXPECT_EQ(MediaScanState::hashFile(dir / "missing"), std::nullopt);
  EXPECT_EQ(MediaScanState::hashFile(dir.path()), std::nullopt);
  EXPECT_EQ(MediaScanState::hashFile(dir / "pipe"), std::nullopt);  // returns at once
}

TEST(MediaScanStateTest, HashOfAFileThatGrewPastItsSizeIsRefused) {
  TempDir dir;
  writeFile(dir / "f", "0123456789");
  UniqueFd fd(::open((dir / "f").c_str(), O_RDONLY | O_CLOEXEC));
  // The caller states the size it expects. The file holds 10 bytes, so with 9 expected there is
  // data left over, and the hash is refused instead of covering only a part.
  EXPECT_EQ(MediaScanState::hashOpenFile(fd.get(), 9), std::nullopt);
  ::lseek(fd.get(), 0, SEEK_SET);
  // Needs the rewind above, because the refused attempt has already moved the offset of the shared
  // descriptor.
  EXPECT_EQ(MediaScanState::hashOpenFile(fd.get(), 10), Sha256::hexOf("0123456789"));
}

}  // namespace
}  // namespace brindlecove
