/*
 * Runs installs and revokes of picture-checking models against a real release store in a temporary
 * folder, with the network and the model runtime replaced by fakes. A test arranges the fake
 * answers and a catalogue entry, builds a subject over them, calls install, and reads the result
 * through a separate store object on the same folder. Two large tests walk tables of cases:
 * installs that go through, and refusals that must leave the old release active. Later tests call
 * revoke or a second install from inside a running download.
 */
#include "agent/host/ImageModelProvisioning.h"

#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/base/Sha256.h"
#include "support/FakeHttpStreamer.h"
#include "support/ModelReleases.h"
#include "support/TempDir.h"

namespace brindlecove {
namespace {

namespace fs = std::filesystem;
using testing::FakeStreamer;

constexpr char kUrl[] = "https://models.test/lens.onnx";
const std::string kModel = "the model's weights";

// Prepares a model by writing a folder beside it, or fails as told, or does what
// `misbehave` does to the process preparing it first.
class FakeRuntime final : public ModelRuntime {
 public:
  // The order matters: misbehave runs first, so a crash or an exit comes before anything is
  // written or answered. A set failure is returned next, and only without one does the folder
  // appear. The install test looks for the file "prepared" to see that this folder reached the
  // release.
  std::expected<void, std::string> compile(const fs::path&,
                                           const fs::path& compiled,
                                           int) const override {
    if (misbehave) {
      misbehave();
    }
    if (failure) {
      return std::unexpected(*failure);
    }
    fs::create_directory(compiled);
    std::ofstream(compiled / "prepared") << "ok";
    return {};
  }
  std::expected<std::shared_ptr<const LoadedModel>, std::string> load(
      const fs::path&,
      const std::string&) const override {
    return std::unexpected("not used");
  }
  // Both fields must be set before install is called: the preparation runs in a child process, so
  // a change made there would not come back to the test.
  std::optional<std::string> failure;
  std::function<void()> misbehave;
};

MacModelRelease entryFor(const std::string& model, testing::ReleaseCard card = {}) {
  const std::string sha = Sha256::hexOf(model);
  return {card.name, card.version, kUrl, sha, testing::cardJson(card, sha)};
}

// A model folder that already holds an active release, and one catalogue entry served at
// kUrl.
class ImageModelProvisioningTest : public ::testing::Test {
 protected:
  ImageModelProvisioningTest() {
    fs::permissions(dir.path(), fs::perms(0755));
    std::ofstream(dir / "old.onnx") << "the old model";
    testing::ReleaseCard old;
    old.version = "0.9";
    // Committed straight through the store, without a download. The id is kept so that a test can
    // tell whether the active release is still this one.
    oldId = *testing::commitRelease(store, dir / "old.onnx", old, nullptr);
    streamer.answers[kUrl] = {200, std::nullopt, kModel};
  }

  // The subject works on the same folder as the fixture's store, so store.active() sees what it
  // commits or revokes. It goes on using the fixture's streamer, which is why a test may set
  // onRequest after building the subject.
  ImageModelProvisioning provisioning(std::vector<MacModelRelease> catalogue,
                                      std::uint64_t cap = ModelDownload::mostBytes) {
    return {dir / "model", std::move(catalogue), runtime, ModelDownload(streamer, cap), ::getuid()};
  }

  // Nothing but the old release is left in the store.
  void expectOldReleaseKept() {
    // A failed ASSERT leaves only this helper, not the calling test; here it keeps the next line
    // from reading an empty result.
    ASSERT_TRUE(store.active());
    EXPECT_EQ(store.active()->id, oldId);
    for (const auto& entry : fs::directory_iterator(dir / "model")) {
      EXPECT_FALSE(entry.path().filename().string().starts_with("staging-")) << entry.path();
    }
  }

