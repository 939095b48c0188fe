#include "core/pictures/MediaScanRound.h"

#include <gtest/gtest.h>

#include "support/ScanRefusals.h"

namespace brindlecove {
namespace {

using testing::kFolderGone;
using testing::kNoFolder;
using testing::kNoKinds;
using testing::kNoModel;
using testing::kWaiting;
using testing::kWrongRelease;
using testing::readyInstruction;
using testing::readyWith;

const std::string kStopped = "checking was stopped before it finished";

const std::vector<std::string> kOffered = {"/home/kid/Pictures", "/home/kid/Movies"};

ImageModelCard testCard() {
  ImageModelCard card;
  card.name = "SafeLens";
  card.version = "2.1";
  card.measured.threshold = 0.5;
  return card;
}

// Answers as told and writes down every call, with its arguments, in order.
struct FakeMedia {
  bool canScan = true;
  bool folderExists = true;
  std::optional<std::string> installed = "abc123";
  MediaScanPass pass;
  std::vector<std::string> calls;

  MediaScanning callbacks() {
    MediaScanning media;
    media.offeredFolders = [this] {
      calls.push_back("offeredFolders");
      return kOffered;
    };
    media.canScan = [this] {
      calls.push_back("canScan");
      return canScan;
    };
    media.folderExists = [this](const std::string& path) {
      calls.push_back("folderExists(" + path + ")");
      return folderExists;
    };
    media.scan = [this](const std::string& folder, MediaScanner::Kinds kinds) {
      calls.push_back("scan(" + folder + "," + (kinds.photos ? "photos" : "") + "," +
                      (kinds.videos ? "videos" : "") + ")");
      return MediaScanning::Result{testCard(), pass};
    };
    media.revoke = [this] { calls.push_back("revoke"); };
    media.installedSha256 = [this] {
      calls.push_back("installedSha256");
      return installed;
    };
    media.recordServedRelease = [this](const std::optional<std::string>& sha) {
      calls.push_back("recordServedRelease(" + sha.value_or("none") + ")");
    };
    return media;
  }
};

TEST(MediaScanRoundTest, AnEmptyInstructionRevokesAndRemovesTheServedRelease) {
  FakeMedia media;
  media.canScan = false;
  const auto outcome = MediaScanRound::run(
      ScanInstruction::decode(nlohmann::json::object()).value(), media.callbacks());
  EXPECT_EQ(media.calls, (std::vector<std::string>{"canScan", "recordServedRelease(none)",
                                                   "folderExists()", "revoke", "offeredFolders"}));
  EXPECT_EQ(outcome.report, (ScanSettingsReport{kOffered, false, false, 0, std::nullopt}));
  EXPECT_FALSE(outcome.shouldUpload());
  EXPECT_FALSE(outcome.card);
}

TEST(MediaScanRoundTest, FollowsEveryRuleWithItsCallsInOrder) {
  struct Case {
    const char* what;
    ScanInstruction instruction;
    bool canScan;
    bool folderExists;
    std::optional<std::string> installed;
    std::vector<std::string> calls;
    int64_t appliedVersion;
    std::optional<std::string> lastError;
    bool passRan;
  } cases[] = {
      {"scans",
       readyInstruction(),
       true,
       true,
       "abc123",
       {"canScan", "recordServedRelease(abc123)", "folderExists(/home/kid/Pictures)",
        "installedSha256", "scan(/home/kid/Pictures,photos,videos)", "offeredFolders"},
       9,
       std::nullopt,
       true},
      {"off with a model asks for the digest, then revokes",
       readyWith([](auto& i) { i.scanEnabled = false; }),
       true,
       true,
       "abc123",
       {"canScan", "recordServedRelease(abc123)", "folderExists(/home/kid/Pictures)",
        "installedSha256", "revoke", "offeredFolders"},
       9,
       std::nullopt,
       false},
      {"no model",
       readyInstruction(),
       false,
       true,
       "abc123",
       {"canScan", "recordServedRelease(abc123)", "folderExists(/home/kid/Pictures)",
        "offeredFolders"},
       0,
       kNoModel,
       false},
      {"accepted with an empty digest",
       readyWith([](auto& i) { i.modelSha256 = ""; }),
       true,
       true,
       "abc123",
       {"canScan", "recordServedRelease(none)", "folderExists(/home/kid/Pictures)",
        "installedSha256", "offeredFolders"},
       0,
       kWaiting,
       false},
      {"other release installed",
       readyInstruction(),
       true,
       true,
       "def456",
       {"canScan", "recordServedRelease(abc123)", "folderExists(/home/kid/Pictures)",
        "installedSha256", "offeredFolders"},
       0,
       kWrongRelease,
       false},
      {"installed digest in upper case",
       readyInstruction(),
       true,
       true,
       "ABC123",
       {"canScan", "recordServedRelease(abc123)", "folderExists(/home/kid/Pictures)",
        "installedSha256", "scan(/home/kid/Pictures,photos,videos)", "offeredFolders"},
       9,
       std::nullopt,
       true},
      {"installed digest went away: later rules decide",
       readyWith([](auto& i) { i.checkPhotos = i.checkVideos = false; }),
       true,
       true,
       std::nullopt,
       {"canScan", "recordServedRelease(abc123)", "folderExists(/home/kid/Pictures)",
        "installedSha256", "offeredFolders"},
       0,
       kNoKinds,
       false},
      {"no folder",
       readyWith([](auto& i) { i.scanFolder.reset(); }),
       true,
       false,
       "abc123",
       {"canScan", "recordServedRelease(abc123)", "folderExists()", "installedSha256",
        "offeredFolders"},
       0,
       kNoFolder,
       false},
      {"folder gone",
       readyInstruction(),
       true,
       false,
       "abc123",
       {"canScan", "recordServedRelease(abc123)", "folderExists(/home/kid/Pictures)",
        "installedSha256", "offeredFolders"},
       0,
       kFolderGone,
       false},
      {"photos only",
       readyWith([](auto& i) { i.checkVideos = false; }),
       true,
       true,
       "abc123",
       {"canScan", "recordServedRelease(abc123)", "folderExists(/home/kid/Pictures)",
        "installedSha256", "scan(/home/kid/Pictures,photos,)", "offeredFolders"},
       9,
       std::nullopt,
       true},
  };
  for (const Case& c : cases) {
    FakeMedia media;
    media.canScan = c.canScan;
    media.folderExists = c.folderExists;
    media.installed = c.installed;
    media.pass.looked = 5;
    const auto outcome = MediaScanRound::run(c.instruction, media.callbacks());
    EXPECT_EQ(media.calls, c.calls) << c.what;
    EXPECT_EQ(outcome.report,
              (ScanSettingsReport{kOffered, c.canScan, false, c.appliedVersion, c.lastError}))
        << c.what;
    EXPECT_EQ(outcome.shouldUpload(), c.passRan) << c.what;
    EXPECT_EQ(outcome.card.has_value(), c.passRan) << c.what;
    if (c.passRan) {
      EXPECT_EQ(outcome.pass->looked, 5) << c.what;
      EXPECT_EQ(outcome.card, testCard()) << c.what;
    }
  }
}

TEST(MediaScanRoundTest, APassThatStoppedEarlyIsNotApplied) {
  FakeMedia media;
  media.pass = MediaScanPass::didNotHappen(kStopped);
  const auto outcome = MediaScanRound::run(readyInstruction(), media.callbacks());
  EXPECT_EQ(outcome.report.appliedVersion, 0);
  EXPECT_EQ(outcome.report.lastError, kStopped);
  ASSERT_TRUE(outcome.pass);
  EXPECT_EQ(*outcome.pass, media.pass);
  EXPECT_EQ(outcome.card, testCard());
}

}  // namespace
}  // namespace brindlecove
