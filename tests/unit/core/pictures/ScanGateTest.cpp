/*
 * Runs ScanGate::decide on a table of instructions and machine states and compares the whole
 * decision. Most rows start from a ready instruction and spoil one thing, so the sentence they
 * expect belongs to one rule. Rows that break several rules at once show which one comes first.
 */
#include "core/pictures/ScanGate.h"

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

TEST(ScanGateTest, TheFirstRuleThatAppliesDecides) {
  using Decision = ScanGate::Decision;
  // A refusal carries version 0, while a scan that may run or is switched off keeps the
  // instruction's version and has no sentence.
  const auto refused = [](const std::string& sentence) { return Decision{false, 0, sentence}; };
  // `installed` is the digest of the model on this machine. It is compared without regard to case,
  // and an unknown one does not stop the scan.
  struct Case {
    const char* what;
    ScanInstruction instruction;
    bool canScan;
    bool folderExists;
    std::optional<std::string> installed;
    Decision expected;
  } cases[] = {
      {"all good", readyInstruction(), true, true, "abc123", {true, 9, std::nullopt}},
      {"installed in upper case",
       readyInstruction(),
       true,
       true,
       "ABC123",
       {true, 9, std::nullopt}},
      {"off before every refusal",
       ScanInstruction{.version = 4},
       false,
       false,
       "x",
       {false, 4, std::nullopt}},
      {"off with a model",
       readyWith([](auto& i) { i.scanEnabled = false; }),
       true,
       true,
       "abc123",
       {false, 9, std::nullopt}},
      {"no model", readyInstruction(), false, true, std::nullopt, refused(kNoModel)},
      {"not accepted", readyWith([](auto& i) { i.modelState = "model_not_ready"; }), true, true,
       "abc123", refused(kWaiting)},
      {"accepted without digest", readyWith([](auto& i) { i.modelSha256 = ""; }), true, true,
       "abc123", refused(kWaiting)},
      {"other release", readyInstruction(), true, true, "def456", refused(kWrongRelease)},
      {"installed digest unknown",
       readyInstruction(),
       true,
       true,
       std::nullopt,
       {true, 9, std::nullopt}},
      {"no folder", readyWith([](auto& i) { i.scanFolder.reset(); }), true, true, "abc123",
       refused(kNoFolder)},
      {"empty folder", readyWith([](auto& i) { i.scanFolder = ""; }), true, false, "abc123",
       refused(kNoFolder)},
      {"no kinds", readyWith([](auto& i) { i.checkPhotos = i.checkVideos = false; }), true, true,
       "abc123", refused(kNoKinds)},
      {"videos only",
       readyWith([](auto& i) { i.checkPhotos = false; }),
       true,
       true,
       "abc123",
       {true, 9, std::nullopt}},
      {"folder gone", readyInstruction(), true, false, "abc123", refused(kFolderGone)},
      {"no model before folder gone", readyInstruction(), false, false, std::nullopt,
       refused(kNoModel)},
  };
  // An empty folder name gives kNoFolder although the folder does not exist either, so the name is
  // checked before the disk. Being switched off comes before every refusal, and a missing model
  // before a missing folder.
  for (const Case& c : cases) {
    EXPECT_EQ(ScanGate::decide(c.instruction, c.canScan, c.folderExists, c.installed), c.expected)
        << c.what;
  }
}

}  // namespace
}  // namespace brindlecove