  // Declared first because the store's path is built from it, and so destroyed last, after the
  // objects that use the folder.
  testing::TempDir dir;
  ModelReleaseStore store{dir / "model", ModelReleaseStore::systemClock(), ::getuid()};
  FakeStreamer streamer;
  FakeRuntime runtime;
  std::string oldId;
};

TEST_F(ImageModelProvisioningTest, TheBuiltInCatalogueIsEmpty) {
  EXPECT_TRUE(ImageModelProvisioning::catalogue().empty());
  auto subject = provisioning(ImageModelProvisioning::catalogue());
  EXPECT_EQ(subject.install("Colour test model").sentence(),
            "This build does not know a picture-checking model called \"Colour test model\".");
  EXPECT_EQ(subject.updateAvailable(), std::nullopt);
}

TEST_F(ImageModelProvisioningTest, AnInstallMakesTheReleaseActive) {
  auto subject = provisioning({entryFor(kModel)});
  const MacInstallOutcome outcome = subject.install("Colour test model");
  EXPECT_EQ(outcome, (MacInstallOutcome{MacInstallOutcome::Installed{"Colour test model", "1.0"}}));
  const auto active = store.active();
  ASSERT_TRUE(active);
  EXPECT_EQ(testing::readFile(active->artifact), kModel);
  EXPECT_TRUE(fs::exists(active->directory / "model.mlmodelc" / "prepared"));
  // Once the new release is active, the folder of the one it replaced is gone.
  EXPECT_FALSE(fs::exists(dir / "model" / "releases" / oldId));
  EXPECT_EQ(subject.updateAvailable(), std::nullopt);
}

TEST_F(ImageModelProvisioningTest, InstallsThatSucceed) {
  struct Case {
    const char* name;
    std::function<void(MacModelRelease&, FakeStreamer&)> arrange;
    // The cap is inclusive: kModel has 19 bytes, and a cap of 19 still lets it through.
    std::uint64_t cap;
  };
  const std::vector<Case> cases = {
      {"five redirects",
       [](MacModelRelease& entry, FakeStreamer& streamer) {
         // Hops 0 to 4 answer with a redirect and hop 5 serves the model, so exactly five
         // redirects are followed.
         for (int hop = 0; hop < 5; ++hop) {
           streamer.answers["https://hop.test/" + std::to_string(hop)] = {
               302, "https://hop.test/" + std::to_string(hop + 1)};
         }
         streamer.answers["https://hop.test/5"] = {200, std::nullopt, kModel};
         entry.url = "https://hop.test/0";
       },
       ModelDownload::mostBytes},
      {"an upper-case pin",
       [](MacModelRelease& entry, FakeStreamer&) {
         // Only the entry's pin changes; the card keeps the digest as hexOf wrote it. The install
         // goes through only if letter case is ignored both against the card and against the
         // downloaded bytes. The cast is needed because toupper is undefined for negative char
         // values.
         for (char& c : entry.sha256) {
           c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         }
       },
       ModelDownload::mostBytes},
      {"exactly the cap", [](MacModelRelease&, FakeStreamer&) {}, kModel.size()},
      {"no announced length",
       [](MacModelRelease&, FakeStreamer& streamer) { streamer.answers[kUrl].announced.reset(); },
       ModelDownload::mostBytes},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MacModelRelease entry = entryFor(kModel);
    // Replacing the whole map drops the answers an earlier case added. The store is not reset, so
    // from the second case on the install runs over a release with the same model.
    streamer.answers = {{kUrl, {200, std::nullopt, kModel}}};
    c.arrange(entry, streamer);
    auto subject = provisioning({entry}, c.cap);
    // The streamed message is evaluated only when the check fails, so the second install runs only
    // after a refusal, to print its reason.
    EXPECT_FALSE(subject.install(entry.name).refused()) << subject.install(entry.name).sentence();
    ASSERT_TRUE(store.active());
    EXPECT_EQ(testing::readFile(store.active()->artifact), kModel);
  }
}

TEST_F(ImageModelProvisioningTest, AModelItsMakersDidNotMeasureIsInstalledButNotUsed) {
  testing::ReleaseCard card;
  card.measuredByThisProject = false;
  auto subject = provisioning({entryFor(kModel, card)});
  EXPECT_EQ(subject.install(card.name),
            (MacInstallOutcome{MacInstallOutcome::InstalledUnmeasured{card.name, "1.0"}}));
  // The unmeasured release does become the active one in the store; it is the outcome's type that
  // tells the caller about the missing measurement.
  EXPECT_NE(store.active()->id, oldId);
}

TEST_F(ImageModelProvisioningTest, EveryRefusalKeepsTheOldRelease) {
  const std::string download = ImageModelProvisioning::kNotDownloaded;
  struct Case {
    const char* name;
    std::function<void(MacModelRelease&, FakeStreamer&, FakeRuntime&)> arrange;
    // The whole sentence is compared, so a refusal at another stage, such as a wrong digest
    // instead of a card mismatch, fails the case.
    std::string sentence;
    std::uint64_t cap = ModelDownload::mostBytes;
  };
  const auto redirectTo = [](std::optional<std::string> location) {
    // The location is copied into the lambda because the outer call's parameter is gone by the
    // time the case runs.
    return [location](MacModelRelease&, FakeStreamer& streamer, FakeRuntime&) {
      streamer.answers[kUrl] = {302, location};
    };
  };
  const std::vector<Case> cases = {
      {"an unreadable card",
       [](MacModelRelease& entry, FakeStreamer&, FakeRuntime&) { entry.card = "{"; },
       ImageModelProvisioning::kCardUnreadable},
      {"a card of another version",
       [](MacModelRelease& entry, FakeStreamer&, FakeRuntime&) { entry.version = "7"; },
       ImageModelProvisioning::kCardMismatch},
      {"a card of another digest",
       [](MacModelRelease& entry, FakeStreamer&, FakeRuntime&) {
         // The served bytes do not match this pin either, yet the card mismatch is what must be
         // reported: the comparison with the card takes precedence over the digest of the
         // download.
         entry.sha256 = Sha256::hexOf("something else");
       },
       ImageModelProvisioning::kCardMismatch},
      {"an http address",
       [](MacModelRelease& entry, FakeStreamer&, FakeRuntime&) {
         entry.url = "http://models.test/lens.onnx";
       },
       download},
      {"no address",
       [](MacModelRelease& entry, FakeStreamer&, FakeRuntime&) { entry.url = "lens"; }, download},
      {"a redirect to http", redirectTo("http://models.test/plain"), download},
      {"a redirect without a location", redirectTo(std::nullopt), download},
      {"six redirects",
       [](MacModelRelease& entry, FakeStreamer& streamer, FakeRuntime&) {
         // Hops 0 to 5 redirect and hop 6 holds the model, one redirect more than the five that
         // are allowed.
         for (int hop = 0; hop < 6; ++hop) {
           streamer.answers["https://hop.test/" + std::to_string(hop)] = {
               302, "https://hop.test/" + std::to_string(hop + 1)};
         }
         streamer.answers["https://hop.test/6"] = {200, std::nullopt, kModel};
         entry.url = "https://hop.test/0";
       },
       download},
      {"not found",
       [](MacModelRelease&, FakeStreamer& streamer, FakeRuntime&) {
         streamer.answers[kUrl].status = 404;
       },
       download},
      {"a server error",
       [](MacModelRelease&, FakeStreamer& streamer, FakeRuntime&) {
         streamer.answers[kUrl].status = 503;
       },
       download},
      {"an announced length over the cap",
       [](MacModelRelease&, FakeStreamer& streamer, FakeRuntime&) {
         // The body's 19 bytes would fit the cap of 19; the announced 20 alone must cause the
         // refusal.
         streamer.answers[kUrl].announced = kModel.size() + 1;
       },
       download, kModel.size()},
      {"one byte over the cap, announced as less",
       [](MacModelRelease&, FakeStreamer& streamer, FakeRuntime&) {
         // The announced 0 is below the cap of 18, so only counting the bytes as they arrive can
         // catch the 19th.
         streamer.answers[kUrl].announced = 0;
       },
       download, kModel.size() - 1},
      {"an endless answer",
       [](MacModelRelease&, FakeStreamer& streamer, FakeRuntime&) {
         // Nothing but the cap ends this answer, so the case sets a small one.
         streamer.answers[kUrl].endless = true;
       },
       download, 1'000'000},
      {"another model",
       [](MacModelRelease&, FakeStreamer& streamer, FakeRuntime&) {
         // The 16 bytes fit the cap and arrive in full, so the refusal comes from the digest, not
         // from the download.
         streamer.answers[kUrl].body = "tampered weights";
       },
       ImageModelProvisioning::kWrongDigest},
      {"a model that cannot be prepared",
       [](MacModelRelease&, FakeStreamer&, FakeRuntime& runtime) { runtime.failure = "no luck"; },
       "The model could not be prepared on this computer: no luck."},
      // The preparation runs in a child process; what ends that process ends only the child.
      {"a model that crashes the runtime",
       [](MacModelRelease&, FakeStreamer&, FakeRuntime& runtime) {
         runtime.misbehave = [] { ::raise(SIGFPE); };
       },
       "The model could not be prepared on this computer: the model runtime stopped while "
       "preparing it."},
      {"a runtime that ends the process before it answers",
       [](MacModelRelease&, FakeStreamer&, FakeRuntime& runtime) {
         // An exit status of 0 must not count as success: without an answer from the child, this
         // ends in the same sentence as a crash.
         runtime.misbehave = [] { ::_exit(0); };
       },
       "The model could not be prepared on this computer: the model runtime stopped while "
       "preparing it."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MacModelRelease entry = entryFor(kModel);
    streamer.answers = {{kUrl, {200, std::nullopt, kModel}}};
    streamer.requested.clear();
    // The runtime is shared by the cases. A leftover misbehave would run before any failure set
    // later and hide it.
    runtime.failure.reset();
    runtime.misbehave = nullptr;
    // The arranging must come before the subject is built, since the catalogue receives a copy of
    // the entry.
    c.arrange(entry, streamer, runtime);
    auto subject = provisioning({entry}, c.cap);
    EXPECT_EQ(subject.install(entry.name).sentence(), c.sentence);
    expectOldReleaseKept();
    // Checked for each case, this shows that an http address is turned down before a request, both
    // as the entry's own and as a redirect's target.
    for (const auto& url : streamer.requested) {
      EXPECT_TRUE(url.starts_with("https://")) << "requested " << url;
    }
  }
}

TEST_F(ImageModelProvisioningTest, ARevokeDuringTheDownloadWins) {
  auto subject = provisioning({entryFor(kModel)});
  // The hook runs while install is still waiting for its answer, so revoke must work in the middle
  // of an install without blocking on it.
  streamer.onRequest = [&subject] { subject.revoke(); };
  // The revoke's sweep leaves the staging folder being filled; the commit sees the change.
  EXPECT_EQ(subject.install("Colour test model").sentence(),
            ImageModelProvisioning::kChangedMeanwhile);
  // The old release was revoked and the new one was not committed, so neither is active.
  EXPECT_FALSE(store.active());

  // Before a redirect is followed, the download itself gives up.
  streamer.answers[kUrl] = {302, "https://hop.test/1"};
  streamer.answers["https://hop.test/1"] = {200, std::nullopt, kModel};
  EXPECT_EQ(subject.install("Colour test model").sentence(),
            ImageModelProvisioning::kNotDownloaded);
  // The last address asked for is still the first hop, so the redirect's target was not requested.
  EXPECT_EQ(streamer.requested.back(), kUrl);
}

TEST_F(ImageModelProvisioningTest, OneInstallAtATime) {
  auto subject = provisioning({entryFor(kModel)});
  std::string second;
  // The second install is called from within the first, so it must be refused at once; waiting for
  // the first to finish would never end.
  streamer.onRequest = [&] { second = subject.install("Colour test model").sentence(); };
  EXPECT_FALSE(subject.install("Colour test model").refused());
  EXPECT_EQ(second, ImageModelProvisioning::kAlreadyDownloading);
  // The guard is down again afterwards.
  streamer.onRequest = nullptr;
  // Installing the release that is already active is not a refusal.
  EXPECT_FALSE(subject.install("Colour test model").refused());
}

TEST_F(ImageModelProvisioningTest, RevokeLeavesNoActiveRelease) {
  auto subject = provisioning({entryFor(kModel)});
  EXPECT_TRUE(subject.revoke());
  EXPECT_FALSE(store.active());
  EXPECT_FALSE(fs::exists(dir / "model" / "releases" / oldId));
  // With nothing active, the catalogue's entry is offered as an update.
  ASSERT_TRUE(subject.updateAvailable());
  EXPECT_EQ(subject.updateAvailable()->version, "1.0");
}

}  // namespace
}  // namespace brindlecove
