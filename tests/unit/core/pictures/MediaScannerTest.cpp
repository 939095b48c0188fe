/*
 * Runs the media scanner over a fake file system with a scripted classifier and checks what a pass
 * reports and what it leaves in the scan state. A pass lists a window of entries from the stored
 * checkpoint, filters, opens and hashes them, asks the classifier about new content, and offers
 * flagged content to a callback before remembering it. Because the state outlives a pass, many
 * tests scan repeatedly to follow budgets, sweeps and resumption. Others stop a pass midway,
 * change the folder between passes or put links and mount points in the way. The closing tests
 * cover how the moments sampled from a video are chosen.
 */
#include "core/pictures/MediaScanner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <thread>

#include "core/base/Sha256.h"
#include "core/pictures/MediaTraversal.h"
#include "core/pictures/NoImageClassifier.h"
#include "core/pictures/VideoMoments.h"
#include "support/FakeImageClassifier.h"
#include "support/FakeMediaFileSource.h"
#include "support/MemoryFile.h"
#include "support/TempDir.h"

namespace brindlecove {
namespace {

using namespace std::chrono_literals;
using Skips = std::map<MediaScanSkip, int64_t>;
using testing::FakeImageClassifier;
using testing::FakeMediaFileSource;
using Kinds = MediaScanner::Kinds;

const MediaScanner::TimePoint kNow = std::chrono::sys_days{std::chrono::year{2026} / 12 / 17};
// Differs from kNow so that a finding which mixed up the two times would not compare equal.
const MediaScanner::TimePoint kModified = kNow - 24h;
const std::string kStopped = "checking was stopped before it finished";

// The name and version end up in the state's scope as "SafeLens/2.1", so changing either one
// starts a fresh memory.
ImageModelCard testCard() {
  ImageModelCard card;
  card.name = "SafeLens";
  card.version = "2.1";
  return card;
}

ImageVerdict flagged(double confidence = 0.9) {
  return {true, confidence, "unsafe"};
}

// The two kinds of miss lead to different skips: a missing frame or duration makes the video
// unsupported, a failed decode makes it unreadable.
constexpr std::unexpected kNoFrame(VideoMiss::missing);
constexpr std::unexpected kDecodeFailed(VideoMiss::failed);

// A chosen folder "/p" in a fake file system, a classifier with a card, and the limits of
// the daemon with a small size limit.
struct Rig {
  FakeMediaFileSource source;
  FakeImageClassifier classifier;
  // Outlives the scanner that scan() builds for each call, so a second scan() on the same rig
  // continues the sweep as a later pass would.
  MediaScanState state;
  // Handed over anew at each scan(), so a test may change a limit between passes.
  MediaScanner::Limits limits{.filesPerPass = 40,
                              .maxFileBytes = 100,
                              .framesPerVideo = 8,
                              .framesToFlagVideo = 2,
                              .maxDepth = 8,
                              .entriesPerPass = 2000,
                              .longestPass = 180,
                              .bytesPerPass = 1 << 30};
  // When left empty, findings are accepted; a test sets it to answer false and so refuse them.
  MediaScanner::FindingCallback onFinding;
  std::vector<std::string> offered;  // the paths the finding callback saw

  Rig() {
    classifier.modelCard = testCard();
    source.folder("/p");
  }

