/*
 * Checks the table that ties search and video sites to their restricted hosts, and the rules for
 * which addresses may stand for them. Two lookups are covered: acceptsForTarget takes a restricted
 * host, acceptsForHost takes a provider name, and neither accepts the other's kind. Both compare
 * names and addresses as exact text, so callers must pass lower-case names and plain dotted
 * addresses.
 */
#include "core/sites/SafeSearchAddressPolicy.h"

#include <gtest/gtest.h>

#include <set>

namespace brindlecove {
namespace {

using Policy = SafeSearchAddressPolicy;

TEST(SafeSearchAddressPolicyTest, PublicIPv4) {
  struct Case {
    const char* address;
    bool isPublic;
  } cases[] = {
      {"11.22.33.44", true},
      {"172.32.0.1", true},   // just outside 172.16/12
      {"100.128.0.1", true},  // just outside 100.64/10
      {"198.20.0.1", true},   // just outside 198.18/15
      {"223.255.255.255", true},
      {"1.0.0.0", true},
      {"0.1.2.3", false},
      {"10.1.2.3", false},
      {"100.64.0.1", false},
      {"100.127.255.255", false},
      {"127.0.0.1", false},
      {"169.254.1.1", false},
      {"172.16.0.0", false},
      {"172.31.255.255", false},
      {"192.0.0.8", false},
      {"192.0.2.1", false},
      {"192.88.99.1", false},
      {"192.168.0.1", false},
      {"198.18.0.1", false},
      {"198.19.0.1", false},
      {"198.51.100.7", false},
      {"203.0.113.9", false},
      {"224.0.0.1", false},
      {"240.0.0.1", false},
      {"255.255.255.255", false},
      // Only the canonical dotted-decimal form counts.
      {"011.22.33.44", false},
      {"+11.22.33.44", false},
      {"-1.22.33.44", false},
      {"11.22.33", false},
      {"11.22.33.44.55", false},
      {"11..33.44", false},
      {"11.22.33.256", false},
      {"11.22.33.1000", false},
      {"11.22.33.44.", false},
      {".11.22.33.44", false},
      {" 11.22.33.44", false},
      {"11.22.33.44 ", false},
      {"11.22.33.4a", false},
      {"0x0b.22.33.44", false},
      {"", false},
      {"...", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Policy::isPublicIPv4(c.address), c.isPublic) << c.address;
  }
}

TEST(SafeSearchAddressPolicyTest, TableHasTheRolesAndRelations) {
  // The sizes and the equality below pin the table, so adding a provider name means changing the
  // counts here as well.
  const auto& targets = Policy::targets();
  ASSERT_EQ(targets.size(), 5u);
  EXPECT_EQ(targets.at(std::string(Policy::googleSafeSearchHost)).size(), 6u);
  EXPECT_EQ(targets.at(std::string(Policy::bingStrictHost)).size(), 3u);
  EXPECT_EQ(targets.at(std::string(Policy::duckDuckGoSafeHost)).size(), 2u);
  const auto& strict = targets.at(std::string(Policy::youtubeStrictHost));
  EXPECT_EQ(strict.size(), 6u);
  EXPECT_EQ(targets.at(std::string(Policy::youtubeModerateHost)), strict);

  std::set<std::string> providers;
  // The set drops repeated names. The five lists hold 23 entries, but the two video hosts share
  // the same six, which leaves 17; a name shared by two other hosts would make the set smaller
  // still.
  for (const auto& [target, hosts] : targets) {
    providers.insert(hosts.begin(), hosts.end());
  }
  // Only the video site's names sit under two restricted hosts.
  EXPECT_EQ(providers.size(), 6u + 3u + 2u + 6u);
  // The order of the search targets is fixed too, not just which hosts are in it.
  EXPECT_EQ(Policy::searchTargets[0], Policy::googleSafeSearchHost);
  EXPECT_EQ(Policy::searchTargets[1], Policy::bingStrictHost);
  EXPECT_EQ(Policy::searchTargets[2], Policy::duckDuckGoSafeHost);
}

TEST(SafeSearchAddressPolicyTest, AcceptsForTarget) {
  struct Case {
    const char* address;
    std::string_view target;
    bool accepted;
  } cases[] = {
      {"216.239.38.120", Policy::googleSafeSearchHost, true},
      {"216.239.38.119", Policy::googleSafeSearchHost, false},
      {"204.79.197.220", Policy::bingStrictHost, true},
      {"216.239.38.120", Policy::bingStrictHost, false},
      {"216.239.38.120", Policy::youtubeStrictHost, true},
      {"216.239.38.119", Policy::youtubeModerateHost, true},
      {"216.239.38.120", Policy::youtubeModerateHost, false},
      {"216.239.038.120", Policy::googleSafeSearchHost, false},
      {"52.250.42.157", Policy::duckDuckGoSafeHost, true},  // any public address
      {"192.168.1.1", Policy::duckDuckGoSafeHost, false},
      {"216.239.38.120", "www.google.com", false},  // a provider name is no target
      {"216.239.38.120", "unknown.example", false},
      {"216.239.38.120", "FORCESAFESEARCH.google.com", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Policy::acceptsForTarget(c.address, c.target), c.accepted)
        << c.address << " for " << c.target;
  }
}

TEST(SafeSearchAddressPolicyTest, AcceptsForHost) {
  struct Case {
    const char* address;
    const char* host;
    bool accepted;
  } cases[] = {
      {"216.239.38.120", "www.google.com", true},
      {"216.239.38.120", "google.com.tr", true},
      {"204.79.197.220", "edgeservices.bing.com", true},
      {"204.79.197.220", "www.google.com", false},
      {"11.22.33.44", "duckduckgo.com", true},
      {"10.0.0.1", "duckduckgo.com", false},
      // Either video host's address is good for every video name.
      {"216.239.38.120", "m.youtube.com", true},
      {"216.239.38.119", "www.youtube-nocookie.com", true},
      {"216.239.38.119", "youtubei.googleapis.com", true},
      {"216.239.38.119", "google.com", false},
      {"216.239.38.120", "WWW.google.com", false},  // callers lower-case first
      {"216.239.38.120", "forcesafesearch.google.com", false},
      {"216.239.38.120", "example.com", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Policy::acceptsForHost(c.address, c.host), c.accepted)
        << c.address << " for " << c.host;
  }
}

}  // namespace
}  // namespace brindlecove
