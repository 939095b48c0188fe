/*
 * Exercises the host that scans a folder for flagged pictures, using a fake disk and a fake
 * classifier but real state, outbox and release files in a temporary folder. A scan passes the
 * pictures to the classifier, remembers the clean ones in the state file and puts flagged ones
 * into the outbox when an enrollment is given. Several hosts built on the same paths stand for
 * separate processes that share only those files, which is how forgetting during another host's
 * pass is tested. Further tests cover the installed model's digest, the store's sweep, folder
 * checks and the status sentence.
 */
#include "agent/host/MediaScanHost.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/base/Sha256.h"
#include "support/FakeImageClassifier.h"
#include "support/FakeMediaFileSource.h"
#include "support/ModelReleases.h"
#include "support/TempDir.h"

namespace brindlecove {
namespace {

namespace fs = std::filesystem;
using Kinds = MediaScanner::Kinds;
using testing::FakeImageClassifier;
using testing::FakeMediaFileSource;

// Downloads nothing: the host's tests never install.
class NoStreamer final : public HttpStreamer {
 public:
  std::expected<void, std::string> stream(const HttpStreamRequest&, HttpStreamReceiver&) override {
    return std::unexpected("no network in this test");
  }
};

// Fulfils the provisioning's need for a runtime; both calls fail, so no model is prepared or
// loaded through it.
class NoRuntime final : public ModelRuntime {
 public:
  std::expected<void, std::string> compile(const fs::path&, const fs::path&, int) const override {
    return std::unexpected("no runtime");
  }
  std::expected<std::shared_ptr<const LoadedModel>, std::string> load(
      const fs::path&,
      const std::string&) const override {
    return std::unexpected("no runtime");
  }
};

// The name, version and threshold set here are the values the outbox test expects to find again in
// a stored finding.
ImageModelCard testCard() {
  ImageModelCard card;
  card.name = "SafeLens";
  card.version = "2.1";
  card.measured.threshold = 0.7;
  return card;
}

const ImageVerdict kFlagged{true, 0.93, "unsafe"};

// A host on a temporary folder with a fake disk and a fake classifier; the pictures folder
// "/p" holds a.jpg, b.jpg and c.jpg, and c.jpg is flagged.
class MediaScanHostTest : public ::testing::Test {
 protected:
  MediaScanHostTest() {
    fs::create_directories(dir / "model");
    fs::permissions(dir.path(), fs::perms(0755));
    source->folder("/p");
    source->file("/p/a.jpg", "aaa");
    source->file("/p/b.jpg", "bbb");
    source->file("/p/c.jpg", "ccc");
    classifier->modelCard = testCard();
    // The verdict depends on the content, not the path: "ccc" is flagged, and anything else, such
    // as the "ddd" added later, is safe.
    classifier->onPicture = [](const std::string& content) -> std::optional<ImageVerdict> {
      if (content == "ccc") {
        return kFlagged;
      }
      return ImageVerdict{false, 0.1, "safe"};
    };
  }

  // Each call builds a new host over the same three paths, with the same fake disk and classifier.
  // The callbacks capture the fixture, so a host must not be used after the test has ended.
  std::shared_ptr<MediaScanHost> makeHost() {
    MediaScanHost::Paths paths{dir / "model", dir / "media-scan.json", dir / "pending.json"};
    MediaScanHost::Collaborators collaborators;
    collaborators.source = source;
    collaborators.loadClassifier = [this](const fs::path& root) {
      ++loads;
      EXPECT_EQ(root, dir / "model");
      return classifier;
    };
    collaborators.offeredFolders = [] { return std::vector<std::string>{"/home/kim/Pictures"}; };
    collaborators.recordServedRelease = [this](const std::optional<std::string>& sha,
                                               const fs::path& directory) {
      // A missing digest is recorded as "-" so that a call without one can still be told from no
      // call.
      recorded.emplace_back(sha.value_or("-"), directory);
    };
    // The catalogue is empty, so this provisioning has nothing to install; the tests need it for
    // revoke and for the store.
    collaborators.provisioning =
        std::make_unique<ImageModelProvisioning>(dir / "model", std::vector<MacModelRelease>{},
                                                 runtime, ModelDownload(streamer), ::getuid());
    return std::make_shared<MediaScanHost>(std::move(paths), std::move(collaborators));
  }

