#include "core/pictures/FindingOutbox.h"

#include <sys/stat.h>

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/TempDir.h"

namespace brindlecove {
namespace {

using std::chrono::system_clock;
using testing::readFile;
using testing::TempDir;
using testing::writeFile;

const system_clock::time_point kFoundAt =
    system_clock::time_point{} + std::chrono::seconds(1738326896);  // 2025-01-31T12:34:56Z

std::string hashOf(int n) {
  std::string digits = std::to_string(n);
  return std::string(64 - digits.size(), 'a') + digits;
}

PendingFinding finding(int n,
                       const std::string& enrollment = "E1",
                       const std::string& modelVersion = "3") {
  return PendingFinding{.id = "id-" + std::to_string(n),
                        .enrollment = enrollment,
                        .modelName = "nsfw",
                        .modelVersion = modelVersion,
                        .threshold = 0.5,
                        .contentHash = hashOf(n),
                        .kind = n % 2 ? "video" : "photo",
                        .confidence = 0.9,
                        .foundAt = kFoundAt,
                        .framesSampled = n % 2 ? 8 : 1,
                        .framesFlagged = n % 2 ? 3 : 1};
}

std::vector<PendingFinding> findings(int from, int count, const std::string& enrollment = "E1") {
  std::vector<PendingFinding> all;
  for (int n = from; n < from + count; ++n) {
    all.push_back(finding(n, enrollment));
  }
  return all;
}

// The file's identity: an atomic rewrite gives it a new inode.
ino_t inodeOf(const std::filesystem::path& path) {
  struct stat info {};
  ::stat(path.c_str(), &info);
  return info.st_ino;
}

// The failure's reason; empty when the call succeeded.
template <typename T>
std::string reasonOf(const std::expected<T, OutboxUnavailable>& result) {
  return result ? std::string() : result.error().reason;
}

nlohmann::json storedObject(const std::string& extra = "") {
  return nlohmann::json::parse(R"({"id":"x","content_hash":")" + hashOf(1) + R"(","kind":"photo")" +
                               extra + "}");
}

TEST(FindingOutboxTest, BatchKeyWritesTheThresholdAsShortestDecimal) {
  const struct {
    double threshold;
    const char* key;
  } cases[] = {{0.5, "E|m|v|0.5"},
               {1, "E|m|v|1.0"},
               {0.1, "E|m|v|0.1"},
               {0, "E|m|v|0.0"},
               {0.8734, "E|m|v|0.8734"}};
  for (const auto& c : cases) {
    PendingFinding f{
        .enrollment = "E", .modelName = "m", .modelVersion = "v", .threshold = c.threshold};
    EXPECT_EQ(f.batchKey(), c.key) << c.threshold;
  }
}

TEST(FindingOutboxTest, WithoutAFileTheQueueIsEmptyAndTheFirstAddCreatesIt) {
  TempDir dir;
  const auto path = dir / "support/Brindlecove/pending-findings.json";
  FindingOutbox outbox(path);
  EXPECT_EQ(outbox.pending("E1"), std::vector<PendingFinding>{});
  EXPECT_EQ(outbox.backlog("E1"), 0);
  EXPECT_EQ(outbox.nextBatch("E1"), std::nullopt);
  EXPECT_TRUE(outbox.acknowledge("E1", {"id-1"}));
  EXPECT_TRUE(outbox.clear());
  EXPECT_FALSE(std::filesystem::exists(path));

  EXPECT_TRUE(outbox.add({finding(1), finding(2)}));
  EXPECT_EQ(outbox.pending("E1"), (std::vector{finding(1), finding(2)}));
  const auto written = nlohmann::json::parse(readFile(path));
  ASSERT_TRUE(written.is_array());
  EXPECT_EQ(written[0]["found_at"], "2025-01-31T12:34:56Z");
  EXPECT_EQ(written[0]["content_hash"], hashOf(1));
  EXPECT_EQ(readFile(path).find(' '), std::string::npos);  // compact
}

TEST(FindingOutboxTest, AnEmptyArrayIsAnEmptyQueue) {
  TempDir dir;
  writeFile(dir / "q.json", "[]");
  FindingOutbox outbox(dir / "q.json");
  EXPECT_EQ(outbox.backlog("E1"), 0);
  EXPECT_EQ(outbox.nextBatch("E1"), std::nullopt);
  EXPECT_TRUE(outbox.add({finding(1)}));
  EXPECT_EQ(outbox.backlog("E1"), 1);
}

TEST(FindingOutboxTest, EveryReadErrorIsPassedOnAndChangesNothing) {
  const struct {
    const char* name;
    std::string contents;  // empty: the path is a folder
    const char* reason;
  } cases[] = {
      {"folder", "", "the pending queue could not be read"},
      {"not JSON", "[{", "the pending queue is corrupt"},
      {"object", storedObject().dump(), "the pending queue is corrupt"},
      {"number element", "[1]", "the pending queue is corrupt"},
      {"mixed elements", "[" + storedObject().dump() + ",\"x\"]", "the pending queue is corrupt"},
      {"no id", R"([{"content_hash":")" + hashOf(1) + R"(","kind":"photo"}])",
       "the pending queue holds an unreadable finding"},
      {"empty id", "[" + storedObject(R"(,"id":"")").dump() + "]",
       "the pending queue holds an unreadable finding"},
      {"numeric id", "[" + storedObject(R"(,"id":7)").dump() + "]",
       "the pending queue holds an unreadable finding"},
      {"63-character hash",
       "[" + storedObject(R"(,"content_hash":")" + hashOf(1).substr(1) + "\"").dump() + "]",
       "the pending queue holds an unreadable finding"},
      {"kind image", "[" + storedObject(R"(,"kind":"image")").dump() + "]",
       "the pending queue holds an unreadable finding"},
      {"no kind", R"([{"id":"x","content_hash":")" + hashOf(1) + R"("}])",
       "the pending queue holds an unreadable finding"},
      {"one bad of two",
       "[" + storedObject().dump() + "," + storedObject(R"(,"kind":"PHOTO")").dump() + "]",
       "the pending queue holds an unreadable finding"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto path = dir / "q.json";
    if (c.contents.empty()) {
      std::filesystem::create_directory(path);
    } else {
      writeFile(path, c.contents);
    }
    FindingOutbox outbox(path);
    EXPECT_EQ(reasonOf(outbox.pending("E1")), c.reason);
    EXPECT_EQ(reasonOf(outbox.backlog("E1")), c.reason);
    EXPECT_EQ(reasonOf(outbox.nextBatch("E1")), c.reason);
    EXPECT_FALSE(outbox.add({finding(1)}));
    EXPECT_FALSE(outbox.acknowledge("", {"x"}));
    if (!c.contents.empty()) {
      EXPECT_EQ(readFile(path), c.contents);
    }
  }
}

TEST(FindingOutboxTest, MissingOrUnreadableOptionalKeysTakeTheirDefaults) {
  TempDir dir;
  const auto path = dir / "q.json";
  nlohmann::json second = storedObject(
      R"(,"enrollment":7,"model_name":null,"threshold":"high","confidence":[1],)"
      R"("found_at":"2025-01-31 12:34:56","frames_sampled":7.9,"frames_flagged":-2.5)");
  second["id"] = "y";
  const nlohmann::json stored = {storedObject(), second};
  writeFile(path, stored.dump());
  FindingOutbox outbox(path);
  const auto all = outbox.pending("");
  ASSERT_TRUE(all.has_value());
  const PendingFinding defaults{.id = "x",
                                .enrollment = "",
                                .modelName = "none",
                                .modelVersion = "none",
                                .threshold = 0,
                                .contentHash = hashOf(1),
                                .kind = "photo",
                                .confidence = 0,
                                .foundAt = {},
                                .framesSampled = 1,
                                .framesFlagged = 1};
  PendingFinding odd = defaults;
  odd.id = "y";
  odd.framesSampled = 7;
  odd.framesFlagged = -2;
  EXPECT_EQ(*all, (std::vector{defaults, odd}));

  // The next rewrite writes the date it read.
  ASSERT_TRUE(outbox.add({finding(9, "")}));
  EXPECT_EQ(nlohmann::json::parse(readFile(path))[1]["found_at"], "1970-01-01T00:00:00Z");
}

// Whether a stored finding's `found_at` text reads as a date; none when the finding itself
// does not read.
std::optional<bool> readsFoundAt(const std::string& text) {
  TempDir dir;
  writeFile(dir / "q.json", "[" + storedObject(R"(,"found_at":")" + text + "\"").dump() + "]");
  const auto all = FindingOutbox(dir / "q.json").pending("");
  if (!all.has_value() || all->size() != 1) {
    return std::nullopt;
  }
  return all->front().foundAt != system_clock::time_point{};
}

TEST(FindingOutboxTest, OnlyTheExactInternetDateFormIsRead) {
  const struct {
    const char* text;
    bool read;
  } cases[] = {{"2025-01-31T12:34:56Z", true},    {"2024-02-29T23:59:59Z", true},
               {"2025-02-29T00:00:00Z", false},   {"2025-01-31T24:00:00Z", false},
               {"2025-01-31T12:34:56.5Z", false}, {"2025-01-31T12:34:56+00:00", false},
               {"2025-01-31t12:34:56z", false},   {"", false},
               {"+025-01-31T12:34:56Z", false}};
  for (const auto& c : cases) {
    EXPECT_EQ(readsFoundAt(c.text), c.read) << c.text;
  }
}

// The clock counts nanoseconds in 64 bits; a date beyond that is no usable date rather than
// an overflow.
TEST(FindingOutboxTest, DatesTheClockCannotHoldReadAsNone) {
  const struct {
    const char* text;
    bool read;
  } cases[] = {{"1677-09-21T00:12:43Z", false}, {"1677-09-21T00:12:44Z", true},
               {"2262-04-11T23:47:16Z", true},  {"2262-04-11T23:47:17Z", false},
               {"0001-01-01T00:00:00Z", false}, {"9999-12-31T23:59:59Z", false}};
  for (const auto& c : cases) {
    EXPECT_EQ(readsFoundAt(c.text), c.read) << c.text;
  }
}

TEST(FindingOutboxTest, CapacityRefusesAWholeSetThatWouldOverflow) {
  TempDir dir;
  const auto path = dir / "q.json";
  FindingOutbox outbox(path);
  ASSERT_TRUE(outbox.add(findings(0, 499)));
  const std::string before = readFile(path);

  EXPECT_FALSE(outbox.add(findings(1000, 2)));
  EXPECT_EQ(readFile(path), before);
  EXPECT_EQ(outbox.backlog("E1"), 499);

  EXPECT_TRUE(outbox.add(findings(1000, 1)));
  EXPECT_EQ(outbox.backlog("E1"), 500);
  EXPECT_FALSE(outbox.add(findings(2000, 1)));
}

TEST(FindingOutboxTest, DuplicateKeysAreTheSameFindingWhateverTheirIds) {
  TempDir dir;
  const auto path = dir / "q.json";
  FindingOutbox outbox(path, 2);
  ASSERT_TRUE(outbox.add({finding(1)}));
  const ino_t written = inodeOf(path);

  PendingFinding again = finding(1);
  again.id = "another";
  again.confidence = 0.99;
  EXPECT_TRUE(outbox.add({again}));
  EXPECT_EQ(inodeOf(path), written);  // nothing written

  // A full queue still accepts what it already holds, and keeps the new part only.
  PendingFinding otherThreshold = finding(1);
  otherThreshold.threshold = 0.6;
  PendingFinding otherEnrollment = finding(1, "E2");
  EXPECT_FALSE(outbox.add({again, otherThreshold, otherEnrollment}));
  EXPECT_TRUE(outbox.add({again, otherThreshold}));
  EXPECT_EQ(outbox.backlog("E1"), 2);
  EXPECT_TRUE(outbox.add({again, otherThreshold}));
}

TEST(FindingOutboxTest, NewFindingsAreNotComparedWithEachOther) {
  TempDir dir;
  FindingOutbox outbox(dir / "q.json");
  PendingFinding twin = finding(1);
  twin.id = "twin";
  ASSERT_TRUE(outbox.add({finding(1), twin}));
  EXPECT_EQ(outbox.backlog("E1"), 2);
}

TEST(FindingOutboxTest, BatchesTakeTheFirstKeyOfTheEnrollmentUpToTwoHundred) {
  TempDir dir;
  FindingOutbox outbox(dir / "q.json");
  std::vector<PendingFinding> queue = findings(0, 100, "E2");  // another enrollment first
  std::vector<PendingFinding> mine = findings(100, 250);
  queue.insert(queue.end(), mine.begin(), mine.begin() + 10);
  queue.push_back(finding(900, "E1", "4"));  // another model version in between
  queue.insert(queue.end(), mine.begin() + 10, mine.end());
  ASSERT_TRUE(outbox.add(queue));

  const auto batch = outbox.nextBatch("E1");
  ASSERT_TRUE(batch.has_value() && batch->has_value());
  EXPECT_EQ((*batch)->enrollment, "E1");
  EXPECT_EQ((*batch)->modelName, "nsfw");
  EXPECT_EQ((*batch)->modelVersion, "3");
  EXPECT_EQ((*batch)->threshold, 0.5);
  EXPECT_EQ((*batch)->entries, std::vector(mine.begin(), mine.begin() + 200));

  std::vector<std::string> ids;
  for (const PendingFinding& f : (*batch)->entries) {
    ids.push_back(f.id);
  }
  ASSERT_TRUE(outbox.acknowledge("E1", ids));
  const auto rest = outbox.nextBatch("E1");
  ASSERT_TRUE(rest.has_value() && rest->has_value());
  EXPECT_EQ((*rest)->modelVersion, "4");
  EXPECT_EQ((*rest)->entries, std::vector{finding(900, "E1", "4")});
  EXPECT_EQ(outbox.backlog("E1"), 51);
  EXPECT_EQ(outbox.backlog("E2"), 100);
}

TEST(FindingOutboxTest, AcknowledgingAnotherEnrollmentsIdsWritesNothing) {
  TempDir dir;
  const auto path = dir / "q.json";
  FindingOutbox outbox(path);
  ASSERT_TRUE(outbox.add(findings(0, 3)));
  const ino_t written = inodeOf(path);
  EXPECT_TRUE(outbox.acknowledge("E2", {"id-0", "id-1"}));
  EXPECT_TRUE(outbox.acknowledge("E1", {}));
  EXPECT_EQ(inodeOf(path), written);
  EXPECT_TRUE(outbox.acknowledge("E1", {"id-1", "unknown"}));
  EXPECT_EQ(outbox.pending("E1"), (std::vector{finding(0), finding(2)}));
}

TEST(FindingOutboxTest, OutboxesOnOnePathSeeEachOthersChanges) {
  TempDir dir;
  FindingOutbox daemon(dir / "q.json");
  FindingOutbox command(dir / "q.json");
  ASSERT_TRUE(daemon.add({finding(1)}));
  EXPECT_EQ(command.backlog("E1"), 1);
  EXPECT_TRUE(command.clear());
  EXPECT_FALSE(std::filesystem::exists(dir / "q.json"));
  EXPECT_EQ(daemon.backlog("E1"), 0);
}

TEST(FindingOutboxTest, ClearReportsAQueueItCouldNeitherDeleteNorEmpty) {
  TempDir dir;
  const auto path = dir / "q.json";
  std::filesystem::create_directories(path / "inside");  // unlink refuses a folder
  EXPECT_FALSE(FindingOutbox(path).clear());
  EXPECT_TRUE(std::filesystem::is_directory(path / "inside"));
}

TEST(FindingOutboxTest, AFailedWriteAddsNothing) {
  TempDir dir;
  writeFile(dir / "file", "x");
  FindingOutbox outbox(dir / "file/q.json");  // its folder cannot be made
  EXPECT_FALSE(outbox.add({finding(1)}));

  FindingOutbox unwritable(dir / "q.json");
  PendingFinding notText = finding(2);
  notText.modelName = "\xff";
  EXPECT_FALSE(unwritable.add({notText}));
  PendingFinding notANumber = finding(3);
  notANumber.confidence = std::nan("");
  EXPECT_FALSE(unwritable.add({notANumber}));
  EXPECT_FALSE(std::filesystem::exists(dir / "q.json"));
}

}  // namespace
}  // namespace brindlecove
