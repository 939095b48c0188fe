/*
 * Drives SafeSearchPins through plans given as JSON text and checks four results: the pinned names
 * with their addresses, the hosts looked up, the health word and the cache file. A table in the
 * fixture stands in for name lookup, so a test makes a lookup fail by emptying an entry. State
 * builds up inside one SafeSearchPins object from plan to plan, and the cache file carries it to
 * the next object. Several tests therefore run a good plan first and then check what survives a
 * bad one.
 */
#include "core/sites/SafeSearchPins.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <map>

#include <nlohmann/json.hpp>

#include "support/TempDir.h"

namespace brindlecove {
namespace {

using nlohmann::json;
using testing::readFile;
using testing::TempDir;
using testing::writeFile;
using Addresses = std::vector<std::string>;
using Policy = SafeSearchAddressPolicy;

const std::string kGoogle(Policy::googleSafeSearchHost);
const std::string kBing(Policy::bingStrictHost);
const std::string kDuck(Policy::duckDuckGoSafeHost);
const std::string kStrict(Policy::youtubeStrictHost);
const std::string kModerate(Policy::youtubeModerateHost);

const std::string kSearch = R"({"web":{"safe_search":true}})";
const std::string kModerateOnly = R"({"web":{"youtube_restriction":"moderate"}})";

// Answers each restricted host from a table that the test changes between plans.
struct FakeLookup {
  std::map<std::string, Addresses> answers = {
      {kGoogle, {"216.239.38.120"}},
      {kBing, {"204.79.197.220"}},
      {kDuck, {"52.1.2.4", "52.1.2.3", "52.1.2.4"}},
      {kStrict, {"216.239.38.120"}},
      {kModerate, {"216.239.38.119"}},
  };
  // Grows in call order over all plans of a test, so clear it before checking a later plan.
  std::vector<std::string> asked;
};

class SafeSearchPinsTest : public ::testing::Test {
 protected:
  // The lookup reads the fixture's table at each call, so a change to the table reaches objects
  // made earlier. A host missing from the table gets an empty list, which counts as a failed
  // lookup.
  SafeSearchPins makePins() {
    return SafeSearchPins(cachePath, [this](const std::string& host) {
      lookup.asked.push_back(host);
      return lookup.answers[host];
    });
  }

  // Parsing without exceptions turns a malformed file into a discarded value, so the test fails on
  // its own comparison instead of on a throw.
  json cache() const { return json::parse(readFile(cachePath), nullptr, false); }