  // Reads the file afresh on each call, so a test sees what was saved, not what a host holds in
  // memory.
  nlohmann::json savedState() const {
    return nlohmann::json::parse(testing::readFile(dir / "media-scan.json"));
  }

  testing::TempDir dir;
  std::shared_ptr<FakeMediaFileSource> source = std::make_shared<FakeMediaFileSource>();
  std::shared_ptr<FakeImageClassifier> classifier = std::make_shared<FakeImageClassifier>();
  NoRuntime runtime;
  NoStreamer streamer;
  int loads = 0;
  std::vector<std::pair<std::string, fs::path>> recorded;
};

TEST_F(MediaScanHostTest, TheTableDrivesTheHost) {
  const auto host = makeHost();
  const MediaScanning table = host->scanning();
  EXPECT_EQ(table.offeredFolders(), std::vector<std::string>{"/home/kim/Pictures"});
  EXPECT_TRUE(table.canScan());
  EXPECT_TRUE(table.folderExists(dir.path().string()));
  EXPECT_FALSE(table.folderExists(""));
  EXPECT_EQ(table.installedSha256(), std::nullopt);
  table.recordServedRelease(std::string("ABC"));
  table.recordServedRelease(std::nullopt);
  EXPECT_EQ(recorded, (std::vector<std::pair<std::string, fs::path>>{{"ABC", dir / "model"},
                                                                     {"-", dir / "model"}}));
  // The table was made before the card is taken away, so canScan must ask the classifier at each
  // call and not keep an earlier answer.
  classifier->modelCard.reset();
  EXPECT_FALSE(table.canScan());
}

TEST_F(MediaScanHostTest, AFlaggedPictureIsNeverStoredWithoutAnEnrollment) {
  // The only pointer to the host held here is gone after this statement, so the table itself must
  // keep alive what its scan needs.
  const MediaScanning table = makeHost()->scanning();
  for (int sweep = 0; sweep < 2; ++sweep) {
    const MediaScanning::Result result = table.scan("/p", Kinds::both);
    EXPECT_EQ(result.card, testCard());
    // In the first sweep a.jpg and b.jpg count as looked at, and c.jpg counts as skipped because
    // its finding has nowhere to go. In the second the two clean ones are already remembered,
    // which leaves 0 looked at and c.jpg skipped again.
    EXPECT_EQ(result.pass.looked, sweep == 0 ? 2 : 0);
    EXPECT_EQ(result.pass.skipped.at(MediaScanSkip::notStored), 1);
    EXPECT_TRUE(result.pass.findings.empty());
  }
  EXPECT_FALSE(fs::exists(dir / "pending.json"));
  // The clean pictures are remembered; the flagged one is looked at again next time.
  EXPECT_EQ(savedState()["scanned_total"], 2);
}

TEST_F(MediaScanHostTest, WithAnEnrollmentAFindingGoesToTheOutboxWithoutItsPath) {
  const auto host = makeHost();
  const MediaScanning::Result result = host->scan("/p", Kinds::both, "enr-1");
  ASSERT_EQ(result.pass.findings.size(), 1u);
  // A separate outbox object reads the same file, so the finding must have reached the disk by the
  // time scan returns.
  FindingOutbox outbox(dir / "pending.json");
  const auto pending = outbox.pending("enr-1");
  ASSERT_TRUE(pending.has_value());
  ASSERT_EQ(pending->size(), 1u);
  const PendingFinding& finding = pending->front();
  // The id has the length of a UUID in text form, but must contain none of the letters a to f.
  EXPECT_EQ(finding.id.size(), 36u);
  EXPECT_EQ(finding.id.find_first_of("abcdef"), std::string::npos);
  EXPECT_EQ(finding.modelName, "SafeLens");
  EXPECT_EQ(finding.modelVersion, "2.1");
  EXPECT_DOUBLE_EQ(finding.threshold, 0.7);
  // The picture is identified by the digest of its content, which takes the place of its path.
  EXPECT_EQ(finding.contentHash, Sha256::hexOf("ccc"));
  EXPECT_DOUBLE_EQ(finding.confidence, 0.93);
  // The raw text is searched instead of the parsed fields, so the folder's path would be found
  // wherever in the file it stood.
  EXPECT_EQ(testing::readFile(dir / "pending.json").find("/p/"), std::string::npos);
}

TEST_F(MediaScanHostTest, ARevokeDuringAPassCancelsItAndForgetsEverything) {
  const auto host = makeHost();
  host->scan("/p", Kinds::both, "enr-1");
  ASSERT_TRUE(fs::exists(dir / "pending.json"));
  // The first pass already remembers the clean pictures, so new files make sure that the second
  // pass has something to classify.
  source->file("/p/d.jpg", "ddd");
  source->file("/p/e.jpg", "eee");
  classifier->onPicture = [&host](const std::string&) -> std::optional<ImageVerdict> {
    // The revoke comes from inside the pass, while the classifier is being asked, so it must not
    // wait for the pass to end.
    host->revoke();
    return kFlagged;
  };
  const MediaScanning::Result result = host->scan("/p", Kinds::both, "enr-1");
  // The pass must stop after the picture being looked at. That picture's flagged verdict arrives
  // after the revoke and must not bring the outbox file back, as the next check shows.
  EXPECT_LE(result.pass.looked, 1);
  EXPECT_FALSE(fs::exists(dir / "pending.json"));
  EXPECT_EQ(savedState()["scanned_total"], 0);
  EXPECT_TRUE(savedState()["seen"].empty());
}

TEST_F(MediaScanHostTest, AForgetByAnotherProcessIsNotUndone) {
  const auto daemon = makeHost();
  daemon->scan("/p", Kinds::both, "");
  ASSERT_EQ(savedState()["scanned_total"], 2);

  // Between passes: the daemon's next pass starts from the emptied memory.
  makeHost()->revoke();
  // Without the revoke this would be 0. The daemon must notice that the file was emptied by
  // another host and look at a.jpg and b.jpg again.
  EXPECT_EQ(daemon->scan("/p", Kinds::both, "").pass.looked, 2);

  // During a pass: what the pass remembered is dropped, the forget stays.
  source->file("/p/d.jpg", "ddd");
  bool forgotten = false;
  classifier->onPicture = [&](const std::string&) -> std::optional<ImageVerdict> {
    // The flag limits the forgetting to the first picture, so later pictures of the same pass are
    // looked at after it and could wrongly be saved.
    if (!forgotten) {
      forgotten = true;
      makeHost()->revoke();
    }
    return ImageVerdict{false, 0.1, "safe"};
  };
  daemon->scan("/p", Kinds::both, "");
  EXPECT_EQ(savedState()["scanned_total"], 0);
  // The replaced callback calls every picture safe, c.jpg included, so with nothing remembered the
  // pass looks at a, b, c and d.
  EXPECT_EQ(daemon->scan("/p", Kinds::both, "").pass.looked, 4);
}

TEST_F(MediaScanHostTest, InstalledDigestFollowsTheActiveRelease) {
  const auto host = makeHost();
  EXPECT_EQ(host->installedSha256(), std::nullopt);
  // Releases are committed through a store of the test's own, so the host has to learn of them
  // from the folder.
  const ModelReleaseStore store(dir / "model", ModelReleaseStore::systemClock(), ::getuid());
  std::ofstream(dir / "first.onnx") << "first model";
  std::ofstream(dir / "second.onnx") << "second model";
  ASSERT_TRUE(testing::commitRelease(store, dir / "first.onnx", {}, nullptr));
  EXPECT_EQ(host->installedSha256(), Sha256::hexOf("first model"));
  // Asked again with nothing changed, the answer must stay the same; after the next commit it must
  // not.
  EXPECT_EQ(host->installedSha256(), Sha256::hexOf("first model"));
  testing::ReleaseCard second;
  second.version = "2.0";
  ASSERT_TRUE(testing::commitRelease(store, dir / "second.onnx", second, nullptr));
  EXPECT_EQ(host->installedSha256(), Sha256::hexOf("second model"));
}

TEST_F(MediaScanHostTest, BuildingAHostSweepsTheStoreButNotAnInstallUnderWay) {
  const ModelReleaseStore store(dir / "model", ModelReleaseStore::systemClock(), ::getuid());
  std::optional<ModelStaging> staging = store.staging();
  ASSERT_TRUE(staging);
  // The path is copied now because the staging object is gone when the folder is checked for the
  // last time.
  const fs::path folder = staging->path();
  // The host is dropped at once; building it is what sweeps. Between the two builds only the
  // staging object's life differs: while it exists its folder must stay, and afterwards it must
  // not.
  makeHost();
  EXPECT_TRUE(fs::exists(folder));
  staging.reset();  // the install was killed
  makeHost();
  EXPECT_FALSE(fs::exists(folder));
}

TEST_F(MediaScanHostTest, FolderExistsOnlyForFoldersReachedThroughRootsLinks) {
  const auto host = makeHost();
  std::ofstream(dir / "file.jpg") << "x";
  EXPECT_TRUE(host->folderExists((dir / "model").string()));
  EXPECT_FALSE(host->folderExists((dir / "file.jpg").string()));
  EXPECT_FALSE(host->folderExists((dir / "missing").string()));
  EXPECT_FALSE(host->folderExists(""));

  // The walk follows root's links only, so a folder behind the child's is not there.
  fs::create_directory_symlink(dir / "model", dir / "roots");
  fs::create_directory_symlink(dir / "model", dir / "childs");
  // lchown changes the owner of the link itself, where chown would change the folder behind it.
  // Without root the call is not tried and the rest is skipped, but the checks above have already
  // counted.
  if (::geteuid() != 0 || ::lchown((dir / "childs").c_str(), 4242, 4242) != 0) {
    GTEST_SKIP() << "needs root to own one link and give another away";
  }
  // Both links lead to the same folder, so only the owner of the link can make the difference.
  EXPECT_TRUE(host->folderExists((dir / "roots").string()));
  EXPECT_FALSE(host->folderExists((dir / "childs").string()));
}

TEST_F(MediaScanHostTest, DescribeSaysTheFirstThingThatApplies) {
  const std::string folder = (dir / "model").string();
  const auto on = [&](std::optional<std::string> scanFolder, bool photos, bool videos) {
    ScanInstruction instruction;
    instruction.scanEnabled = true;
    instruction.scanFolder = std::move(scanFolder);
    instruction.checkPhotos = photos;
    instruction.checkVideos = videos;
    return instruction;
  };
  struct Case {
    const char* name;
    std::optional<ScanInstruction> instruction;
    std::optional<std::string> modelReason;
    std::string expected;
  };
  // Several cases meet more than one condition to fix the order: scanning off wins over the
  // model's reason, and the model's reason wins over a missing folder. An empty folder name counts
  // as none.
  const std::vector<Case> cases = {
      {"no instruction", std::nullopt, std::nullopt, MediaScanHost::kNotTold},
      {"scanning off", ScanInstruction{}, "No model.", MediaScanHost::kNotAsked},
      {"the model's reason before the folder", on(std::nullopt, true, true), "No model.",
       "No model."},
      {"no folder", on(std::nullopt, true, true), std::nullopt, MediaScanHost::kNoFolder},
      {"an empty folder", on("", true, true), std::nullopt, MediaScanHost::kNoFolder},
      {"no kinds", on(folder, false, false), std::nullopt, MediaScanHost::kNoKinds},
      {"folder gone", on(folder + "/gone", true, false), std::nullopt, MediaScanHost::kFolderGone},
      {"both", on(folder, true, true), std::nullopt,
       "Checking pictures and videos in " + folder + "."},
      {"pictures", on(folder, true, false), std::nullopt, "Checking pictures in " + folder + "."},
      {"videos", on(folder, false, true), std::nullopt, "Checking videos in " + folder + "."},
  };
  const auto host = makeHost();
  for (const Case& c : cases) {
    // One host serves all the cases, so describe must ask the classifier for its reason at each
    // call.
    classifier->reason = c.modelReason;
    EXPECT_EQ(host->describe(c.instruction), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace brindlecove
