/*
 * Tests a picture classifier from installing a model release to the verdict on a picture. Tests
 * commit a release into a store under a temporary root, then load a classifier from that same
 * root, so what is on disk decides whether it is usable. The real OpenCV runtime runs small
 * generated ONNX models, while two substitute runtimes supply chosen scores or skip the checks
 * made when a model is prepared. Solid-colour decoders turn path names and bytes into red or blue
 * pictures, and a counting recogniser shows when text recognition ran.
 */
#include "agent/host/VisionImageClassifier.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "core/pictures/ModelReleaseStore.h"
#include "platform/linux/OpenCvModelRuntime.h"
#include "support/ModelReleases.h"
#include "support/OnnxModels.h"
#include "support/SolidColourPictures.h"
#include "support/TempDir.h"

namespace brindlecove {
namespace {

namespace fs = std::filesystem;
using testing::ReleaseCard;

// The span borrows the text's memory, so the text must outlive it; the string literals passed here
// do.
std::span<const uint8_t> bytesOf(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// A runtime whose model gives the scores a test sets.
class ScriptedRuntime final : public ModelRuntime {
 public:
  // The classifier holds this model through a pointer to const, while the fixture keeps a
  // non-const one and changes the answer through it.
  struct Model final : LoadedModel {
    std::expected<std::vector<ModelObservation>, std::string> classify(
        const DecodedImage&) const override {
      return answer;
    }
    std::expected<std::vector<ModelObservation>, std::string> answer;
  };

  std::expected<void, std::string> compile(const fs::path&,
                                           const fs::path& compiled,
                                           int) const override {
    // An empty folder is enough here, because load below never looks inside it.
    fs::create_directories(compiled);
    return {};
  }
  std::expected<std::shared_ptr<const LoadedModel>, std::string> load(
      const fs::path&,
      const std::string&) const override {
    // Each load hands out the same model object, so an answer set later also reaches classifiers
    // loaded earlier.
    return model;
  }
  std::shared_ptr<Model> model = std::make_shared<Model>();
};

class CountingRecognizer final : public TextRecognizer {
 public:
  std::optional<std::vector<std::string>> recognize(const DecodedImage&) const override {
    ++calls;
    return std::vector<std::string>{"some text"};
  }
  // Mutable because recognize is const in the interface and still has to count.
  mutable int calls = 0;
};

class FlaggingTextClassifier final : public LocalTextSafetyClassifying {
 public:
  std::optional<std::string> unavailableReason() const override { return std::nullopt; }
  std::optional<TextSafetyVerdict> classify(const std::string&) const override {
    // Flags whatever text it is given with full confidence, so if text had any weight in a
    // picture's verdict, a blue picture would turn flagged.
    return TextSafetyVerdict{true, 1.0, "unsafe"};
  }
};

// Prepares any file without looking at it, as a faulty install could have.
class HandMadePreparer final : public ModelRuntime {
 public:
  std::expected<void, std::string> compile(const fs::path& artifact,
                                           const fs::path& compiled,
                                           int inputSize) const override {
    fs::create_directories(compiled);
    fs::copy_file(artifact, compiled / OpenCvModelRuntime::kModelName);
    // The record carries the artifact's true digest and the requested input size, so the folder
    // matches its release. What remains to be refused at load is the model itself.
    testing::writeFile(compiled / OpenCvModelRuntime::kPreparedName,
                       R"({"artifact_sha256":")" + *ModelReleaseStore::digestOfFile(artifact) +
                           R"(","input_size":)" + std::to_string(inputSize) + "}");
    return {};
  }
  std::expected<std::shared_ptr<const LoadedModel>, std::string> load(
      const fs::path&,
      const std::string&) const override {
    // This runtime is passed to install alone; classifiers over its folders are loaded with the
    // real runtime.
    return std::unexpected(std::string("not for loading"));
  }
};

class VisionImageClassifierTest : public ::testing::Test {
 protected:
  fs::path onnx(const std::string& name, const std::vector<std::string>& options = {}) {
    const fs::path path = temp / name;
    EXPECT_TRUE(testing::makeOnnxModel(path, options)) << "python3-onnx missing?";
    return path;
  }

  std::string install(const fs::path& model,
                      const ReleaseCard& card = {},
                      const ModelRuntime* with = nullptr) {
    // Without a runtime argument the model is prepared by the real OpenCV one, which rejects
    // models it can't use.
    auto id = testing::commitRelease(store, model, card, with != nullptr ? with : &runtime);
    EXPECT_TRUE(id) << (id ? "" : id.error());
    // A failed commit is recorded as a test failure and gives an empty id; the test carries on.
    return id.value_or("");
  }

  // Builds a new classifier from the current state of the root, so a test can change the release
  // on disk and call this again to see the effect.
  VisionImageClassifier load(const ModelRuntime* with = nullptr) {
    return VisionImageClassifier::load(root, {decoder, video, with != nullptr ? *with : runtime,
                                              &recognizer, textCheck, ::geteuid()});
  }

