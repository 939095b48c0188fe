/*
 * Makes small ONNX models, has the runtime compile each into a prepared folder, and loads that
 * folder by the digest of the model file it came from. Compile has to come first, since load takes
 * the folder that compile wrote. Each test gets a temporary folder and a runtime of its own from
 * the fixture. Refusals are compared by their exact text, so rewording a message in the runtime
 * means changing it here too.
 */
#include "platform/linux/OpenCvModelRuntime.h"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "core/base/Sha256.h"
#include "support/OnnxModels.h"
#include "support/TempDir.h"

namespace brindlecove {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

DecodedImage solid(uint8_t r, uint8_t g, uint8_t b, int width = 40, int height = 30) {
  DecodedImage image{width, height, {}};
  for (int i = 0; i < width * height; ++i) {
    image.rgb.insert(image.rgb.end(), {r, g, b});
  }
  return image;
}

class OpenCvModelRuntimeTest : public ::testing::Test {
 protected:
  // Uses EXPECT because googletest's fatal assertions work only in functions returning void. If
  // the model cannot be made, the failure is recorded and the test goes on with the path.
  fs::path model(const std::string& name, const std::vector<std::string>& options = {}) {
    const fs::path path = temp / name;
    EXPECT_TRUE(testing::makeOnnxModel(path, options)) << "python3-onnx missing?";
    return path;
  }
  static std::string digestOf(const fs::path& path) {
    return Sha256::hexOf(testing::readFile(path));
  }

  // Has to stay above the compiled path, whose initializer uses it: members are initialized in the
  // order of their declaration.
  TempDir temp;
  fs::path compiled = temp / "model.mlmodelc";
  OpenCvModelRuntime runtime;
};

TEST_F(OpenCvModelRuntimeTest, PreparedModelTellsRedFromBlue) {
  const fs::path artifact = model("colour.onnx");
  ASSERT_TRUE(runtime.compile(artifact, compiled, 32));
  EXPECT_TRUE(fs::exists(compiled / "model.onnx"));
  EXPECT_TRUE(fs::exists(compiled / "prepared.json"));

  const auto loaded = runtime.load(compiled, digestOf(artifact));
  ASSERT_TRUE(loaded) << loaded.error();
  const auto red = (*loaded)->classify(solid(230, 10, 10));
  ASSERT_TRUE(red) << red.error();
  ASSERT_EQ(red->size(), 2u);
  EXPECT_EQ((*red)[0].identifier, "safe");
  EXPECT_EQ((*red)[1].identifier, "unsafe");
  // Swapped red and blue channels would turn this result and the blue one below round.
  EXPECT_GT((*red)[1].confidence, 0.95f);

  // A picture of another shape is stretched to the input, not refused.
  const auto blue = (*loaded)->classify(solid(10, 10, 230, 400, 7));
  ASSERT_TRUE(blue) << blue.error();
  EXPECT_GT((*blue)[0].confidence, 0.95f);
  EXPECT_LT((*blue)[1].confidence, 0.05f);

  // The first picture has no size and no pixels. The second claims 4 by 4, which needs 48 bytes,
  // but holds 3.
  EXPECT_FALSE((*loaded)->classify(DecodedImage{}));
  EXPECT_FALSE((*loaded)->classify(DecodedImage{4, 4, {1, 2, 3}}));
}

TEST_F(OpenCvModelRuntimeTest, CompileRefusesModelsItCannotUse) {
  const struct {
    std::vector<std::string> options;
    const char* error;
  } cases[] = {
      {{"--no-labels"}, "the model does not name its class labels"},
      {{"--outputs", "3"}, "the model gives 3 scores for 2 class labels"},
      {{"--labels", "a,b,c", "--outputs", "2"}, "the model gives 2 scores for 3 class labels"},
      {{"--junk"}, "the file is not an ONNX model"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    const fs::path artifact = model("refused-" + std::to_string(++n) + ".onnx", c.options);
    const auto result = runtime.compile(artifact, compiled, 32);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.error);
    // A refusal leaves nothing behind, which also lets the next case use the same target path.
    EXPECT_FALSE(fs::exists(compiled));
  }
  const std::string whole = testing::readFile(model("whole.onnx"));
  testing::writeFile(temp / "empty.onnx", "");
  testing::writeFile(temp / "truncated.onnx", whole.substr(0, whole.size() / 2));
  for (const char* name : {"empty.onnx", "truncated.onnx"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(runtime.compile(temp / name, compiled, 32).error(), "the file is not an ONNX model");
  }
  EXPECT_EQ(runtime.compile(temp / "missing.onnx", compiled, 32).error(),
            "the model file could not be read");
}

TEST_F(OpenCvModelRuntimeTest, LoadNeedsTheFolderMadeFromThisModelFile) {
  const fs::path artifact = model("colour.onnx");
  ASSERT_TRUE(runtime.compile(artifact, compiled, 32));
  const std::string digest = digestOf(artifact);

  // Has the length of a real SHA-256 in hex, so it is refused for not matching, not for its form.
  EXPECT_EQ(runtime.load(compiled, std::string(64, 'a')).error(),
            "it was not prepared from this release's model file");
  EXPECT_EQ(runtime.load(temp / "nothing", digest).error(), "its prepared folder is incomplete");

  std::string copy = testing::readFile(compiled / "model.onnx");
  // Flips one bit near the end. The size and the file names stay as they were, so only a check of
  // the content can notice.
  copy[copy.size() - 3] ^= 0x01;
  testing::writeFile(compiled / "model.onnx", copy);
  EXPECT_EQ(runtime.load(compiled, digest).error(),
            "it was not prepared from this release's model file");
}

TEST_F(OpenCvModelRuntimeTest, CompileNeverOverwritesAPreparedFolder) {
  const fs::path artifact = model("colour.onnx");
  fs::create_directories(compiled);
  testing::writeFile(compiled / "keep", "x");
  EXPECT_EQ(runtime.compile(artifact, compiled, 32).error(),
            "the prepared model could not be written");
  EXPECT_EQ(testing::readFile(compiled / "keep"), "x");
  // No half-written folder is left beside it.
  int entries = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(temp.path())) {
    ++entries;
  }
  // The two are colour.onnx and the folder made above.
  EXPECT_EQ(entries, 2);
}

}  // namespace
}  // namespace brindlecove
