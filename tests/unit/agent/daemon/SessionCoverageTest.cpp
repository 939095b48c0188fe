/*
 * Checks when SessionCoverage speaks about desktop helpers coming and going, and in which words.
 * The list of sessions and the log are supplied as callbacks, so a test changes the list and calls
 * look itself, or lets watch do so on a thread.
 */
#include "agent/daemon/SessionCoverage.h"

#include <gtest/gtest.h>

#include "support/SessionSocket.h"

namespace brindlecove {
namespace {

using namespace std::chrono_literals;

const std::string kNotWatched =
    "No desktop helper is connected, so application rules and screen time are NOT being "
    "applied on this Mac. Either nobody is logged in, or the com.brindlecove.session agent is "
    "not running. Site filtering and picture checking are unaffected.";

// The uid is the same for each user, so sessions differ by name alone.
SessionPresence session(std::string user) {
  return SessionPresence{.uid = 501, .user = std::move(user)};
}

TEST(SessionCoverageTest, TheSentencesNameTheCoveredUsersInOrder) {
  EXPECT_EQ(coverageMessage(false, {}), kNotWatched);
  EXPECT_EQ(coverageMessage(true, {"ada", "uid 4242"}),
            "A desktop helper is connected; application rules and screen time are being applied "
            "for: ada, uid 4242");
}

// Coverage means that at least one session is present. Five looks give two lines: nobody at the
// start is silent, ada and bo are announced, bo leaving is silent because ada remains, the empty
// list is announced once, and the repeat is silent.
TEST(SessionCoverageTest, SaysSomethingOnlyWhenCoverageChanges) {
  std::vector<SessionPresence> present;
  std::vector<std::string> said;
  SessionCoverage coverage([&] { return present; },
                           [&](std::string_view l) { said.emplace_back(l); });

  coverage.look();
  EXPECT_TRUE(said.empty());
  present = {session("ada"), session("bo")};
  coverage.look();
  present = {session("ada")};
  coverage.look();
  present = {};
  coverage.look();
  coverage.look();
  EXPECT_EQ(said, (std::vector<std::string>{coverageMessage(true, {"ada", "bo"}), kNotWatched}));
}

TEST(SessionCoverageTest, WatchesOnAThreadOfItsOwnUntilDestroyed) {
  // Guards present and said, which the watching thread uses too. All three are declared outside
  // the inner block so that they outlive that thread.
  std::mutex gate;
  std::vector<SessionPresence> present = {session("ada")};
  std::vector<std::string> said;
  {
    SessionCoverage coverage(
        [&] {
          std::lock_guard guard(gate);
          return present;
        },
        [&](std::string_view l) {
          std::lock_guard guard(gate);
          said.emplace_back(l);
        });
    coverage.watch(5ms);
    // The list may be emptied only after this first line. A watcher that had never seen ada would
    // have no change to report and the second line would not come.
    ASSERT_TRUE(testing::eventually([&] {
      std::lock_guard guard(gate);
      return said.size() == 1;
    }));
    {
      std::lock_guard guard(gate);
      present.clear();
    }
    ASSERT_TRUE(testing::eventually([&] {
      std::lock_guard guard(gate);
      return said.size() == 2;
    }));
  }
  // Read without the lock, as the watching thread ended with the coverage object.
  EXPECT_EQ(said.back(), kNotWatched);
}

}  // namespace
}  // namespace brindlecove
