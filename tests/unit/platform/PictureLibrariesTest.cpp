/*
 * Checks where PictureLibraries looks for its module and decoder, when it loads the module, and
 * how its services answer when the module is missing, foreign or refused. Loading is put off until
 * the model runtime is used, so each test first calls a service and then asks loaded(). The
 * refusal cases share expectUnavailable, which goes through every service in turn.
 */
#include "platform/PictureLibraries.h"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "support/TempDir.h"

namespace brindlecove {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Begins each error that comes from the module not being usable. An error without it shows that
// the module did load and the runtime itself answered.
constexpr char kUnavailable[] = "Picture checking is unavailable: ";

// A module that cannot be used leaves every service answering "nothing", and the model
// runtime saying why, instead of failing the caller.
void expectUnavailable(const PictureLibraries& pictures, const std::string& why) {
  const std::array<uint8_t, 4> bytes{1, 2, 3, 4};
  EXPECT_FALSE(pictures.decoder().thumbnail(bytes, 64));
  EXPECT_FALSE(pictures.frames().duration(-1));
  EXPECT_FALSE(pictures.frames().frame(-1, 0, 64));
  const auto loaded = pictures.runtime().load("/nonexistent", "00");
  ASSERT_FALSE(loaded);
  // Searching backwards from position 0 can match only at the very start, so this tests for a
  // prefix.
  EXPECT_EQ(loaded.error().rfind(kUnavailable, 0), 0u) << loaded.error();
  EXPECT_NE(loaded.error().find(why), std::string::npos) << loaded.error();
  const auto compiled = pictures.runtime().compile("/nonexistent.onnx", "/nonexistent.c", 32);
  ASSERT_FALSE(compiled);
  EXPECT_EQ(compiled.error(), loaded.error());
  // Asked last, after the runtime has been used twice, so that a failed attempt is shown not to
  // count as loaded.
  EXPECT_FALSE(pictures.loaded());
}

TEST(PictureLibrariesTest, DefaultModuleSitsBesideTheRunningExecutable) {
  const fs::path self = fs::read_symlink("/proc/self/exe");
  EXPECT_EQ(PictureLibraries::defaultModulePath(), self.parent_path() / "brindlecove-pictures.so");
}

TEST(PictureLibrariesTest, DefaultDecoderSitsBesideTheRunningExecutable) {
  const fs::path self = fs::read_symlink("/proc/self/exe");
  EXPECT_EQ(PictureLibraries::defaultDecoderPath(), self.parent_path() / "brindlecove-decoder");
}

TEST(PictureLibrariesTest, LoadsTheModuleOnlyWhenTheModelRuntimeIsUsed) {
  TempDir temp;
  // The real module is paired with a decoder that does not exist, so a thumbnail can only fail,
  // and must do so without loading the module.
  const PictureLibraries pictures(BRINDLECOVE_PICTURE_MODULE, temp / "absent-decoder");
  EXPECT_FALSE(pictures.loaded());
  // Decoding happens in the worker, never in this process.
  const std::array<uint8_t, 4> bytes{1, 2, 3, 4};
  EXPECT_FALSE(pictures.decoder().thumbnail(bytes, 64));
  EXPECT_FALSE(pictures.frames().duration(-1));
  EXPECT_FALSE(pictures.loaded());

  // The model path does not exist either, so the call fails, but only after it has loaded the
  // module.
  const auto loaded = pictures.runtime().load("/nonexistent", "00");
  ASSERT_FALSE(loaded);
  EXPECT_TRUE(pictures.loaded());
  EXPECT_EQ(loaded.error().find(kUnavailable), std::string::npos) << loaded.error();
}

TEST(PictureLibrariesTest, MissingOrForeignModuleMakesPicturesUnavailable) {
  TempDir temp;
  const fs::path notAModule = temp / "brindlecove-pictures.so";
  testing::writeFile(notAModule, "not a shared object");
  ::chmod(notAModule.c_str(), 0644);
  expectUnavailable(PictureLibraries(temp / "absent.so"), "absent.so");
  expectUnavailable(PictureLibraries(notAModule), notAModule.string());
}

TEST(PictureLibrariesTest, RootLoadsOnlyAModuleOthersCannotChange) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "the ownership check applies to root only";
  }
  TempDir temp;
  ::chmod(temp.path().c_str(), 0755);
  const fs::path module = temp / "brindlecove-pictures.so";
  fs::copy_file(BRINDLECOVE_PICTURE_MODULE, module);

  ::chmod(module.c_str(), 0664);
  // The copy belongs to root, so being writable by its group is the only thing wrong with it. The
  // steps below likewise put one fault right before making the next.
  expectUnavailable(PictureLibraries(module), "only root can change");
  ::chmod(module.c_str(), 0755);
  ::chown(module.c_str(), 1, 1);
  expectUnavailable(PictureLibraries(module), "only root can change");
  ::chown(module.c_str(), 0, 0);
  ::chmod(temp.path().c_str(), 0777);
  // The file is in order again, but anyone who can write to its folder could replace it, so the
  // error names the folder.
  expectUnavailable(PictureLibraries(module), temp.path().string());

  ::chmod(temp.path().c_str(), 0755);
  // With the folder's mode put back the same file loads, which shows that the refusals came from
  // ownership and modes.
  const PictureLibraries trusted(module);
  EXPECT_FALSE(trusted.runtime().load("/nonexistent", "00"));
  EXPECT_TRUE(trusted.loaded());

  // A link is judged by where it leads.
  const fs::path open = temp / "open";
  fs::create_directory(open);
  ::chmod(open.c_str(), 0777);
  fs::copy_file(module, open / "brindlecove-pictures.so");
  const fs::path link = temp / "linked.so";
  fs::create_symlink(open / "brindlecove-pictures.so", link);
  // The link's own folder is in order, so the error has to name the folder of its target.
  expectUnavailable(PictureLibraries(link), open.string());
}

}  // namespace
}  // namespace brindlecove