  // Must stay declared before cachePath, whose initialiser uses it.
  TempDir dir;
  // The folder does not exist yet: the first save creates it.
  std::filesystem::path cachePath = dir / "support" / "safe-search-pins.json";
  FakeLookup lookup;
};

TEST_F(SafeSearchPinsTest, SearchEnginesPinnedAndRemembered) {
  SafeSearchPins pins = makePins();
  EXPECT_EQ(pins.health(), "off");
  const PinnedHosts pinned = pins.pins(kSearch, true);
  EXPECT_EQ(pins.health(), "active");
  EXPECT_EQ(lookup.asked, (std::vector<std::string>{kGoogle, kBing, kDuck}));
  // Three looked-up hosts fan out to eleven pinned names, while the cache below holds just the
  // three.
  EXPECT_EQ(pinned.size(), 11u);
  EXPECT_EQ(pinned.at("www.google.com.tr"), Addresses{"216.239.38.120"});
  EXPECT_EQ(pinned.at("edgeservices.bing.com"), Addresses{"204.79.197.220"});
  EXPECT_EQ(pinned.at("duckduckgo.com"), (Addresses{"52.1.2.3", "52.1.2.4"}));

  EXPECT_EQ(cache(), json::parse(R"({"forcesafesearch.google.com":["216.239.38.120"],
                                    "strict.bing.com":["204.79.197.220"],
                                    "safe.duckduckgo.com":["52.1.2.3","52.1.2.4"]})"));
  struct stat info {};
  ASSERT_EQ(::stat(cachePath.c_str(), &info), 0);
  // The mask keeps the set-id and sticky bits too, so the mode must be exactly owner read and
  // write.
  EXPECT_EQ(info.st_mode & 07777, 0600u);
}

TEST_F(SafeSearchPinsTest, VideoRestrictionPinsTheVideoNames) {
  SafeSearchPins pins = makePins();
  const PinnedHosts pinned = pins.pins(kModerateOnly, true);
  EXPECT_EQ(pins.health(), "active");
  EXPECT_EQ(lookup.asked, std::vector<std::string>{kModerate});
  EXPECT_EQ(pinned.size(), 6u);
  EXPECT_EQ(pinned.at("www.youtube-nocookie.com"), Addresses{"216.239.38.119"});

  lookup.asked.clear();
  pins.pins(R"({"web":{"safe_search":true,"youtube_restriction":"strict"}})", true);
  // The strict host takes the place of the moderate one, which is not asked again.
  EXPECT_EQ(lookup.asked, (std::vector<std::string>{kGoogle, kBing, kDuck, kStrict}));
}

TEST_F(SafeSearchPinsTest, PlansThatSelectNothing) {
  SafeSearchPins pins = makePins();
  pins.pins(kSearch, true);  // remembered answers and a cache file to keep
  const std::string saved = readFile(cachePath);
  struct Case {
    const char* name;
    std::string plan;
    bool armed;
  } cases[] = {
      {"unarmed", kSearch, false},
      {"not JSON", "{", true},
      {"no web section", "{}", true},
      {"web turned off", R"({"web":{"enabled":false,"safe_search":true}})", true},
      {"safe_search as text", R"({"web":{"safe_search":"true"}})", true},
      {"video restriction in another case", R"({"web":{"youtube_restriction":"Strict"}})", true},
      {"unknown video restriction", R"({"web":{"youtube_restriction":"none"}})", true},
  };
  for (const auto& c : cases) {
    lookup.asked.clear();
    // Each case starts from the same saved file, while the object still remembers good answers
    // that it must not pin.
    std::filesystem::remove(cachePath);
    writeFile(cachePath, saved);
    EXPECT_TRUE(pins.pins(c.plan, c.armed).empty()) << c.name;
    EXPECT_EQ(pins.health(), "off") << c.name;
    EXPECT_TRUE(lookup.asked.empty()) << c.name;
  }
  // Only a plan with a usable web section writes the cache again, with what it remembers.
  std::filesystem::remove(cachePath);
  pins.pins(R"({"web":{"safe_search":false}})", true);
  EXPECT_EQ(readFile(cachePath), saved);
  // With the file gone first, its absence afterwards proves that the unarmed plan wrote nothing.
  std::filesystem::remove(cachePath);
  pins.pins(kSearch, false);
  EXPECT_FALSE(std::filesystem::exists(cachePath));
}

TEST_F(SafeSearchPinsTest, AFailedLookupKeepsTheLastGoodAnswer) {
  SafeSearchPins pins = makePins();
  pins.pins(kSearch, true);
  lookup.answers[kGoogle] = {};
  lookup.answers[kBing] = {"204.79.197.220", "1.2.3.4"};  // one unacceptable address
  const PinnedHosts pinned = pins.pins(kSearch, true);
  // Stale does not mean that pins are missing: all eleven names keep the addresses from the first
  // plan.
  EXPECT_EQ(pins.health(), "stale");
  EXPECT_EQ(pinned.size(), 11u);
  EXPECT_EQ(pinned.at("google.com"), Addresses{"216.239.38.120"});
  EXPECT_EQ(pinned.at("bing.com"), Addresses{"204.79.197.220"});

  // Good answers again: active.
  lookup.answers[kGoogle] = {"216.239.38.120"};
  lookup.answers[kBing] = {"204.79.197.220"};
  pins.pins(kSearch, true);
  EXPECT_EQ(pins.health(), "active");
}

TEST_F(SafeSearchPinsTest, AFailedLookupWithoutHistoryPinsNothingForThatHost) {
  lookup.answers[kBing] = {};
  SafeSearchPins pins = makePins();
  const PinnedHosts pinned = pins.pins(kSearch, true);
  EXPECT_EQ(pins.health(), "stale");
  // Bing accounts for three of the eleven names, which leaves eight.
  EXPECT_EQ(pinned.size(), 8u);
  EXPECT_FALSE(pinned.contains("bing.com"));
  EXPECT_FALSE(cache().contains(kBing));
}

TEST_F(SafeSearchPinsTest, HealthFollowsWriteFailuresUntilTheNextPlan) {
  SafeSearchPins pins = makePins();
  pins.pins(kSearch, true);
  ASSERT_EQ(pins.health(), "active");
  pins.markWriteFailed();
  EXPECT_EQ(pins.health(), "stale");
  pins.pins(kSearch, true);
  EXPECT_EQ(pins.health(), "active");
  pins.markWriteFailed();
  // An unarmed plan reports off even straight after a failed write.
  pins.pins(kSearch, false);
  EXPECT_EQ(pins.health(), "off");
}

TEST_F(SafeSearchPinsTest, RemembersAcrossRestartsFromTheCacheFile) {
  // This object is gone at the end of the statement, so the next one can learn its answers from
  // the file alone.
  makePins().pins(R"({"web":{"safe_search":true,"youtube_restriction":"strict"}})", true);
  lookup.answers.clear();  // every lookup fails from now on
  SafeSearchPins restarted = makePins();
  EXPECT_EQ(restarted.health(), "off");
  // The remembered strict answer is no substitute for the moderate host.
  const PinnedHosts pinned = restarted.pins(kModerateOnly, true);
  EXPECT_EQ(restarted.health(), "stale");
  EXPECT_TRUE(pinned.empty());  // the moderate host never answered
  // Remembered hosts the plan no longer selects stay in the file.
  EXPECT_EQ(cache().size(), 4u);
  EXPECT_EQ(restarted.pins(kSearch, true).size(), 11u);
}

TEST_F(SafeSearchPinsTest, CacheEntriesThatFailThePolicyAreDropped) {
  // The test writes the file before any save could create its folder.
  std::filesystem::create_directories(cachePath.parent_path());
  struct Case {
    const char* name;
    std::string file;
    std::vector<std::string> kept;
  } cases[] = {
      {"good entries",
       R"({"forcesafesearch.google.com":["216.239.38.120"],"safe.duckduckgo.com":["52.1.2.3"]})",
       {kGoogle, kDuck}},
      {"unknown name",
       R"({"www.google.com":["216.239.38.120"],"strict.bing.com":["204.79.197.220"]})",
       {kBing}},
      {"unacceptable address",
       R"({"forcesafesearch.google.com":["216.239.38.120","10.0.0.1"],"strict.bing.com":["204.79.197.220"]})",
       {kBing}},
      {"empty list",
       R"({"forcesafesearch.google.com":[],"strict.bing.com":["204.79.197.220"]})",
       {kBing}},
      {"a member that is not a list of texts spoils the file",
       R"({"forcesafesearch.google.com":[1],"strict.bing.com":["204.79.197.220"]})",
       {}},
      {"not an object", R"([])", {}},
      {"not JSON", "\xFF", {}},
  };
  for (const auto& c : cases) {
    writeFile(cachePath, c.file);
    lookup.answers.clear();
    SafeSearchPins pins = makePins();
    // The plan selects all four hosts and every lookup fails, so the file saved afterwards holds
    // just the entries that were accepted on loading.
    pins.pins(R"({"web":{"safe_search":true,"youtube_restriction":"strict"}})", true);
    const json saved = cache();
    std::vector<std::string> kept;
    for (const auto& [target, addresses] : saved.items()) {
      kept.push_back(target);  // in key order
    }
    auto expected = c.kept;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(kept, expected) << c.name;
  }
}

TEST_F(SafeSearchPinsTest, AFailedSaveIsStaleOnlyWhenHostsWereSelected) {
  // A regular file where the folder should be makes the save fail whatever the user's rights, root
  // included.
  writeFile(dir / "regular", "x");
  SafeSearchPins pins(dir / "regular" / "safe-search-pins.json",
                      [this](const std::string& host) { return lookup.answers[host]; });
  EXPECT_EQ(pins.pins(kSearch, true).size(), 11u);  // still used
  EXPECT_EQ(pins.health(), "stale");
  pins.pins(R"({"web":{}})", true);
  EXPECT_EQ(pins.health(), "off");
}

}  // namespace
}  // namespace brindlecove
