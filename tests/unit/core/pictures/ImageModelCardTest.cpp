#include "core/pictures/ImageModelCard.h"

#include <gtest/gtest.h>

#include <functional>

#include <nlohmann/json.hpp>

#include "core/base/Sha256.h"
#include "support/TempDir.h"

namespace brindlecove {
namespace {

using nlohmann::json;
using testing::TempDir;
using testing::writeFile;

json validCard() {
  return json::parse(R"({
    "name": "SafeLens", "version": "2.1", "licence": "Apache-2.0", "data_licence": "CC-BY-4.0",
    "source": "https://models.example/safelens", "sha256": "ABCDEF",
    "measured": {"threshold": 0.5, "accuracy": 0.934, "precision": 0.9, "recall": 0.8,
                 "auc": 0.97, "evaluated_on": "held-out set of 5,000 pictures"},
    "limitations": ["drawings are often missed"],
    "labels": ["safe", "unsafe"], "flag_label": "unsafe",
    "input_size": 224, "mean": [0.485, 0.456, 0.406], "std": [0.229, 0.224, 0.225],
    "measured_by_this_project": true
  })");
}

const std::string kNotJson = "the model card is not readable JSON";
const std::string kNoMeasured =
    "the model card has no `measured` block, so there is no evidence of what this model does. "
    "A model without one is not installed.";
const std::string kNoThreshold =
    "the model card's `measured.threshold` is missing or not a probability. A measurement "
    "without the threshold it was taken at says nothing about how the model will behave.";
const std::string kNoLimitations =
    "the model card lists no `limitations`. Every model has them, and a finding this product "
    "cannot explain is worse than no finding.";
const std::string kLabels = "the model card's `labels` and `flag_label` do not agree";
const std::string kInputSize = "the model card's `input_size` is missing or implausible";
const std::string kMeanStd = "the model card's `mean` and `std` must be three usable numbers each";

std::expected<ImageModelCard, ImageModelCard::Refusal> readChanged(
    const std::function<void(json&)>& change) {
  json card = validCard();
  change(card);
  return ImageModelCard::read(card.dump());
}

TEST(ImageModelCardTest, ReadsAValidCard) {
  const auto card = ImageModelCard::read(validCard().dump());
  ASSERT_TRUE(card) << card.error().reason;
  EXPECT_EQ(card->name, "SafeLens");
  EXPECT_EQ(card->version, "2.1");
  EXPECT_EQ(card->licence, "Apache-2.0");
  EXPECT_EQ(card->dataLicence, "CC-BY-4.0");
  EXPECT_EQ(card->source, "https://models.example/safelens");
  EXPECT_EQ(card->sha256, "abcdef");
  EXPECT_EQ(card->inputSize, 224);
  EXPECT_EQ(card->mean, (std::array{0.485, 0.456, 0.406}));
  EXPECT_EQ(card->std, (std::array{0.229, 0.224, 0.225}));
  EXPECT_EQ(card->labels, (std::vector<std::string>{"safe", "unsafe"}));
  EXPECT_EQ(card->flagLabel, "unsafe");
  EXPECT_EQ(card->limitations, std::vector<std::string>{"drawings are often missed"});
  EXPECT_EQ(card->measured,
            (ImageModelMeasurement{0.5, 0.934, 0.9, 0.8, 0.97, "held-out set of 5,000 pictures"}));
  EXPECT_TRUE(card->measuredByThisProject);
}

TEST(ImageModelCardTest, RefusesWithTheFirstRuleThatFails) {
  struct Case {
    const char* what;
    std::function<void(json&)> change;
    std::string refusal;
  } cases[] = {
      {"array", [](json& c) { c = json::array({c}); }, kNotJson},
      {"text", [](json& c) { c = "card"; }, kNotJson},
      {"name empty", [](json& c) { c["name"] = ""; }, "the model card has no `name`"},
      {"name number", [](json& c) { c["name"] = 7; }, "the model card has no `name`"},
      {"version missing", [](json& c) { c.erase("version"); }, "the model card has no `version`"},
      {"version before limitations",
       [](json& c) {
         c.erase("version");
         c.erase("limitations");
       },
       "the model card has no `version`"},
      {"licence", [](json& c) { c["licence"] = nullptr; }, "the model card has no `licence`"},
      {"data_licence", [](json& c) { c.erase("data_licence"); },
       "the model card has no `data_licence`"},
      {"source", [](json& c) { c["source"] = json::array(); }, "the model card has no `source`"},
      {"sha256", [](json& c) { c["sha256"] = ""; }, "the model card has no `sha256`"},
      {"text keys before measured",
       [](json& c) {
         c.erase("measured");
         c.erase("sha256");
       },
       "the model card has no `sha256`"},
      {"measured missing", [](json& c) { c.erase("measured"); }, kNoMeasured},
      {"measured array", [](json& c) { c["measured"] = json::array(); }, kNoMeasured},
      {"threshold missing", [](json& c) { c["measured"].erase("threshold"); }, kNoThreshold},
      {"threshold 0", [](json& c) { c["measured"]["threshold"] = 0; }, kNoThreshold},
      {"threshold 1", [](json& c) { c["measured"]["threshold"] = 1; }, kNoThreshold},
      {"threshold true", [](json& c) { c["measured"]["threshold"] = true; }, kNoThreshold},
      {"threshold text", [](json& c) { c["measured"]["threshold"] = "0.5"; }, kNoThreshold},
      {"limitations missing", [](json& c) { c.erase("limitations"); }, kNoLimitations},
      {"limitations only empty",
       [](json& c) {
         c["limitations"] = {"", ""};
       },
       kNoLimitations},
      {"limitations wrong element",
       [](json& c) {
         c["limitations"] = {"ok", 3};
       },
       kNoLimitations},
      {"limitations text", [](json& c) { c["limitations"] = "none"; }, kNoLimitations},
      {"one label", [](json& c) { c["labels"] = {"unsafe"}; }, kLabels},
      {"labels with a number",
       [](json& c) {
         c["labels"] = {"safe", 3};
       },
       kLabels},
      {"flag label missing", [](json& c) { c.erase("flag_label"); }, kLabels},
      {"flag label differs in case", [](json& c) { c["flag_label"] = "Unsafe"; }, kLabels},
      {"input size 15", [](json& c) { c["input_size"] = 15; }, kInputSize},
      {"input size 2049", [](json& c) { c["input_size"] = 2049; }, kInputSize},
      {"input size text", [](json& c) { c["input_size"] = "224"; }, kInputSize},
      {"input size true", [](json& c) { c["input_size"] = true; }, kInputSize},
      {"input size missing", [](json& c) { c.erase("input_size"); }, kInputSize},
      {"std has a zero",
       [](json& c) {
         c["std"] = {0.2, 0, 0.2};
       },
       kMeanStd},
      {"std false",
       [](json& c) {
         c["std"] = {0.2, false, 0.2};
       },
       kMeanStd},
      {"mean of two",
       [](json& c) {
         c["mean"] = {0.5, 0.5};
       },
       kMeanStd},
      {"mean of four",
       [](json& c) {
         c["mean"] = {0.5, 0.5, 0.5, 0.5};
       },
       kMeanStd},
      {"mean with text",
       [](json& c) {
         c["mean"] = {0.5, "0.5", 0.5};
       },
       kMeanStd},
      {"std missing", [](json& c) { c.erase("std"); }, kMeanStd},
  };
  for (const Case& c : cases) {
    const auto card = readChanged(c.change);
    ASSERT_FALSE(card) << c.what;
    EXPECT_EQ(card.error().reason, c.refusal) << c.what;
  }
}

TEST(ImageModelCardTest, RefusesTextThatIsNotJson) {
  const std::string inputs[] = {
      "",
      "{",
      "{\"name\": \"\xFF\"}",
      "{\"input_size\": 1e999}",
      std::string(100'000, '[') + std::string(100'000, ']'),
  };
  for (const std::string& input : inputs) {
    const auto card = ImageModelCard::read(input);
    ASSERT_FALSE(card) << input.substr(0, 40);
    EXPECT_EQ(card.error().reason, kNotJson);
  }
}

TEST(ImageModelCardTest, ReadsNumbersLeniently) {
  struct Case {
    const char* what;
    std::function<void(json&)> change;
    std::function<void(const ImageModelCard&)> check;
  } cases[] = {
      {"input size 16", [](json& c) { c["input_size"] = 16; },
       [](const ImageModelCard& card) { EXPECT_EQ(card.inputSize, 16); }},
      {"input size 2048", [](json& c) { c["input_size"] = 2048; },
       [](const ImageModelCard& card) { EXPECT_EQ(card.inputSize, 2048); }},
      {"input size cut", [](json& c) { c["input_size"] = 224.9; },
       [](const ImageModelCard& card) { EXPECT_EQ(card.inputSize, 224); }},
      {"threshold 0.999", [](json& c) { c["measured"]["threshold"] = 0.999; },
       [](const ImageModelCard& card) { EXPECT_EQ(card.measured.threshold, 0.999); }},
      {"mean of zeros and true",
       [](json& c) {
         c["mean"] = {0, 0, true};
       },
       [](const ImageModelCard& card) {
         EXPECT_EQ(card.mean, (std::array{0.0, 0.0, 1.0}));
       }},
      {"accuracy as a boolean", [](json& c) { c["measured"]["accuracy"] = true; },
       [](const ImageModelCard& card) { EXPECT_EQ(card.measured.accuracy, 1.0); }},
      {"measured flag 1", [](json& c) { c["measured_by_this_project"] = 1; },
       [](const ImageModelCard& card) { EXPECT_TRUE(card.measuredByThisProject); }},
      {"measured flag 0.5", [](json& c) { c["measured_by_this_project"] = 0.5; },
       [](const ImageModelCard& card) { EXPECT_TRUE(card.measuredByThisProject); }},
      {"measured flag 0", [](json& c) { c["measured_by_this_project"] = 0; },
       [](const ImageModelCard& card) { EXPECT_FALSE(card.measuredByThisProject); }},
      {"measured flag yes", [](json& c) { c["measured_by_this_project"] = "yes"; },
       [](const ImageModelCard& card) { EXPECT_FALSE(card.measuredByThisProject); }},
      {"measured flag missing", [](json& c) { c.erase("measured_by_this_project"); },
       [](const ImageModelCard& card) { EXPECT_FALSE(card.measuredByThisProject); }},
  };
  for (const Case& c : cases) {
    const auto card = readChanged(c.change);
    ASSERT_TRUE(card) << c.what << ": " << card.error().reason;
    SCOPED_TRACE(c.what);
    c.check(*card);
  }
}

TEST(ImageModelCardTest, OptionalPartsFallBackToTheirDefaults) {
  const auto card = readChanged([](json& c) {
    c["measured"] = {{"threshold", 0.7}, {"accuracy", "high"}, {"unknown", 1}};
    c["limitations"] = {"", "misses drawings"};
    c["labels"] = {"safe", "unsafe", "unsafe"};
    c["extra"] = {{"anything", {1, 2}}};
  });
  ASSERT_TRUE(card) << card.error().reason;
  EXPECT_EQ(card->measured, (ImageModelMeasurement{.threshold = 0.7}));
  EXPECT_EQ(card->measured.evaluatedOn, "not stated");
  EXPECT_EQ(card->limitations, std::vector<std::string>{"misses drawings"});
  EXPECT_EQ(card->labels.size(), 3u);

  const auto emptyEvaluation = readChanged([](json& c) { c["measured"]["evaluated_on"] = ""; });
  ASSERT_TRUE(emptyEvaluation);
  EXPECT_EQ(emptyEvaluation->measured.evaluatedOn, "");
}

TEST(ImageModelCardTest, Provenance) {
  auto card = ImageModelCard::read(validCard().dump());
  ASSERT_TRUE(card);
  EXPECT_EQ(card->provenance(),
            "Checked on this computer by SafeLens 2.1 (Apache-2.0), which was measured at 93.4% "
            "accuracy on held-out set of 5,000 pictures. It can be wrong.");
  card->measured.accuracy.reset();
  card->measured.evaluatedOn = "not stated";
  EXPECT_EQ(card->provenance(),
            "Checked on this computer by SafeLens 2.1 (Apache-2.0), which was measured at "
            "unpublished accuracy on not stated. It can be wrong.");
}

TEST(ImageModelCardTest, MatchesTheWeightsFileByDigest) {
  TempDir dir;
  // More than one read of 1 MiB.
  const std::string weights(1'048'576 + 17, 'w');
  writeFile(dir / "model.onnx", weights);
  auto card = ImageModelCard::read(validCard().dump());
  ASSERT_TRUE(card);

  card->sha256 = Sha256::hexOf(weights);
  EXPECT_TRUE(card->matches(dir / "model.onnx"));
  EXPECT_FALSE(card->matches(dir / "missing.onnx"));
  card->sha256 = Sha256::hexOf("other bytes");
  EXPECT_FALSE(card->matches(dir / "model.onnx"));
}

}  // namespace
}  // namespace brindlecove
