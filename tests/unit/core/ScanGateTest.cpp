/*
 * Drives ScanGate::decide with a table of instructions and facts about the computer, and compares
 * the whole Decision each time. Apart from one row that is simply off, the rows start from an
 * instruction that passes every rule and vary it or the facts. The outcome is a scan, a silent
 * "off" or a refusal with a sentence.
 */
#include "core/ScanGate.h"

#include <gtest/gtest.h>

namespace brindlecove {
namespace {

// The sentences are compared in full, so a change of wording in the gate has to be made here too.
const std::string kNoModel =
    "This computer has no picture-checking model installed, so nothing is being checked.";
// Expected when the instruction itself names no accepted release: another model state, or an
// accepted one with an empty digest. A digest that differs from the installed one gives
// kWrongRelease instead.
const std::string kWaiting =
    "Waiting for a validated safety model, so nothing on this computer is being checked.";
const std::string kWrongRelease =
    "The picture model on this computer is not the accepted release, so nothing is being "
    "checked.";
const std::string kNoFolder = "No folder has been chosen on this computer.";
const std::string kNoKinds =
    "Checking is on but neither pictures nor videos were chosen, so nothing is being checked.";
const std::string kFolderGone =
    "The chosen folder is not there any more, so nothing on this computer is being checked.";

// Scanning on, photos, a folder and an accepted release: every rule passes.
ScanInstruction ready() {
  // checkVideos stays at its default; the "no kinds" row relies on that being false when it clears
  // only checkPhotos.
  return {.scanEnabled = true,
          .checkPhotos = true,
          .scanFolder = "/home/kid/Pictures",
          .version = 9,
          .modelState = "accepted",
          .modelSha256 = "abc123"};
}

template <typename Change>
ScanInstruction readyWith(Change change) {
  ScanInstruction instruction = ready();
  change(instruction);
  return instruction;
}

TEST(ScanGateTest, TheFirstRuleThatAppliesDecides) {
  using Decision = ScanGate::Decision;
  // A refusal carries version 0 and a sentence, whereas "off" keeps the instruction's version (4
  // or 9) and has no sentence.
  const auto refused = [](const std::string& sentence) { return Decision{false, 0, sentence}; };
  // Rows that break several rules fix the order: off comes before a missing model, and a missing
  // model before a missing folder. An empty folder name counts as none chosen, even though
  // folderExists is false too.
  struct Case {
    const char* what;
    ScanInstruction instruction;
    bool canScan;
    bool folderExists;
    // The digest of the installed model, compared without regard to case. nullopt alone does not
    // refuse: with canScan true the scan goes ahead, with canScan false the answer is kNoModel.
    std::optional<std::string> installed;
    Decision expected;
  } cases[] = {
      {"all good", ready(), true, true, "abc123", {true, 9, std::nullopt}},
      {"installed in upper case", ready(), true, true, "ABC123", {true, 9, std::nullopt}},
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
      {"no model", ready(), false, true, std::nullopt, refused(kNoModel)},
      {"not accepted", readyWith([](auto& i) { i.modelState = "model_not_ready"; }), true, true,
       "abc123", refused(kWaiting)},
      {"accepted without digest", readyWith([](auto& i) { i.modelSha256 = ""; }), true, true,
       "abc123", refused(kWaiting)},
      {"other release", ready(), true, true, "def456", refused(kWrongRelease)},
      {"installed digest unknown", ready(), true, true, std::nullopt, {true, 9, std::nullopt}},
      {"no folder", readyWith([](auto& i) { i.scanFolder.reset(); }), true, true, "abc123",
       refused(kNoFolder)},
      {"empty folder", readyWith([](auto& i) { i.scanFolder = ""; }), true, false, "abc123",
       refused(kNoFolder)},
      {"no kinds", readyWith([](auto& i) { i.checkPhotos = false; }), true, true, "abc123",
       refused(kNoKinds)},
      {"videos only",
       readyWith([](auto& i) {
         i.checkPhotos = false;
         i.checkVideos = true;
       }),
       true,
       true,
       "abc123",
       {true, 9, std::nullopt}},
      {"folder gone", ready(), true, false, "abc123", refused(kFolderGone)},
      {"no model before folder gone", ready(), false, false, std::nullopt, refused(kNoModel)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ScanGate::decide(c.instruction, c.canScan, c.folderExists, c.installed), c.expected)
        << c.what;
  }
}

}  // namespace
}  // namespace brindlecove
