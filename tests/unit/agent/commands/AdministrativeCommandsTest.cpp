#include "agent/commands/AdministrativeCommands.h"

#include <gtest/gtest.h>

#include "core/SiteFilter.h"
#include "platform/linux/LinuxNativeHostDirectories.h"
#include "support/TempDir.h"

namespace brindlecove {
namespace {

using testing::readFile;
using testing::TempDir;
using testing::writeFile;

const std::string kAdmin = "127.0.0.1\tlocalhost\n";

class UnfilterTest : public ::testing::Test {
 protected:
  UnfilterTest() { context.hostsPath = dir / "hosts"; }

  std::string unfilter() {
    ::testing::internal::CaptureStdout();
    runUnfilter(context);
    return ::testing::internal::GetCapturedStdout();
  }

  TempDir dir;
  ProcessContext context;
};

TEST_F(UnfilterTest, CountsTheBlockedSitesThenRemovesTheBlock) {
  writeFile(context.hostsPath, kAdmin);
  ASSERT_TRUE(SiteFilter(context.hostsPath)
                  .apply({"a.example", "b.example", "c.example"},
                         {{"www.google.com", {"216.239.38.120"}}}));
  EXPECT_EQ(unfilter(), "Removed 3 blocked site(s) from /etc/hosts.\n");
  EXPECT_EQ(readFile(context.hostsPath), kAdmin);
}

TEST_F(UnfilterTest, WithoutABlockRemovesNothing) {
  writeFile(context.hostsPath, kAdmin);
  EXPECT_EQ(unfilter(), "Removed 0 blocked site(s) from /etc/hosts.\n");
  EXPECT_EQ(readFile(context.hostsPath), kAdmin);
}

// sudo would not help with text that is not UTF-8: the file is left alone on purpose.
TEST_F(UnfilterTest, AFileThatIsNotUtf8IsLeftAloneAndSaysSo) {
  const std::string latin1 = kAdmin + std::string(SiteFilter::beginMarker) + "\n\xFF\n";
  writeFile(context.hostsPath, latin1);
  EXPECT_EXIT(runUnfilter(context), ::testing::ExitedWithCode(1),
              "^/etc/hosts is not UTF-8 text, so it was left as it is.\n$");
  EXPECT_EQ(readFile(context.hostsPath), latin1);
}

TEST_F(UnfilterTest, AFileThatCannotBeReachedFails) {
  writeFile(dir / "regular", "x");
  context.hostsPath = dir / "regular" / "hosts";
  EXPECT_EXIT(runUnfilter(context), ::testing::ExitedWithCode(1),
              "^could not write /etc/hosts. Try with sudo.\n$");
}

TEST_F(UnfilterTest, ALinkedHostsFileIsClearedAtItsTarget) {
  std::filesystem::create_directory(dir / "private");
  writeFile(dir / "private" / "hosts", kAdmin);
  std::filesystem::create_symlink("private/hosts", context.hostsPath);
  ASSERT_TRUE(SiteFilter(context.hostsPath).apply({"a.example"}, {}));
  EXPECT_EQ(unfilter(), "Removed 1 blocked site(s) from /etc/hosts.\n");
  EXPECT_TRUE(std::filesystem::is_symlink(context.hostsPath));
  EXPECT_EQ(readFile(dir / "private" / "hosts"), kAdmin);
}

class ConfigureBrowserTest : public ::testing::Test {
 protected:
  ConfigureBrowserTest() {
    context.settingsPath = dir / "agent.json";
    context.nativeHostDirectories = std::make_shared<LinuxNativeHostDirectories>(
        std::vector<std::filesystem::path>{dir / "chrome", dir / "edge"});
  }

  std::string configure(std::vector<std::string> arguments) {
    context.arguments = std::move(arguments);
    context.settings = AgentSettings::load(context.settingsPath);
    ::testing::internal::CaptureStdout();
    runConfigure(context);
    return ::testing::internal::GetCapturedStdout();
  }

  const std::string id = std::string(32, 'j');
  const std::string manifestName = "com.brindlecove.visual_filter.json";
  TempDir dir;
  ProcessContext context;
};

TEST_F(ConfigureBrowserTest, WritesTheManifestsForTheStoredExtensions) {
  const std::string out =
      configure({"configure", "--api", "https://family.example", "--browser-extension", id});
  const std::string line = "The browser extension may ask this Mac about pictures (" +
                           (dir / "chrome" / manifestName).string() + ", " +
                           (dir / "edge" / manifestName).string() + ").\n";
  EXPECT_EQ(out.substr(0, line.size()), line);
  EXPECT_EQ(out.substr(line.size()), "Brindlecove will talk to https://family.example.\n");
  const std::string manifest = readFile(dir / "edge" / manifestName);
  EXPECT_NE(manifest.find("chrome-extension://" + id + "/"), std::string::npos);
  EXPECT_NE(manifest.find(std::filesystem::canonical("/proc/self/exe").string()),
            std::string::npos);

  // Without the option the stored list is registered again.
  std::filesystem::remove_all(dir / "chrome");
  EXPECT_EQ(configure({"configure", "--api", "https://family.example"}).substr(0, line.size()),
            line);
  EXPECT_EQ(readFile(dir / "chrome" / manifestName), manifest);
}

TEST_F(ConfigureBrowserTest, WithoutExtensionsNoManifestIsWritten) {
  EXPECT_EQ(configure({"configure", "--api", "https://family.example"}),
            "Brindlecove will talk to https://family.example.\n");
  EXPECT_FALSE(std::filesystem::exists(dir / "chrome"));
}

TEST_F(ConfigureBrowserTest, AManifestThatCannotBeWrittenFailsAfterSaving) {
  writeFile(dir / "chrome", "a file where the folder should be");
  context.arguments = {"configure", "--api", "https://family.example", "--browser-extension", id};
  EXPECT_EXIT(runConfigure(context), ::testing::ExitedWithCode(1),
              "^could not register the browser picture checker: Not a directory. "
              "Try with sudo.\n$");
  EXPECT_EQ(AgentSettings::load(context.settingsPath).browserExtensionIds,
            std::vector<std::string>{id});
}

}  // namespace
}  // namespace brindlecove