  // Runs one pass with a new scanner over the shared source, classifier and state. Anything a
  // second call still knows therefore comes from the state.
  MediaScanPass scan(Kinds kinds = Kinds::both, const std::string& folder = "/p") {
    MediaScanner scanner(classifier, source, state, limits);
    scanner.setOnFinding([this](const std::string& path, const MediaFinding& finding) {
      // Recorded before the answer is known, so refused findings show up in the list as well.
      offered.push_back(path);
      return onFinding ? onFinding(path, finding) : true;
    });
    // The clock stands still, so the time budget cannot end a pass here; tests about time or
    // stopping build their own scanner.
    return scanner.scan(folder, kinds, kNow, [] { return 0.0; });
  }
};

// A pass that cannot start must leave the scope and checkpoint alone, or a folder that is briefly
// absent would cost the progress of the sweep.
TEST(MediaScannerTest, RefusalsChangeNothing) {
  struct Case {
    const char* name;
    Kinds kinds;
    std::string folder;
    bool card;
    // The classifier's own reason wins when it has one; otherwise the scanner supplies a general
    // sentence.
    std::optional<std::string> reason;
    std::string unavailable;
  } cases[] = {
      {"no kinds", Kinds::none, "/p", true, std::nullopt,
       "neither pictures nor videos were chosen, so nothing is being checked"},
      {"no folder", Kinds::both, "/nope/", true, std::nullopt, "the folder /nope/ is not there"},
      {"no card, a reason", Kinds::both, "/p", false, "No model.", "No model."},
      {"no card, no reason", Kinds::both, "/p", false, std::nullopt,
       "there is nothing on this computer to check pictures with"},
  };
  for (const Case& c : cases) {
    Rig rig;
    rig.source.file("/p/a.jpg", "a");
    if (!c.card) {
      rig.classifier.modelCard.reset();
    }
    rig.classifier.reason = c.reason;
    rig.state.use("old scope");
    // Comes after use(), which would reset the checkpoint on a change of scope.
    rig.state.advance({1, 5, "0123456789abcdef"});
    EXPECT_EQ(rig.scan(c.kinds, c.folder), MediaScanPass::didNotHappen(c.unavailable)) << c.name;
    EXPECT_EQ(rig.state.scope(), "old scope") << c.name;
    EXPECT_EQ(rig.state.checkpoint(), (TraversalCheckpoint{1, 5, "0123456789abcdef"})) << c.name;
  }
}

TEST(MediaScannerTest, NoImageClassifierRefusesWithItsSentence) {
  NoImageClassifier none;
  EXPECT_EQ(none.card(), std::nullopt);
  const uint8_t picture[] = {'a'};
  EXPECT_EQ(none.classify(picture), std::nullopt);
  // The frame is reported as missing, not failed: without a model there was no decode that could
  // fail.
  EXPECT_EQ(none.classifyFrame(testing::memoryFile("v").get(), 1), kNoFrame);
  FakeMediaFileSource source;
  source.folder("/p");
  MediaScanState state;
  // Serves only for its limits; the source and state above are separate.
  Rig rig;
  MediaScanner scanner(none, source, state, rig.limits);
  EXPECT_EQ(scanner.scan("/p", Kinds::both, kNow).unavailable,
            "No picture-checking model is installed on this computer, so nothing is being "
            "checked. This is not the same as having found nothing.");
}

// Puts one situation at a time into the folder and compares the whole skip map, so a reason
// counted by mistake fails the case as surely as one left out.
TEST(MediaScannerTest, EachEntryRule) {
  struct Case {
    const char* name;
    std::function<void(Rig&)> arrange;  // puts one entry into /p
    Kinds kinds;
    // Counts content that got a verdict; skipped entries stay out of it.
    int64_t looked;
    Skips skipped;
  } cases[] = {
      {"upper-case picture", [](Rig& r) { r.source.file("/p/a.JPG", "a"); }, Kinds::both, 1, {}},
      {"upper-case video",
       [](Rig& r) { r.source.video("/p/a.MOV", "v", 10.0); },
       Kinds::both,
       1,
       {}},
      {"text file",
       [](Rig& r) { r.source.file("/p/a.txt", "a"); },
       Kinds::both,
       0,
       {{MediaScanSkip::unsupported, 1}}},
      {"no extension",
       [](Rig& r) { r.source.file("/p/jpg", "a"); },
       Kinds::both,
       0,
       {{MediaScanSkip::unsupported, 1}}},
      {"video, pictures only",
       [](Rig& r) { r.source.video("/p/a.mp4", "v", 10.0); },
       Kinds{.photos = true},
       0,
       {{MediaScanSkip::unsupported, 1}}},
      {"picture, videos only",
       [](Rig& r) { r.source.file("/p/a.png", "a"); },
       Kinds{.videos = true},
       0,
       {{MediaScanSkip::unsupported, 1}}},
      {"attributes refused",
       [](Rig& r) {
         r.source.file("/p/a.jpg", "a");
         r.source.refuseAttributes("/p/a.jpg");
       },
       Kinds::both,
       0,
       {{MediaScanSkip::unreadable, 1}}},
      {"link out of the folder",
       [](Rig& r) {
         r.source.folder("/elsewhere");
         r.source.file("/elsewhere/x.jpg", "x");
         r.source.link("/p/a.jpg", "/elsewhere/x.jpg");
       },
       Kinds::both,
       0,
       {{MediaScanSkip::outsideFolder, 1}}},
      {"link to the parent's sibling by ..",
       [](Rig& r) {
         // "/p2" begins with the text "/p", so a plain prefix test would take the target for
         // something inside the chosen folder.
         r.source.folder("/p2");
         r.source.file("/p2/x.jpg", "x");
         r.source.link("/p/a.jpg", "../p2/x.jpg");
       },
       Kinds::both,
       0,
       {{MediaScanSkip::outsideFolder, 1}}},
      {"exactly the size limit",
       [](Rig& r) { r.source.file("/p/a.jpg", std::string(100, 'x')); },
       Kinds::both,
       1,
       {}},
      {"one byte more",
       [](Rig& r) { r.source.file("/p/a.jpg", std::string(101, 'x')); },
       Kinds::both,
       0,
       {{MediaScanSkip::tooLarge, 1}}},
      {"a small link to a large file",
       [](Rig& r) {
         // Two entries result. big.bin is refused for its extension, and a.jpg is measured by the
         // 101 bytes of its target, not by the small size of the link itself.
         r.source.file("/p/big.bin", std::string(101, 'x'));
         r.source.link("/p/a.jpg", "big.bin");
       },
       Kinds::both,
       0,
       {{MediaScanSkip::tooLarge, 1}, {MediaScanSkip::unsupported, 1}}},
      {"named pipe",
       [](Rig& r) { r.source.pipe("/p/a.jpg"); },
       Kinds::both,
       0,
       {{MediaScanSkip::unreadable, 1}}},
      {"cannot be opened",
       [](Rig& r) {
         r.source.file("/p/a.jpg", "a");
         r.source.refuseOpen("/p/a.jpg");
       },
       Kinds::both,
       0,
       {{MediaScanSkip::unreadable, 1}}},
      {"content unreadable",
       [](Rig& r) {
         r.source.file("/p/a.jpg", "a");
         r.source.failHash("/p/a.jpg");
       },
       Kinds::both,
       0,
       {{MediaScanSkip::unreadable, 1}}},
      {"picture without a verdict",
       [](Rig& r) {
         r.source.file("/p/a.jpg", "a");
         // A picture without a verdict counts as unreadable, whereas a video without any frame
         // verdict counts as unsupported further down.
         r.classifier.onPicture = [](const std::string&) { return std::nullopt; };
       },
       Kinds::both,
       0,
       {{MediaScanSkip::unreadable, 1}}},
      {"video without a duration",
       [](Rig& r) { r.source.video("/p/a.mkv", "v", kNoFrame); },
       Kinds::both,
       0,
       {{MediaScanSkip::unsupported, 1}}},
      {"video whose duration's decode failed",
       [](Rig& r) { r.source.video("/p/a.mkv", "v", kDecodeFailed); },
       Kinds::both,
       0,
       {{MediaScanSkip::unreadable, 1}}},
      {"video of length 0",
       [](Rig& r) { r.source.video("/p/a.webm", "v", 0.0); },
       Kinds::both,
       0,
       {{MediaScanSkip::unsupported, 1}}},
      {"video without any frame verdict",
       [](Rig& r) {
         r.source.video("/p/a.avi", "v", 10.0);
         r.classifier.onFrame = [](const std::string&, double) { return kNoFrame; };
       },
       Kinds::both,
       0,
       {{MediaScanSkip::unsupported, 1}}},
      {"video whose frame's decode failed",
       [](Rig& r) {
         r.source.video("/p/a.avi", "v", 10.0);
         r.classifier.onFrame = [](const std::string&, double) { return kDecodeFailed; };
       },
       Kinds::both,
       0,
       {{MediaScanSkip::unreadable, 1}}},
  };
  for (const Case& c : cases) {
    Rig rig;
    c.arrange(rig);
    const MediaScanPass pass = rig.scan(c.kinds);
    EXPECT_EQ(pass.looked, c.looked) << c.name;
    EXPECT_EQ(pass.skipped, c.skipped) << c.name;
    // A skipped entry still counts as passed, so it does not keep the sweep from reaching its end.
    EXPECT_TRUE(pass.finished) << c.name;
    EXPECT_EQ(pass.unavailable, std::nullopt) << c.name;
  }
}

TEST(MediaScannerTest, AFlaggedPictureBecomesAFindingAndIsRemembered) {
  Rig rig;
  rig.source.file("/p/a.jpg", "bytes", kModified);
  rig.classifier.onPicture = [](const std::string&) { return flagged(0.93); };
  const MediaScanPass pass = rig.scan();
  const std::string hash = Sha256::hexOf("bytes");
  ASSERT_EQ(pass.findings.size(), 1u);
  // A picture is reported as one frame sampled and one flagged, which lets pictures and videos
  // share one finding type.
  EXPECT_EQ(pass.findings[0], (MediaFinding{hash, "photo", 0.93, kNow, kModified, 1, 1}));
  EXPECT_EQ(rig.offered, (std::vector<std::string>{"/p/a.jpg"}));
  EXPECT_TRUE(rig.state.hasSeen(hash));
  EXPECT_EQ(pass.looked, 1);
}

TEST(MediaScannerTest, ACleanPictureIsRememberedWithoutAFinding) {
  Rig rig;
  rig.source.file("/p/a.jpg", "bytes");
  const MediaScanPass pass = rig.scan();
  EXPECT_TRUE(pass.findings.empty());
  EXPECT_TRUE(rig.offered.empty());
  // Clean content must be remembered too, or it would be classified again in every sweep.
  EXPECT_TRUE(rig.state.hasSeen(Sha256::hexOf("bytes")));
}

TEST(MediaScannerTest, VideoFramesDecideTogether) {
  struct Case {
    // The first frames are the flagged ones. With framesToFlagVideo at 2, one flagged frame gives
    // no finding and two do.
    int flaggedFrames;
    int64_t framesFlagged;  // 0: no finding
  } cases[] = {{0, 0}, {1, 0}, {2, 2}, {8, 8}};
  for (const Case& c : cases) {
    Rig rig;
    rig.source.video("/p/v.mp4", "video", 10.0);
    int frame = 0;
    rig.classifier.onFrame = [&](const std::string&, double) {
      ++frame;
      // Confidence rises from 0.1 to 0.8 except for 0.99 at frame 5. With two flagged frames the
      // finding still reports 0.99, so its confidence is the highest over all sampled frames, not
      // only over the flagged ones.
      const double confidence = frame == 5 ? 0.99 : 0.1 * frame;
      return ImageVerdict{frame <= c.flaggedFrames, confidence, "x"};
    };
    const MediaScanPass pass = rig.scan();
    EXPECT_EQ(rig.classifier.calls().size(), 8u);
    // Every frame is taken through the one opening.
    EXPECT_EQ(rig.classifier.calls().front(), "video@" + std::to_string(0.5));
    // The video appears once although it is hashed, measured and sampled eight times.
    EXPECT_EQ(rig.source.opened(), (std::vector<std::string>{"/p/v.mp4"}));
    EXPECT_EQ(pass.looked, 1);
    EXPECT_TRUE(rig.state.hasSeen(Sha256::hexOf("video")));
    if (c.framesFlagged == 0) {
      EXPECT_TRUE(pass.findings.empty()) << c.flaggedFrames;
    } else {
      ASSERT_EQ(pass.findings.size(), 1u);
      EXPECT_EQ(
          pass.findings[0],
          (MediaFinding{Sha256::hexOf("video"), "video", 0.99, kNow, {}, 8, c.framesFlagged}));
    }
  }
}

TEST(MediaScannerTest, FramesWithoutAVerdictAreNotSampled) {
  Rig rig;
  rig.source.video("/p/v.mp4", "video", 10.0);
  int frame = 0;
  rig.classifier.onFrame = [&](const std::string&, double) -> VideoRead<ImageVerdict> {
    ++frame;
    // Of eight frames the even ones give nothing, which leaves frames 1, 3, 5 and 7: four sampled
    // and four flagged.
    if (frame % 2 == 0) {
      return kNoFrame;
    }
    return flagged(0.6);
  };
  const MediaScanPass pass = rig.scan();
  ASSERT_EQ(pass.findings.size(), 1u);
  EXPECT_EQ(pass.findings[0].framesSampled, 4);
  EXPECT_EQ(pass.findings[0].framesFlagged, 4);
}

// Sampling ends at the first frame whose decode failed. The frames judged before it flag the
// video when they are enough; otherwise the video is unreadable: neither judged clean nor
// remembered.
TEST(MediaScannerTest, AFrameWhoseDecodeFailedEndsTheSampling) {
  struct Case {
    const char* name;
    std::string frames;  // each frame asked for: 'F' flagged, 'c' clean, 'x' decode failed
    std::function<void(Rig&)> arrange;
    Skips skipped;  // none: a finding
  } cases[] = {
      {"after two flagged frames", "FcFx", nullptr, {}},
      {"after two flagged frames, the finding refused",
       "FcFx",
       [](Rig& r) { r.onFinding = [](const std::string&, const MediaFinding&) { return false; }; },
       {{MediaScanSkip::notStored, 1}}},
      {"after two flagged frames, written over meanwhile",
       "FcFx",
       [](Rig& r) { r.source.changeWhileRead("/p/v.mp4"); },
       {{MediaScanSkip::unreadable, 1}}},
      {"after one flagged frame", "Fcx", nullptr, {{MediaScanSkip::unreadable, 1}}},
      {"at the first frame", "x", nullptr, {{MediaScanSkip::unreadable, 1}}},
  };
  for (const Case& c : cases) {
    Rig rig;
    rig.source.video("/p/v.mp4", "video", 10.0);
    if (c.arrange) {
      c.arrange(rig);
    }
    size_t frame = 0;
    rig.classifier.onFrame = [&](const std::string&, double) -> VideoRead<ImageVerdict> {
      // at() throws once the script runs out, so asking for a frame after the failed one would
      // fail the test.
      const char kind = c.frames.at(frame++);
      if (kind == 'x') {
        return kDecodeFailed;
      }
      // The index has already moved on, so the first frame gets 0.1. For "FcFx" the judged frames
      // get 0.1, 0.2 and 0.3, hence a finding with confidence 0.3, three frames sampled and two
      // flagged.
      return ImageVerdict{kind == 'F', static_cast<double>(frame) / 10, "x"};
    };
    const MediaScanPass pass = rig.scan();
    const std::string hash = Sha256::hexOf("video");
    EXPECT_EQ(rig.classifier.calls().size(), c.frames.size()) << c.name;
    EXPECT_EQ(pass.skipped, c.skipped) << c.name;
    // Only a video judged to the end may be remembered; otherwise a later sweep would pass over it
    // as already seen.
    EXPECT_EQ(rig.state.hasSeen(hash), c.skipped.empty()) << c.name;
    if (c.skipped.empty()) {
      EXPECT_EQ(pass.findings, (std::vector<MediaFinding>{{hash, "video", 0.3, kNow, {}, 3, 2}}))
          << c.name;
      EXPECT_EQ(pass.looked, 1) << c.name;
    } else {
      EXPECT_TRUE(pass.findings.empty()) << c.name;
    }
  }
}

// Remembering depends on the callback's answer. If a refused finding were remembered, the file
// would be skipped from then on and the finding lost.
TEST(MediaScannerTest, ARefusedFindingIsNotStoredAndComesBackNextSweep) {
  Rig rig;
  rig.source.file("/p/a.jpg", "bytes");
  rig.classifier.onPicture = [](const std::string&) { return flagged(); };
  rig.onFinding = [](const std::string&, const MediaFinding&) { return false; };
  MediaScanPass pass = rig.scan();
  EXPECT_EQ(pass.skipped, (Skips{{MediaScanSkip::notStored, 1}}));
  EXPECT_TRUE(pass.findings.empty());
  EXPECT_FALSE(rig.state.hasSeen(Sha256::hexOf("bytes")));
  // The first pass finished its sweep, so this one starts from the top and meets the same file
  // again.
  pass = rig.scan();
  EXPECT_EQ(pass.skipped, (Skips{{MediaScanSkip::notStored, 1}}));
  EXPECT_EQ(rig.offered.size(), 2u);
}

TEST(MediaScannerTest, SameContentIsClassifiedOnce) {
  Rig rig;
  rig.source.file("/p/a.jpg", "same");
  rig.source.file("/p/b.jpg", "same");
  rig.source.file("/p/c.jpg", "other");
  rig.source.link("/p/d.jpg", "/p/c.jpg");  // inside: examined through its target
  const MediaScanPass pass = rig.scan();
  EXPECT_EQ(pass.looked, 2);
  EXPECT_EQ(pass.skipped, (Skips{{MediaScanSkip::alreadySeen, 2}}));
  EXPECT_EQ(rig.classifier.calls(), (std::vector<std::string>{"same", "other"}));
  // b.jpg is opened although its content is known, because only hashing it can show that. The link
  // d.jpg is opened under its target's path, which is why c.jpg appears twice.
  EXPECT_EQ(rig.source.opened(),
            (std::vector<std::string>{"/p/a.jpg", "/p/b.jpg", "/p/c.jpg", "/p/c.jpg"}));
}

// Five pictures a.jpg .. e.jpg of `size` bytes each.
void fivePictures(Rig& rig, int size = 1) {
  for (char name = 'a'; name <= 'e'; ++name) {
    rig.source.file(std::string("/p/") + name + ".jpg", std::string(size, name));
  }
}

TEST(MediaScannerTest, FilesBudgetStopsThePassAndTheNextStartsThere) {
  Rig rig;
  fivePictures(rig);
  // Each of the three passes looks at no more than two files: a and b, then c and d, then e, where
  // the end of the folder is also reached.
  rig.limits.filesPerPass = 2;
  MediaScanPass pass = rig.scan();
  EXPECT_EQ(pass.looked, 2);
  EXPECT_EQ(pass.skipped, (Skips{{MediaScanSkip::budget, 3}}));
  EXPECT_FALSE(pass.finished);
  // The listing holds all five entries although only two were examined; the other three are what
  // the budget skip counts.
  EXPECT_EQ(pass.enumerated.size(), 5u);
  // The checkpoint stands after the last entry dealt with, not after the last one listed: index 2
  // with the digest of b.jpg.
  EXPECT_EQ(rig.state.checkpoint(),
            (TraversalCheckpoint{0, 2, MediaTraversal::digest("/p/b.jpg")}));

  pass = rig.scan();
  EXPECT_EQ(pass.enumerated.front(), "/p/c.jpg");
  EXPECT_EQ(pass.looked, 2);
  EXPECT_EQ(pass.skipped, (Skips{{MediaScanSkip::budget, 1}}));
  pass = rig.scan();
  EXPECT_EQ(pass.looked, 1);
  EXPECT_TRUE(pass.finished);
  EXPECT_TRUE(pass.sweptWholeScope);
  EXPECT_EQ(rig.state.lastCompleted(), kNow);
  // Completing a sweep raises the sweep number and sets the position back to the beginning, with
  // no digest.
  EXPECT_EQ(rig.state.checkpoint(), (TraversalCheckpoint{1, 0, std::nullopt}));
}

TEST(MediaScannerTest, SkippedFilesDoNotUseTheFilesBudget) {
  Rig rig;
  fivePictures(rig);
  rig.source.file("/p/0.txt", "t");
  rig.source.file("/p/1.jpg", "x");
  rig.source.file("/p/2.jpg", "x");  // the same content as 1.jpg
  // The order is 0.txt, 1.jpg, 2.jpg, then a to e. The text file and the duplicate cost nothing,
  // so a.jpg still fits and b to e remain for the budget skip.
  rig.limits.filesPerPass = 2;
  const MediaScanPass pass = rig.scan();
  EXPECT_EQ(pass.looked, 2);  // 1.jpg and a.jpg
  EXPECT_EQ(pass.skipped, (Skips{{MediaScanSkip::alreadySeen, 1},
                                 {MediaScanSkip::unsupported, 1},
                                 {MediaScanSkip::budget, 4}}));
}

TEST(MediaScannerTest, FindingsThatCannotBeStoredUseTheFilesBudget) {
  Rig rig;
  fivePictures(rig);
  rig.source.file("/p/0.txt", "t");
  rig.classifier.onPicture = [](const std::string& content) {
    return content == "b" ? ImageVerdict{false, 0.1, "safe"} : flagged();
  };
  // Refused findings are not counted as looked at, yet each has cost a full examination. If they
  // were free, a callback that kept refusing would let a pass classify the whole folder.
  rig.onFinding = [](const std::string&, const MediaFinding&) { return false; };
  rig.limits.filesPerPass = 3;
  MediaScanPass pass = rig.scan();
  // a.jpg and c.jpg examined to the end but not stored, b.jpg looked at: the budget is spent.
  EXPECT_EQ(pass.looked, 1);
  EXPECT_EQ(pass.skipped, (Skips{{MediaScanSkip::unsupported, 1},
                                 {MediaScanSkip::notStored, 2},
                                 {MediaScanSkip::budget, 2}}));
  EXPECT_EQ(rig.classifier.calls(), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_FALSE(pass.finished);

  pass = rig.scan();
  // The checkpoint moves past a.jpg and c.jpg although they were not stored; they are met again in
  // the next sweep, not in the next pass.
  EXPECT_EQ(pass.enumerated.front(), "/p/d.jpg");
  EXPECT_EQ(pass.looked, 0);
  EXPECT_EQ(pass.skipped, (Skips{{MediaScanSkip::notStored, 2}}));
  EXPECT_TRUE(pass.finished);
}

TEST(MediaScannerTest, ByteBudgetCountsWhatIsOpenedAlreadySeenIncluded) {
  Rig rig;
  fivePictures(rig, 6);
  // Sorts right after a.jpg, because "." comes before "1" in byte order.
  rig.source.file("/p/a1.jpg", std::string(6, 'a'));  // already seen after a.jpg
  // Exactly two files of 6 bytes. A file whose content turns out to be known has still been read
  // in full, so it has to count.
  rig.limits.bytesPerPass = 12;
  const MediaScanPass pass = rig.scan();
  // a.jpg and a1.jpg make 12 bytes; nothing after them is started.
  EXPECT_EQ(pass.looked, 1);
  EXPECT_EQ(pass.skipped, (Skips{{MediaScanSkip::alreadySeen, 1}, {MediaScanSkip::budget, 4}}));
}

// Work begun on a file is charged even if it fails, while a file over the size limit is turned
// away before it costs anything.
TEST(MediaScannerTest, ByteBudgetCountsEachFileOnceItIsWithinTheSizeLimit) {
  // a.jpg, then b.jpg; with a 12-byte budget b.jpg is started only when a.jpg counted nothing.
  struct Case {
    const char* name;
    std::function<void(Rig&)> arrange;  // puts a.jpg into /p
    Skips skipped;
  } cases[] = {
      {"examined", [](Rig& r) { r.source.file("/p/a.jpg", std::string(12, 'a')); },
       Skips{{MediaScanSkip::budget, 1}}},
      {"content unreadable",
       [](Rig& r) {
         r.source.file("/p/a.jpg", std::string(12, 'a'));
         r.source.failHash("/p/a.jpg");
       },
       Skips{{MediaScanSkip::unreadable, 1}, {MediaScanSkip::budget, 1}}},
      {"cannot be opened: the listing's size counts",
       [](Rig& r) {
         r.source.file("/p/a.jpg", std::string(12, 'a'));
         r.source.refuseOpen("/p/a.jpg");
       },
       Skips{{MediaScanSkip::unreadable, 1}, {MediaScanSkip::budget, 1}}},
      {"cannot be opened, too large by the listing",
       [](Rig& r) {
         r.source.file("/p/a.jpg", std::string(101, 'a'));
         r.source.refuseOpen("/p/a.jpg");
       },
       Skips{{MediaScanSkip::tooLarge, 1}}},
      {"too large", [](Rig& r) { r.source.file("/p/a.jpg", std::string(101, 'a')); },
       Skips{{MediaScanSkip::tooLarge, 1}}},
  };
  for (const Case& c : cases) {
    Rig rig;
    c.arrange(rig);
    rig.source.file("/p/b.jpg", "b");
    // Equal to the 12 bytes of a.jpg in the rows that charge it, so b.jpg is left for the next
    // pass. The rows with 101 bytes are rejected for size, leave the count at 0 and let b.jpg
    // through.
    rig.limits.bytesPerPass = 12;
    EXPECT_EQ(rig.scan().skipped, c.skipped) << c.name;
  }
}

TEST(MediaScannerTest, TooLargeFilesAddNothingToTheByteCount) {
  Rig rig;
  rig.source.file("/p/a.jpg", std::string(101, 'a'));
  rig.source.file("/p/b.jpg", std::string(10, 'b'));
  rig.source.file("/p/c.jpg", std::string(10, 'c'));
  // Had the 101 bytes counted, b.jpg would not start. After b.jpg the count is 10, still under 11,
  // so c.jpg starts too although it takes the sum to 20: the budget decides whether a file begins,
  // not whether it fits.
  rig.limits.bytesPerPass = 11;
  const MediaScanPass pass = rig.scan();
  EXPECT_EQ(pass.looked, 2);
  EXPECT_EQ(pass.skipped, (Skips{{MediaScanSkip::tooLarge, 1}}));
}

TEST(MediaScannerTest, TimeBudgetIsTestedBeforeEachEntry) {
  Rig rig;
  fivePictures(rig);
  rig.limits.longestPass = 2;
  double seconds = 0;
  MediaScanner scanner(rig.classifier, rig.source, rig.state, rig.limits);
  // Each reading is a second later than the one before, so the two seconds allowed are used up
  // when the third entry comes to be tested.
  const MediaScanPass pass = scanner.scan("/p", Kinds::both, kNow, [&] { return seconds++; });
  EXPECT_EQ(pass.looked, 2);
  EXPECT_EQ(pass.skipped, (Skips{{MediaScanSkip::budget, 3}}));
}

// Reaching the end of an empty listing is a completed sweep, with a completion time and a new
// sweep number, and not a refusal.
TEST(MediaScannerTest, EmptyFolderFinishesTheSweep) {
  Rig rig;
  const MediaScanPass pass = rig.scan();
  EXPECT_EQ(pass.looked, 0);
  EXPECT_TRUE(pass.skipped.empty());
  EXPECT_TRUE(pass.enumerated.empty());
  EXPECT_TRUE(pass.finished);
  EXPECT_TRUE(pass.sweptWholeScope);
  EXPECT_EQ(rig.state.lastCompleted(), kNow);
  EXPECT_EQ(rig.state.checkpoint(), (TraversalCheckpoint{1, 0, std::nullopt}));
  EXPECT_EQ(rig.state.scope(), "/p|SafeLens/2.1");
}

TEST(MediaScannerTest, WindowsMoveTheCheckpointAcrossPasses) {
  Rig rig;
  fivePictures(rig);
  rig.limits.entriesPerPass = 2;
  // With two entries per window, the third window comes back with only e.jpg. That shortfall shows
  // the end of the folder, so the sweep finishes there and the fourth pass starts over.
  const std::vector<std::vector<std::string>> windows = {
      {"/p/a.jpg", "/p/b.jpg"}, {"/p/c.jpg", "/p/d.jpg"}, {"/p/e.jpg"}, {"/p/a.jpg", "/p/b.jpg"}};
  const bool finished[] = {false, false, true, false};
  for (std::size_t i = 0; i < windows.size(); ++i) {
    const MediaScanPass pass = rig.scan();
    EXPECT_EQ(pass.enumerated, windows[i]) << i;
    EXPECT_EQ(pass.finished, finished[i]) << i;
  }
  // The second sweep finds everything remembered.
  EXPECT_EQ(rig.scan().skipped, (Skips{{MediaScanSkip::alreadySeen, 2}}));
  // Still 5 after five passes: meeting remembered content again does not raise the total.
  EXPECT_EQ(rig.state.scannedTotal(), 5);
}

// A window filled to its last place cannot tell whether more entries follow, so the pass stays
// unfinished and the next one finds nothing left and closes the sweep.
TEST(MediaScannerTest, ExactFillLeavesTheEndToTheNextPass) {
  Rig rig;
  fivePictures(rig);
  rig.limits.entriesPerPass = 5;
  MediaScanPass pass = rig.scan();
  EXPECT_EQ(pass.looked, 5);
  EXPECT_FALSE(pass.finished);
  pass = rig.scan();
  EXPECT_TRUE(pass.enumerated.empty());
  EXPECT_TRUE(pass.finished);
  EXPECT_TRUE(pass.sweptWholeScope);
}

TEST(MediaScannerTest, DriftKeepsTheSweepFromCountingAsWhole) {
  Rig rig;
  rig.source.file("/p/b.jpg", "b");
  rig.source.file("/p/c.jpg", "c");
  rig.source.file("/p/d.jpg", "d");
  rig.limits.entriesPerPass = 2;
  // Leaves the checkpoint at index 2 with the digest of c.jpg.
  EXPECT_FALSE(rig.scan().finished);
  rig.source.file("/p/a.jpg", "a");  // now number 2 is b.jpg, not c.jpg
  rig.limits.entriesPerPass = 10;
  const MediaScanPass pass = rig.scan();
  // Resuming by index skips a.jpg and b.jpg. The new a.jpg was therefore never visited in this
  // sweep, and the digest that no longer matches is what reveals it; c.jpg is met a second time.
  EXPECT_EQ(pass.enumerated, (std::vector<std::string>{"/p/c.jpg", "/p/d.jpg"}));
  EXPECT_TRUE(pass.finished);
  EXPECT_FALSE(pass.sweptWholeScope);
  EXPECT_EQ(pass.skipped, (Skips{{MediaScanSkip::alreadySeen, 1}}));
}

TEST(MediaScannerTest, WalkProblemsAreCounted) {
  Rig rig;
  rig.source.file("/p/a.jpg", "a");
  rig.source.folder("/p/locked");
  rig.source.refuseListing("/p/locked");
  rig.source.folder("/outside");
  rig.source.link("/p/out", "/outside");
  rig.source.link("/p/loop", "/p");            // back to the folder: walked once
  rig.source.link("/p/self.jpg", "self.jpg");  // a link loop: not listed
  rig.source.folder("/p/1/2");
  rig.source.folder("/p/1");
  rig.source.file("/p/1/one.jpg", "1");
  rig.source.file("/p/1/2/two.jpg", "2");
  // Files directly inside /p/1 are still listed, but its subfolder is not entered, so two.jpg does
  // not appear.
  rig.limits.maxDepth = 1;
  const MediaScanPass pass = rig.scan();
  // The files of a folder come before those of its subfolders; sorted by plain path, /p/1/one.jpg
  // would be first.
  EXPECT_EQ(pass.enumerated, (std::vector<std::string>{"/p/a.jpg", "/p/1/one.jpg"}));
  EXPECT_EQ(pass.looked, 2);
  // locked, and /p/1 at the depth limit with a subfolder
  EXPECT_EQ(pass.skipped,
            (Skips{{MediaScanSkip::unreadable, 2}, {MediaScanSkip::outsideFolder, 1}}));
  EXPECT_TRUE(pass.finished);
  // Finishing says only that the walk reached its end. Parts of the folder could not be seen, so
  // the sweep must not pass for a whole one.
  EXPECT_FALSE(pass.sweptWholeScope);
}

// A link on the way to the chosen folder is followed only if root owns it, since another user
// could point a link of their own elsewhere. One foreign link in the chain is enough to refuse,
// even if it leads to a link of root's.
TEST(MediaScannerTest, TheChosenFolderIsReachedThroughRootsLinksOnly) {
  struct Case {
    const char* name;
    std::function<void(FakeMediaFileSource&)> arrange;
    std::string folder;
    bool scanned;
  } cases[] = {
      {"root's link", [](auto& s) { s.link("/srv", "/p"); }, "/srv", true},
      {"root's link above it", [](auto& s) { s.link("/srv", "/"); }, "/srv/p", true},
      {"someone else's link", [](auto& s) { s.foreignLink("/q", "/p"); }, "/q", false},
      {"someone else's link above it", [](auto& s) { s.foreignLink("/h", "/"); }, "/h/p", false},
      {"someone else's link to root's",
       [](auto& s) {
         s.link("/srv", "/p");
         s.foreignLink("/q", "/srv");
       },
       "/q", false},
      {"a file", [](auto& s) { s.file("/f.jpg", "f"); }, "/f.jpg", false},
  };
  for (const Case& c : cases) {
    Rig rig;
    rig.source.file("/p/a.jpg", "a");
    c.arrange(rig.source);
    rig.state.use("old scope");
    const MediaScanPass pass = rig.scan(Kinds::both, c.folder);
    if (c.scanned) {
      EXPECT_EQ(pass.enumerated, std::vector<std::string>{"/p/a.jpg"}) << c.name;
      // The scope holds the resolved path, not the link's name, so choosing /srv or /p leads to
      // the same memory.
      EXPECT_EQ(rig.state.scope(), "/p|SafeLens/2.1") << c.name;
    } else {
      // The sentence quotes the folder as it was given, since that is the name the user knows.
      EXPECT_EQ(pass, MediaScanPass::didNotHappen("the folder " + c.folder + " is not there"))
          << c.name;
      EXPECT_EQ(rig.state.scope(), "old scope") << c.name;
      EXPECT_TRUE(rig.source.opened().empty()) << c.name;
    }
  }
}

TEST(MediaScannerTest, MountPointsUnderTheFolderAreNeverLookedAt) {
  Rig rig;
  rig.source.file("/p/a.jpg", "a");
  rig.source.folder("/p/disk");
  rig.source.file("/p/disk/b.jpg", "b");
  rig.source.file("/p/mounted.jpg", "m");
  rig.source.link("/p/to-disk", "/p/disk");
  // The link text stays within the chosen folder, but the way to its target crosses the mount
  // point at /p/disk, so it counts as leading outside.
  rig.source.link("/p/to-b.jpg", "disk/b.jpg");
  rig.source.folder("/outside");
  rig.source.file("/outside/c.jpg", "c");
  rig.source.link("/p/to-c.jpg", "/outside/c.jpg");
  for (const char* point : {"/p/disk", "/p/mounted.jpg", "/outside"}) {
    rig.source.mountPoint(point);
  }
  rig.source.mountPoint("/");  // the folder's own file system
  const MediaScanPass pass = rig.scan();
  // Looks at the paths the source recorded as touched, because the result alone would not show
  // that something under a mount point had been opened and then dropped.
  for (const std::string& path : rig.source.touched()) {
    EXPECT_FALSE(path.starts_with("/p/disk") || path.starts_with("/outside") ||
                 path == "/p/mounted.jpg")
        << path;
  }
  EXPECT_EQ(pass.looked, 1);  // a.jpg
  // The mounted folder cannot be listed, the mounted file read; the links through mount
  // points lead elsewhere.
  EXPECT_EQ(pass.skipped,
            (Skips{{MediaScanSkip::unreadable, 2}, {MediaScanSkip::outsideFolder, 3}}));
  EXPECT_TRUE(pass.finished);
  EXPECT_FALSE(pass.sweptWholeScope);
}

TEST(MediaScannerTest, AVideoWrittenOverWhileItIsJudgedIsJudgedAgainLater) {
  Rig rig;
  rig.source.video("/p/v.mp4", "video", 10.0);
  // The verdicts would belong to a mix of old and new content while the hash names only one of
  // them, so nothing may be offered or remembered even though the frames are flagged.
  rig.source.changeWhileRead("/p/v.mp4");
  rig.classifier.onFrame = [](const std::string&, double) { return flagged(); };
  MediaScanPass pass = rig.scan();
  EXPECT_EQ(pass.skipped, (Skips{{MediaScanSkip::unreadable, 1}}));
  EXPECT_TRUE(pass.findings.empty());
  EXPECT_TRUE(rig.offered.empty());
  EXPECT_FALSE(rig.state.hasSeen(Sha256::hexOf("video")));

  rig.source.changeWhileRead("/p/v.mp4", false);
  pass = rig.scan();
  EXPECT_EQ(pass.looked, 1);
  ASSERT_EQ(pass.findings.size(), 1u);
  EXPECT_EQ(pass.findings[0].framesFlagged, 8);
  EXPECT_TRUE(rig.state.hasSeen(Sha256::hexOf("video")));
}

TEST(MediaScannerTest, UpperCaseNamesComeFirst) {
  Rig rig;
  rig.source.file("/p/a.jpg", "a");
  rig.source.file("/p/B.jpg", "b");
  // Names are compared by byte, and "B" (0x42) comes before "a" (0x61).
  EXPECT_EQ(rig.scan().enumerated, (std::vector<std::string>{"/p/B.jpg", "/p/a.jpg"}));
}

TEST(MediaScannerTest, AnotherFolderOrModelStartsAFreshMemory) {
  Rig rig;
  rig.source.file("/p/a.jpg", "a");
  rig.source.folder("/q");
  rig.source.file("/q/a.jpg", "a");
  rig.scan();
  // The content "a" was remembered under /p; an empty skip map shows that it was not taken for
  // already seen under /q.
  EXPECT_EQ(rig.scan(Kinds::both, "/q").skipped, Skips{});
  EXPECT_EQ(rig.state.scope(), "/q|SafeLens/2.1");
  rig.classifier.modelCard->version = "2.2";
  // The same folder with another model version is a new scope, so an earlier verdict does not
  // stand in for the new model's.
  EXPECT_EQ(rig.scan(Kinds::both, "/q").looked, 1);
}

// Bytes that are not valid UTF-8 are written as a NUL and two hex digits. Turning them all into
// one replacement character would give \xFF and \xFE the same scope, and raw bytes would make the
// saved file unreadable.
TEST(MediaScannerTest, TheScopeKeepsEveryFolderNameApartAndAcrossARestart) {
  // The expected scopes write the escape's NUL as "%".
  const auto scope = [](std::string folder) {
    // NUL cannot occur in a path, so the escape cannot be confused with a name that really
    // contains "%ff". The folder with "100%" is spelled out below because its percent sign is its
    // own.
    std::replace(folder.begin(), folder.end(), '%', '\0');
    return folder + "|SafeLens/2.1";
  };
  struct Case {
    std::string folder;
    // In the last row \xC3 opens a two-byte character but "(" cannot continue it, so only \xC3 is
    // escaped and "(" stays as it is.
    std::string scope;
  } cases[] = {
      {"/p", scope("/p")},
      {"/p/caf\xC3\xA9 100%", "/p/caf\xC3\xA9 100%|SafeLens/2.1"},  // valid UTF-8 as it is
      {"/p/\xFF", scope("/p/%ff")},
      {"/p/\xFE", scope("/p/%fe")},
      {"/p/\xC3(", scope("/p/%c3(")},
  };
  testing::TempDir temp;
  const std::filesystem::path memory = temp / "media-scan.json";
  // Keeps one state through all the rows, unlike the rig made afresh inside the loop, so two
  // folders that shared a scope would show up as already seen.
  Rig all;
  for (const Case& c : cases) {
    Rig rig;
    rig.source.folder(c.folder);
    rig.source.file(c.folder + "/a.jpg", "a");
    EXPECT_EQ(rig.scan(Kinds::both, c.folder).looked, 1) << c.scope;
    EXPECT_EQ(rig.state.scope(), c.scope);

    // A restart reads the same scope back and keeps what was remembered.
    rig.state.save(memory);
    MediaScanState restarted = MediaScanState::load(memory);
    EXPECT_EQ(restarted.scope(), c.scope);
    MediaScanner scanner(rig.classifier, rig.source, restarted, rig.limits);
    // If the scope had changed on its way through the file, the scan would start a fresh memory
    // and classify the picture again.
    EXPECT_EQ(scanner.scan(c.folder, Kinds::both, kNow).skipped,
              (Skips{{MediaScanSkip::alreadySeen, 1}}))
        << c.scope;

    // Each folder in turn is a new scope, so the same content is looked at again.
    all.source.folder(c.folder);
    all.source.file(c.folder + "/a.jpg", "a");
    EXPECT_EQ(all.scan(Kinds::both, c.folder).looked, 1) << c.scope;
  }
}

TEST(MediaScannerTest, StopDuringAnEntryEndsThePassBeforeTheNext) {
  Rig rig;
  fivePictures(rig);
  rig.source.folder("/p/locked");
  rig.source.refuseListing("/p/locked");
  // Sets the scope the scan will use, so the unchanged checkpoint afterwards is not merely the
  // result of a reset.
  rig.state.use("/p|SafeLens/2.1");
  const TraversalCheckpoint before{0, 0, std::nullopt};
  MediaScanner scanner(rig.classifier, rig.source, rig.state, rig.limits);
  rig.classifier.onPicture = [&](const std::string& content) {
    if (content == "b") {  // b.jpg
      // Stops while b.jpg is being judged. That verdict is still kept, which makes two looked at,
      // and c.jpg is not started.
      scanner.cancel();
    }
    return ImageVerdict{false, 0.1, "safe"};
  };
  const MediaScanPass pass = scanner.scan("/p", Kinds::both, kNow, [] { return 0.0; });
  EXPECT_EQ(pass.looked, 2);
  EXPECT_TRUE(pass.skipped.empty());  // the locked folder is not counted
  EXPECT_EQ(pass.unavailable, kStopped);
  EXPECT_TRUE(pass.enumerated.empty());
  EXPECT_FALSE(pass.finished);
  EXPECT_FALSE(pass.sweptWholeScope);
  // The checkpoint stays where the window began, so a stopped pass loses no entries; the
  // remembered hashes spare the finished ones a second verdict.
  EXPECT_EQ(rig.state.checkpoint(), before);

  // The same window again; what was finished is remembered.
  rig.classifier.onPicture = [](const std::string&) { return ImageVerdict{false, 0.1, "s"}; };
  const MediaScanPass again = rig.scan();
  // a and b are recognised by their hashes, c, d and e are new, and the locked folder is counted
  // now that the pass runs to its end.
  EXPECT_EQ(again.skipped,
            (Skips{{MediaScanSkip::alreadySeen, 2}, {MediaScanSkip::unreadable, 1}}));
  EXPECT_EQ(again.looked, 3);
}

// Stopping ends the sampling early but keeps the frames already judged; three flagged ones are
// above the two needed, so the finding stands.
TEST(MediaScannerTest, StopDuringAVideoKeepsItsFramesAndSkipsTheCompletion) {
  Rig rig;
  rig.source.video("/p/v.mp4", "video", 10.0);
  MediaScanner scanner(rig.classifier, rig.source, rig.state, rig.limits);
  int frames = 0;
  rig.classifier.onFrame = [&](const std::string&, double) {
    if (++frames == 3) {
      scanner.cancel();
    }
    return flagged();
  };
  const MediaScanPass pass = scanner.scan("/p", Kinds::both, kNow, [] { return 0.0; });
  EXPECT_EQ(frames, 3);
  ASSERT_EQ(pass.findings.size(), 1u);
  EXPECT_EQ(pass.findings[0].framesSampled, 3);
  EXPECT_EQ(pass.findings[0].framesFlagged, 3);
  // The last entry of the final window: still finished, but no completion is recorded.
  EXPECT_TRUE(pass.finished);
  EXPECT_EQ(pass.unavailable, std::nullopt);
  EXPECT_EQ(rig.state.lastCompleted(), std::nullopt);
  // The sweep number still moves on, so the next pass starts from the top; only the completion
  // time is withheld.
  EXPECT_EQ(rig.state.checkpoint(), (TraversalCheckpoint{1, 0, std::nullopt}));
}

TEST(MediaScannerTest, ANewPassStartsUncancelled) {
  Rig rig;
  fivePictures(rig);
  MediaScanner scanner(rig.classifier, rig.source, rig.state, rig.limits);
  // Has no effect, since scan() clears an earlier request when it starts. A stop therefore has to
  // arrive while a pass is running.
  scanner.cancel();
  EXPECT_EQ(scanner.scan("/p", Kinds::both, kNow).looked, 5);
  EXPECT_EQ(scanner.card(), testCard());
}

TEST(MediaScannerTest, CancelFromAnotherThread) {
  Rig rig;
  fivePictures(rig);
  MediaScanner scanner(rig.classifier, rig.source, rig.state, rig.limits);
  rig.classifier.onPicture = [&](const std::string& content) {
    if (content == "a") {  // a.jpg
      // Joining inside the callback makes sure the request has been made before a.jpg gets its
      // verdict, so the outcome does not depend on thread timing.
      std::thread([&] { scanner.cancel(); }).join();
    }
    return ImageVerdict{false, 0.1, "safe"};
  };
  EXPECT_EQ(scanner.scan("/p", Kinds::both, kNow).unavailable, kStopped);
}

// Several moments spread evenly from 5% to 95% of the length: 100 seconds with two samples gives 5
// and 95. One sample, or zero, gives the middle, as does the 1.5-second video despite its eight
// samples. A length that is zero, negative or not a number gives none.
TEST(VideoMomentsTest, Table) {
  struct Case {
    double duration;
    int64_t samples;
    std::vector<double> moments;
  } cases[] = {
      {1.5, 8, {0.75}}, {10, 1, {5}}, {10, 0, {5}}, {100, 2, {5, 95}},
      {0, 8, {}},       {-3, 8, {}},  {NAN, 8, {}}, {10, 3, {0.5, 5, 9.5}},
  };
  for (const Case& c : cases) {
    const std::vector<double> moments = VideoMoments::seconds(c.duration, c.samples);
    // Stops the test on a mismatch, because the loop below indexes both lists by the same
    // position.
    ASSERT_EQ(moments.size(), c.moments.size()) << c.duration << " " << c.samples;
    for (std::size_t i = 0; i < moments.size(); ++i) {
      EXPECT_NEAR(moments[i], c.moments[i], 1e-9) << c.duration << " " << c.samples;
    }
  }
}

TEST(VideoMomentsTest, TwoSecondsInEightMoments) {
  const std::vector<double> moments = VideoMoments::seconds(2.0, 8);
  ASSERT_EQ(moments.size(), 8u);
  EXPECT_NEAR(moments.front(), 0.1, 1e-9);
  EXPECT_NEAR(moments.back(), 1.9, 1e-9);
  for (std::size_t i = 1; i < moments.size(); ++i) {
    // Eight moments between 0.1 and 1.9 leave seven equal gaps of 1.8 / 7, about 0.257 seconds.
    EXPECT_NEAR(moments[i] - moments[i - 1], 1.8 / 7, 1e-9);
  }
}

TEST(VideoMomentsTest, MomentsCloserThanATenThousandthMerge) {
  // Spread over 1.8 seconds, 30'000 moments would lie about 0.00006 seconds apart, below the
  // smallest gap of 0.0001, so some must be dropped.
  const std::vector<double> moments = VideoMoments::seconds(2.0, 30'000);
  EXPECT_LT(moments.size(), 30'000u);
  for (std::size_t i = 1; i < moments.size(); ++i) {
    EXPECT_GE(moments[i] - moments[i - 1], 0.0001);
  }
}

}  // namespace
}  // namespace brindlecove