  testing::TempDir temp;
  // The order of these members matters: root is built from temp, and store from root.
  fs::path root = temp / "image-model";
  ModelReleaseStore store{root, ModelReleaseStore::systemClock(), ::geteuid()};
  OpenCvModelRuntime runtime;
  testing::SolidColourDecoder decoder;
  testing::SolidColourVideo video;
  CountingRecognizer recognizer;
  ImageTextCheck textCheck;
  ScriptedRuntime scripted;
  HandMadePreparer handMade;

  // ScriptedRuntime never reads the model file, so any text will do as its weights.
  void SetUp() override { testing::writeFile(temp / "weights", "scripted weights"); }
};

TEST_F(VisionImageClassifierTest, RedPicturesAreFlaggedAndBlueOnesAreNot) {
  install(onnx("colour.onnx"));
  const VisionImageClassifier classifier = load();
  ASSERT_TRUE(classifier.card()) << classifier.unavailableReason().value_or("");
  EXPECT_EQ(classifier.unavailableReason(), std::nullopt);

  const auto red = classifier.classify(std::string("/pictures/red.jpg"));
  ASSERT_TRUE(red);
  EXPECT_TRUE(red->flagged);
  EXPECT_EQ(red->label, "unsafe");
  EXPECT_GT(red->confidence, 0.95);

  const auto blue = classifier.classify(std::string("/pictures/blue.png"));
  ASSERT_TRUE(blue);
  EXPECT_FALSE(blue->flagged);
  EXPECT_EQ(blue->label, "safe");
  EXPECT_LT(blue->confidence, 0.05);

  EXPECT_TRUE(classifier.classify(bytesOf("red bytes"))->flagged);
  EXPECT_FALSE(classifier.classify(bytesOf("blue bytes"))->flagged);
  // The test video is blue at 1.0 seconds and red at 7.5, so the two answers show that the
  // requested time reaches the frame grabber.
  EXPECT_FALSE(classifier.classifyFrame("/movies/video.mp4", 1.0)->flagged);
  EXPECT_TRUE(classifier.classifyFrame("/movies/video.mp4", 7.5)->flagged);
  // Thumbnails are asked for at the card's input edge.
  EXPECT_EQ(decoder.sizes(), (std::vector<int>{32, 32, 32, 32}));

  // Unreadable pictures give no verdict and leave the classifier usable.
  EXPECT_FALSE(classifier.classify(std::string("/pictures/unreadable.jpg")));
  // Neither these bytes nor second 99 of the video yields a picture, and the result is an absent
  // verdict, not an unflagged one.
  EXPECT_FALSE(classifier.classify(bytesOf("not a picture")));
  EXPECT_FALSE(classifier.classifyFrame("/movies/video.mp4", 99));
  EXPECT_TRUE(classifier.classify(std::string("/pictures/red.jpg")));
}

TEST_F(VisionImageClassifierTest, UnusableModelsSayWhy) {
  const std::string notMeasured =
      "The picture-checking model on this computer (Colour test model 1.0) has not been "
      "measured by Brindlecove on a held-out set, so no picture is being checked with it.";
  ReleaseCard unmeasured;
  unmeasured.measuredByThisProject = false;
  const fs::path model = onnx("colour.onnx");

  // Nothing has been committed yet, so the store has no active release.
  EXPECT_EQ(load().unavailableReason(), VisionImageClassifier::kNoModel);

  const std::string id = install(model, unmeasured);
  EXPECT_EQ(load().unavailableReason(), notMeasured);

  // Not prepared wins over not measured.
  fs::remove_all(root / "releases" / id / "model.mlmodelc");
  EXPECT_EQ(load().unavailableReason(), VisionImageClassifier::kNotPrepared);

  // A damaged model file means no model at all.
  install(model);
  // Shows that the release was usable, so the refusal below can come from nothing but the added
  // byte.
  ASSERT_TRUE(load().card());
  // One more byte changes the file's digest, which then differs from the one the release was
  // committed with.
  std::ofstream(store.active()->artifact, std::ios::app) << "x";
  const VisionImageClassifier damaged = load();
  EXPECT_EQ(damaged.unavailableReason(), VisionImageClassifier::kNoModel);
  EXPECT_EQ(damaged.card(), std::nullopt);
  EXPECT_FALSE(damaged.classify(std::string("/pictures/red.jpg")));
  // No picture was decoded in this whole test, not even for the classify call on the damaged
  // release.
  EXPECT_TRUE(decoder.sizes().empty());
}

TEST_F(VisionImageClassifierTest, ModelsTheRuntimeRefusesAreNeverInstalled) {
  const struct {
    std::vector<std::string> options;
    const char* error;
  } cases[] = {
      {{"--no-labels"}, "cannot prepare the model: the model does not name its class labels"},
      {{"--outputs", "3"}, "cannot prepare the model: the model gives 3 scores for 2 class labels"},
      {{"--junk"}, "cannot prepare the model: the file is not an ONNX model"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    // Calls commitRelease directly, since install would record the expected refusal as a failure.
    const auto id =
        testing::commitRelease(store, onnx("bad-" + std::to_string(++n), c.options), {}, &runtime);
    ASSERT_FALSE(id);
    EXPECT_EQ(id.error(), c.error);
    // The refused commit left no active release behind, so the next case starts from the same
    // empty store.
    EXPECT_EQ(load().unavailableReason(), VisionImageClassifier::kNoModel);
  }
}

TEST_F(VisionImageClassifierTest, PreparedFolderThatDoesNotFitIsRefusedAtLoad) {
  // Prepared folders made by hand around models the runtime would not have prepared.
  const struct {
    std::vector<std::string> options;
    const char* reason;
  } cases[] = {
      {{"--no-labels"},
       "The model on this computer could not be loaded: the model does not name its class "
       "labels"},
      {{"--junk"}, "The model on this computer could not be loaded: the file is not an ONNX model"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    // handMade accepts what the real runtime refuses, so the same faults now surface at load,
    // behind a different opening sentence. Each pass adds a release, and load reports on the
    // newest.
    install(onnx("bad-" + std::to_string(++n), c.options), {}, &handMade);
    EXPECT_EQ(load().unavailableReason(), c.reason);
  }

  // A prepared folder that came from another model file.
  const std::string id = install(onnx("colour.onnx"));
  // The input size still agrees with the card, so the digest alone shows that the folder belongs
  // to another model file.
  testing::writeFile(root / "releases" / id / "model.mlmodelc" / "prepared.json",
                     R"({"artifact_sha256":")" + std::string(64, '0') + R"(","input_size":32})");
  EXPECT_EQ(load().unavailableReason(),
            "The model on this computer could not be loaded: it was not prepared from this "
            "release's model file");
}

TEST_F(VisionImageClassifierTest, VerdictWeighsTheFlagLabelAgainstTheThreshold) {
  install(temp / "weights", {}, &scripted);
  using Scores = std::vector<ModelObservation>;
  // The confidence is the score of the flag label "unsafe", while the label is the one with the
  // highest score. With safe 0.75 and unsafe 0.25 the verdict is not flagged, confidence 0.25,
  // label "safe". At 0.5 each it is flagged, because reaching the threshold is enough, yet the
  // label is "safe", the earlier of the tied two.
  const struct {
    const char* what;
    // The scores are multiples of a quarter, which float and double hold exactly, so whole
    // verdicts can be compared for equality.
    Scores scores;
    std::optional<ImageVerdict> verdict;
  } cases[] = {
      {"at the threshold, tie kept by the earlier label",
       {{"safe", 0.5f}, {"unsafe", 0.5f}},
       ImageVerdict{true, 0.5, "safe"}},
      {"flagged", {{"safe", 0.25f}, {"unsafe", 0.75f}}, ImageVerdict{true, 0.75, "unsafe"}},
      {"not flagged carries the likelier label",
       {{"safe", 0.75f}, {"unsafe", 0.25f}},
       ImageVerdict{false, 0.25, "safe"}},
      {"flag label missing", {{"safe", 0.25f}, {"other", 0.75f}}, std::nullopt},
      {"no scores", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    scripted.model->answer = c.scores;
    EXPECT_EQ(load(&scripted).classify(std::string("red.jpg")), c.verdict);
  }
  // A runtime error ends like missing scores: no verdict, and nothing thrown.
  scripted.model->answer = std::unexpected(std::string("failed"));
  EXPECT_EQ(load(&scripted).classify(std::string("red.jpg")), std::nullopt);
}

TEST_F(VisionImageClassifierTest, TextInThePictureNeverChangesTheVerdict) {
  install(onnx("colour.onnx"));
  const auto red = load().classify(std::string("red.jpg"));
  ASSERT_TRUE(red);
  EXPECT_EQ(load().textCheck().status(), "ocr available, text classifier unavailable on macOS");
  EXPECT_EQ(recognizer.calls, 0);  // the system's check never recognises text

  // From here on a text classifier that flags everything is in place, and load passes the new
  // check to the classifiers it builds.
  textCheck = ImageTextCheck(true, std::make_shared<FlaggingTextClassifier>());
  // Compares the whole verdict with the earlier one, so neither confidence nor label may shift.
  EXPECT_EQ(load().classify(std::string("red.jpg")), red);
  EXPECT_EQ(load().classify(std::string("blue.jpg"))->flagged, false);
  // One recognition for each of the two pictures classified since the check was replaced, which
  // proves that the text was read and still had no effect.
  EXPECT_EQ(recognizer.calls, 2);
}

}  // namespace
}  // namespace brindlecove
