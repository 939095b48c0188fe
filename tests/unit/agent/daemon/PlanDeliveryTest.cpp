/*
 * Delivers plans through PlanDelivery with a real site filter and real safe-search pins working on
 * a hosts file in a temporary folder. Publishing and the two log outputs are caught in vectors,
 * and name lookups come from a fixed table. A test delivers one or more plans, then compares the
 * hosts file, the lines logged and the health reported for the pins.
 */
#include "agent/daemon/PlanDelivery.h"

#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "support/TempDir.h"

namespace brindlecove {
namespace {

using testing::readFile;
using testing::TempDir;
using testing::writeFile;

// Three entries, of which one is a repeat and one is no valid name, so the count of the list and
// the names really blocked differ.
const std::string kPlan =
    R"({"web":{"blocked_domains":["games.example","games.example","bad name"],"safe_search":true}})";

class PlanDeliveryTest : public ::testing::Test {
 protected:
  // Runs after the members are built, so the filter is constructed before its hosts file exists.
  PlanDeliveryTest() { writeFile(dir / "hosts", "127.0.0.1 localhost\n"); }

  // The callbacks write to the fixture and the filter and pins belong to it, so the result must
  // not outlive the test.
  PlanDelivery delivery() {
    return PlanDelivery([this](std::string_view plan,
                               bool armed) { published.emplace_back(std::string(plan), armed); },
                        filter, pins, [this](std::string_view l) { out.emplace_back(l); },
                        [this](std::string_view l) { err.emplace_back(l); });
  }

  TempDir dir;
  SiteFilter filter{dir / "hosts"};
  // A host outside the table resolves to no addresses, as a failed lookup would.
  SafeSearchPins pins{dir / "pins.json", [](const std::string& host) {
                        const std::map<std::string, std::string> answers = {
                            {"forcesafesearch.google.com", "216.239.38.120"},
                            {"strict.bing.com", "204.79.197.220"},
                            {"safe.duckduckgo.com", "52.142.124.215"},
                        };
                        const auto it = answers.find(host);
                        return it == answers.end() ? std::vector<std::string>{}
                                                   : std::vector<std::string>{it->second};
                      }};
  std::vector<std::pair<std::string, bool>> published;
  std::vector<std::string> out;
  std::vector<std::string> err;
};

TEST_F(PlanDeliveryTest, PublishesFirstThenWritesTheBlockAndCountsThePlansList) {
  auto d = delivery();
  d.deliverPlan(kPlan, true);
  ASSERT_EQ(published.size(), 1u);
  EXPECT_EQ(published[0], std::make_pair(kPlan, true));
  // The repeat and the bad name are dropped here, while the line logged below says 3, the length
  // of the list as the plan gives it.
  EXPECT_EQ(filter.applied(), std::vector<std::string>{"games.example"});
  const std::string hosts = readFile(dir / "hosts");
  // The search engine's ordinary name is pinned to the address that was looked up for its
  // safe-search host.
  EXPECT_NE(hosts.find("216.239.38.120\twww.google.com"), std::string::npos) << hosts;
  ASSERT_EQ(out.size(), 1u);
  EXPECT_TRUE(out[0].starts_with("3 site(s) are blocked on this Mac by name.")) << out[0];
  EXPECT_TRUE(err.empty());
  EXPECT_EQ(d.pinsHealth(), "active");
}

TEST_F(PlanDeliveryTest, UnarmedPlanTakesTheBlockAway) {
  auto d = delivery();
  d.deliverPlan(kPlan, true);
  d.deliverPlan("", false);
  EXPECT_TRUE(filter.applied().empty());
  // The file is back to its exact first content, with no marker or blank line left behind.
  EXPECT_EQ(readFile(dir / "hosts"), "127.0.0.1 localhost\n");
  EXPECT_EQ(out.back(), "No sites are blocked on this Mac.");
  EXPECT_EQ(d.pinsHealth(), "off");
}

TEST_F(PlanDeliveryTest, HostsFileThatCannotBeWrittenMakesTheHealthStale) {
  // The byte FF never occurs in UTF-8, so the update fails even for root, whom a read-only file
  // mode would not stop.
  writeFile(dir / "hosts", "not UTF-8 \xFF\n");
  auto d = delivery();
  d.deliverPlan(kPlan, true);
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(err, std::vector<std::string>{"could not update /etc/hosts; protection may be stale"});
  EXPECT_EQ(d.pinsHealth(), "stale");
  EXPECT_EQ(published.size(), 1u) << "the agents still get the plan";
}

}  // namespace
}  // namespace brindlecove
