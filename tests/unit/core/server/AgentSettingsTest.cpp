#include "core/server/AgentSettings.h"

#include <sys/stat.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/TempDir.h"

namespace brindlecove {
namespace {

using testing::readFile;
using testing::TempDir;
using testing::writeFile;

const std::string kId = "6B29FC40-CA47-1067-B31D-00DD010662DA";

TEST(AgentSettingsTest, DecodeIsAllOrNothing) {
  AgentSettings full;
  full.apiBase = "https://family.example";
  full.installationId = kId;
  full.imageModelDirectory = "/models";
  full.browserExtensionIds = std::vector<std::string>{std::string(32, 'a')};
  full.autoUpdate = false;

  AgentSettings onlyApi;
  onlyApi.apiBase = "https://family.example";

  struct Case {
    const char* name;
    std::string bytes;
    AgentSettings expected;
  } cases[] = {
      {"empty file", "", {}},
      {"not json", "{apiBase:", {}},
      {"top-level list", "[]", {}},
      {"every field",
       R"({"apiBase":"https://family.example","installationId":")" + kId +
           R"(","imageModelDirectory":"/models","browserExtensionIds":[")" + std::string(32, 'a') +
           R"("],"autoUpdate":false})",
       full},
      {"null counts as absent, unknown keys ignored",
       R"({"apiBase":"https://family.example","autoUpdate":null,"colour":"blue"})", onlyApi},
      {"a wrong-typed key drops everything",
       R"({"apiBase":5,"installationId":")" + kId + R"("})",
       {}},
      {"a list with a number drops everything",
       R"({"apiBase":"https://family.example","browserExtensionIds":["a",1]})",
       {}},
      {"a boolean as text drops everything",
       R"({"apiBase":"https://family.example","autoUpdate":"false"})",
       {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AgentSettings::decode(c.bytes), c.expected) << c.name;
  }
}

TEST(AgentSettingsTest, MissingFileGivesEmptySettings) {
  TempDir dir;
  EXPECT_EQ(AgentSettings::load(dir / "absent.json"), AgentSettings{});
}

TEST(AgentSettingsTest, SaveWritesOnlyPresentKeysCompactlyWithMode0644) {
  TempDir dir;
  const auto path = dir.path() / "Library" / "Application Support" / "Brindlecove" / "agent.json";
  AgentSettings settings;
  settings.apiBase = "https://family.example";
  settings.installationId = kId;
  ASSERT_TRUE(settings.save(path));

  const std::string bytes = readFile(path);
  EXPECT_EQ(bytes.find(' '), std::string::npos) << bytes;
  EXPECT_EQ(nlohmann::json::parse(bytes),
            nlohmann::json({{"apiBase", "https://family.example"}, {"installationId", kId}}));
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0644u);
  ASSERT_EQ(::stat(path.parent_path().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0755u);
  EXPECT_EQ(AgentSettings::load(path), settings);
}

TEST(AgentSettingsTest, SaveFailsWhenTheFolderCannotExist) {
  TempDir dir;
  writeFile(dir / "file", "");
  AgentSettings settings;
  settings.apiBase = "https://family.example";
  EXPECT_FALSE(settings.save(dir / "file" / "agent.json"));
}

TEST(AgentSettingsTest, ResolveApiBasePrecedence) {
  const std::string production = "https://api.production.example";
  auto with = [](std::optional<std::string> api) {
    AgentSettings s;
    s.apiBase = std::move(api);
    return s;
  };
  struct Case {
    const char* name;
    AgentSettings settings;
    std::optional<std::string> environment;
    std::string expected;  // empty: refused
  } cases[] = {
      {"nothing set", {}, std::nullopt, production},
      {"environment", {}, "http://127.0.0.1:8080", "http://127.0.0.1:8080"},
      {"empty environment is unset", {}, "", production},
      {"stored wins", with("https://stored.example"), "http://127.0.0.1:1",
       "https://stored.example"},
      {"empty stored falls through", with(""), "http://localhost:9", "http://localhost:9"},
      {"bad stored is not replaced", with("http://family.example"), "https://ok.example", ""},
      {"stored kept untrimmed", with(" https://x.example "), std::nullopt, " https://x.example "},
  };
  for (const auto& c : cases) {
    const auto resolved = resolveApiBase(c.settings, c.environment, production);
    if (c.expected.empty()) {
      ASSERT_FALSE(resolved) << c.name;
      EXPECT_EQ(resolved.error(),
                "The configured Brindlecove server address cannot be used: The server address "
                "must start with https://. Plain http:// is only allowed for a development "
                "server on this computer (localhost). Run 'brindlecove-agent configure --api "
                "https://...' or fix BRINDLECOVE_API.");
    } else {
      EXPECT_EQ(resolved.value_or("(refused)"), c.expected) << c.name;
    }
  }
}

}  // namespace
}  // namespace brindlecove
