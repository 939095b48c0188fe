/*
 * Starts a real SessionServer on a socket in a temporary folder and plays its agents over real
 * connections, while the clock and the peer's identity are fakes that each test sets. The usual
 * path is to trust a uid, start the server, connect and read the first plan frame, then publish
 * plans or send reports and look at the frames and the server's list of sessions. Reading that
 * first frame proves that the server has admitted the connection, so a test may change the
 * identity afterwards without touching it. The server works on its own in the background, so
 * effects with no frame to wait for are mostly polled with eventually().
 */
#include "agent/daemon/SessionServer.h"

#include <sys/ioctl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "support/FakeClock.h"
#include "support/FakePeerIdentity.h"
#include "support/SessionSocket.h"
#include "support/TempDir.h"

namespace brindlecove {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::FakeClock;
using testing::FakeCodeSignature;
using testing::FakePeerIdentity;
using testing::SessionSocket;
using testing::TempDir;

// A file that belongs to root and only root can change on every system the tests run on.
constexpr char kInstalled[] = "/usr/bin/env";
// An unarmed frame carries no plan text, so agents get this same line before the first publish and
// after an unarmed publish of any rules.
const std::string kUnarmed = R"({"type":"plan","armed":false})";
// Far more than the socket buffers hold for an agent that never reads.
const std::string kLargePlan = R"({"pad":")" + std::string(4 * 1024 * 1024, 'p') + R"("})";

std::string appsReport(const std::vector<std::pair<std::string, std::string>>& apps,
                       const std::optional<std::string>& foreground) {
  // The user is filler: the tests expect "nobody" or "uid 4242", which follow from the peer's uid.
  // The apps start as an empty list, not an absent one, because a report without apps leaves the
  // earlier list in place.
  SessionReport report{.type = "apps", .user = "ignored", .apps = std::vector<SessionApp>{}};
  for (const auto& [bundle, name] : apps) {
    report.apps->push_back({bundle, name});
  }
  report.foreground = foreground;
  return report.encoded();
}

// Bytes that have arrived on `socket` and are not read yet.
int bytesWaiting(int socket) {
  int count = 0;
  // A failed ioctl gives -1, which a wait for more than 0 bytes treats as nothing arrived.
  return ::ioctl(socket, FIONREAD, &count) == 0 ? count : -1;
}

std::vector<std::string> usersOf(const std::vector<SessionPresence>& sessions) {
  std::vector<std::string> users;
  for (const auto& s : sessions) {
    users.push_back(s.user);
  }
  // Sorted so that a comparison does not depend on the order in which sessions are listed.
  std::sort(users.begin(), users.end());
  return users;
}

class SessionServerTest : public ::testing::Test {
 protected:
  // Runs after the members are built, but the server is not started yet, so the identity is in
  // place before a connection can arrive.
  SessionServerTest() { trust(65534); }

  std::unique_ptr<SessionServer> makeServer(SessionServerLimits limits = {}) {
    return std::make_unique<SessionServer>(socketPath, peers, clock, kInstalled, limits);
  }

  // Applies to connections made from now on; sessions already admitted keep the uid they came
  // with. The image equals the path given to makeServer, which the server demands of its peers.
  void trust(uint32_t uid) { identity.set(SessionPeer{.uid = uid, .pid = 1, .image = kInstalled}); }

  // A connected agent that has read its first plan frame.
  SessionSocket agent(const std::string& expectedFirst) {
    auto socket = SessionSocket::connect(socketPath.string());
    EXPECT_TRUE(socket);
    EXPECT_EQ(socket->frame(), expectedFirst);
    return std::move(*socket);
  }

  // Polls because a session ends in the background. Sessions silent for too long on the fake clock
  // are not counted, even while their connection is still open.
  bool presentCount(std::size_t count) {
    return eventually([&] { return server->present().size() == count; });
  }

  TempDir dir;
  const std::filesystem::path socketPath = dir / "Brindlecove" / "session.sock";
  FakeClock clock;
  FakePeerIdentity identity;
  FakeCodeSignature signature;
  SessionPeerIdentity peers{identity, signature};
  // Must stay last: its initialiser uses the path, peers and clock above, and members are
  // destroyed in reverse, so the server goes before what it was given.
  std::unique_ptr<SessionServer> server = makeServer();
};

TEST_F(SessionServerTest, StartCreatesTheFolderAndAnOpenSocketAndAgainChangesNothing) {
  ASSERT_TRUE(server->start());
  struct stat folder {};
  struct stat socket {};
  ASSERT_EQ(::stat(socketPath.parent_path().c_str(), &folder), 0);
  ASSERT_EQ(::lstat(socketPath.c_str(), &socket), 0);
  // The mask 07777 covers the set-id and sticky bits too, so a stray one fails the test. The
  // socket is open to every user (0666), since peers are refused by identity and not by file mode.
  EXPECT_EQ(folder.st_mode & 07777, 0755u);
  EXPECT_TRUE(S_ISSOCK(socket.st_mode));
  EXPECT_EQ(socket.st_mode & 07777, 0666u);
  EXPECT_TRUE(server->start());
  agent(kUnarmed);
}

TEST_F(SessionServerTest, AStaleFileAtThePathIsReplaced) {
  std::filesystem::create_directories(socketPath.parent_path());
  // bind() fails on a path that already exists, so start() has to clear the file away first.
  testing::writeFile(socketPath, "left over");
  ASSERT_TRUE(server->start());
  agent(kUnarmed);
}

TEST_F(SessionServerTest, StartFailsOnAPathThatCannotBeBound) {
  // This makes the socket path itself a directory with something in it, which neither unlink nor
  // rmdir removes. It must survive the failed start.
  std::filesystem::create_directories(socketPath / "taken");
  EXPECT_FALSE(server->start());
  EXPECT_TRUE(std::filesystem::is_directory(socketPath));

  // A Unix socket address holds about a hundred bytes of path (108 on Linux), so a name of 110 is
  // too long wherever the temporary folder lies.
  SessionServer tooLong(dir / std::string(110, 'x'), peers, clock, kInstalled);
  EXPECT_FALSE(tooLong.start());
}

TEST_F(SessionServerTest, AnAgentGetsTheUnarmedPlanThenEachPublishedOne) {
  ASSERT_TRUE(server->start());
  auto first = agent(kUnarmed);
  // The plan travels as a JSON string inside the frame, hence the escaped quotes. The connected
  // agent is sent it at once, and the next one to connect gets it as its first frame.
  server->publish(R"({"rules":[]})", true);
  EXPECT_EQ(first.frame(), R"({"type":"plan","armed":true,"plan":"{\"rules\":[]}"})");
  agent(R"({"type":"plan","armed":true,"plan":"{\"rules\":[]}"})");

  server->publish(R"({"rules":[]})", false);
  EXPECT_EQ(first.frame(), kUnarmed);
  agent(kUnarmed);
}

TEST_F(SessionServerTest, PublishingWithNobodyConnectedKeepsThePlanForLaterAgents) {
  server->publish("{}", true);
  ASSERT_TRUE(server->start());
  agent(R"({"type":"plan","armed":true,"plan":"{}"})");
}

TEST_F(SessionServerTest, UntrustedOrUnnamedPeersAreClosedWithoutAByte) {
  ASSERT_TRUE(server->start());
  // Each case breaks one condition: root with the right image, an ordinary user with another
  // program, and a peer that cannot be identified.
  for (const auto& peer : std::vector<std::optional<SessionPeer>>{
           SessionPeer{.uid = 0, .pid = 1, .image = kInstalled},
           SessionPeer{.uid = 501, .pid = 1, .image = "/usr/bin/id"},
           std::nullopt,
       }) {
    identity.set(peer);
    auto socket = SessionSocket::connect(socketPath.string());
    ASSERT_TRUE(socket);
    EXPECT_TRUE(socket->closedSilently());
  }
  EXPECT_TRUE(server->present().empty());
}

TEST_F(SessionServerTest, ThePeerRunningAsRootOnTheRealIdentityIsRefused) {
  // Built without fakes, so it sees this test process as the peer. The fixture's own server is not
  // started here, which leaves the path free.
  const SessionPeerIdentity system;
  SessionServer real(socketPath, system, clock);
  ASSERT_TRUE(real.start());
  auto socket = SessionSocket::connect(socketPath.string());
  ASSERT_TRUE(socket);
  EXPECT_TRUE(socket->closedSilently());
}

TEST_F(SessionServerTest, ANinthSessionIsClosedAndTheEightOthersStay) {
  ASSERT_TRUE(server->start());
  std::vector<SessionSocket> agents;
  for (int i = 0; i < 8; ++i) {
    agents.push_back(agent(kUnarmed));
  }
  auto ninth = SessionSocket::connect(socketPath.string());
  ASSERT_TRUE(ninth);
  EXPECT_TRUE(ninth->closedSilently());

  // Publishing after the refusal shows that the eight sessions still receive plans and were not
  // merely left open.
  server->publish("{}", true);
  for (auto& a : agents) {
    EXPECT_EQ(a.frame(), R"({"type":"plan","armed":true,"plan":"{}"})");
  }
  EXPECT_EQ(server->present().size(), 8u);
}

TEST_F(SessionServerTest, AFreedPlaceIsTakenByTheNextAgent) {
  ASSERT_TRUE(server->start());
  std::vector<SessionSocket> agents;
  for (int i = 0; i < 8; ++i) {
    agents.push_back(agent(kUnarmed));
  }
  agents.front().close();
  // The place is freed in the background; connecting before the count falls to 7 could get the
  // newcomer refused as a ninth.
  ASSERT_TRUE(presentCount(7));
  agent(kUnarmed);
}

TEST_F(SessionServerTest, ReportsReplaceAppsAndForegroundOnlyWhenTheyCarryThem) {
  ASSERT_TRUE(server->start());
  auto a = agent(kUnarmed);
  ASSERT_TRUE(a.write(appsReport({{"org.b", "B"}, {"org.a", "A"}}, "org.a")));
  ASSERT_TRUE(eventually([&] { return server->reportedApps().size() == 2; }));

  clock.advance(100s);
  // Neither apps nor foreground is in this report, so both must keep the values of the first one.
  ASSERT_TRUE(a.write(R"({"type":"apps"})"));
  clock.advance(100s);
  // Present 200 s after connecting only because the bare report moved lastHeard on.
  ASSERT_TRUE(presentCount(1));
  const auto session = server->present().at(0);
  EXPECT_EQ(session.uid, 65534u);
  EXPECT_EQ(session.user, "nobody");
  EXPECT_EQ(session.foreground, "org.a");
  // A session keeps the order of its report, B before A; reportedApps() is what sorts.
  EXPECT_EQ(session.apps, (std::vector<SessionApp>{{"org.b", "B"}, {"org.a", "A"}}));
  // The bare report may be read before or after the second advance, putting lastHeard 100 s or 200
  // s past connectedAt, so only the lower bound is certain.
  EXPECT_GE(session.lastHeard - session.connectedAt, 100s);
}

TEST_F(SessionServerTest, GarbageAndMalformedReportsAreIgnoredAndTheSessionStays) {
  ASSERT_TRUE(server->start());
  auto a = agent(kUnarmed);
  // In turn: not JSON, an empty line, no type, and apps of the wrong type. The valid report below
  // uses the same connection, so its arrival shows that the session outlived all four.
  for (const char* line : {"garbage", "", R"({"user":"x"})", R"({"type":"apps","apps":7})"}) {
    ASSERT_TRUE(a.write(line));
  }
  ASSERT_TRUE(a.write(appsReport({{"org.a", "A"}}, std::nullopt)));
  ASSERT_TRUE(eventually([&] { return server->reportedApps().size() == 1; }));
}

TEST_F(SessionServerTest, AReportOverTheLimitDropsTheSession) {
  ASSERT_TRUE(server->start());
  auto a = agent(kUnarmed);
  // One byte past the longest frame the channel takes.
  a.writeRaw(std::string(SessionChannel::kLongestFrame + 1, 'x'));
  EXPECT_FALSE(a.frame());
  EXPECT_TRUE(presentCount(0));
}

TEST_F(SessionServerTest, ReportedAppsAreOnePerBundleSortedAcrossPresentSessions) {
  ASSERT_TRUE(server->start());
  auto a = agent(kUnarmed);
  // Only the second agent gets this uid; the first was admitted before the change.
  trust(4242);
  auto b = agent(kUnarmed);
  ASSERT_TRUE(a.write(appsReport({{"org.z", "Z"}, {"org.m", "M"}}, std::nullopt)));
  ASSERT_TRUE(b.write(appsReport({{"org.m", "M"}, {"org.a", "A"}, {"org.B", "B"}}, "org.a")));
  // One report alone gives 2 or 3 apps; the two together name five, of which org.m is shared, so 4
  // means both have been read.
  ASSERT_TRUE(eventually([&] { return server->reportedApps().size() == 4; }));
  // The order is by byte value, so the capital in org.B comes before org.a.
  EXPECT_EQ(
      server->reportedApps(),
      (std::vector<RunningApp>{{"org.B", "B"}, {"org.a", "A"}, {"org.m", "M"}, {"org.z", "Z"}}));
  // A uid without an account is shown as "uid" and its number.
  EXPECT_EQ(usersOf(server->present()), (std::vector<std::string>{"nobody", "uid 4242"}));
  EXPECT_TRUE(server->anyDesktopWatched());
}

TEST_F(SessionServerTest, ASilentSessionLeavesPresentAndIsDroppedWhenItsReadTimesOut) {
  server = makeServer({.silence = 300ms});
  ASSERT_TRUE(server->start());
  auto a = agent(kUnarmed);
  ASSERT_TRUE(a.write(appsReport({{"org.a", "A"}}, std::nullopt)));
  ASSERT_TRUE(eventually([&] { return server->reportedApps().size() == 1; }));
  // One millisecond past the limit. present() judges by the clock when asked, so the checks below
  // need no polling.
  clock.advance(301ms);
  EXPECT_TRUE(server->present().empty());
  EXPECT_TRUE(server->reportedApps().empty());
  EXPECT_FALSE(server->anyDesktopWatched());
  // The server's own read gives up on the silent agent.
  EXPECT_FALSE(a.frame());
}

TEST_F(SessionServerTest, AnAgentThatQuitIsDroppedAndPublishingGoesOn) {
  ASSERT_TRUE(server->start());
  auto gone = agent(kUnarmed);
  auto staying = agent(kUnarmed);
  gone.close();
  // The server may or may not have noticed the closed connection by now; either way the other
  // agent must get its plan.
  server->publish("{}", true);
  EXPECT_EQ(staying.frame(), R"({"type":"plan","armed":true,"plan":"{}"})");
  EXPECT_TRUE(presentCount(1));
}

TEST_F(SessionServerTest, AnAgentThatStopsReadingIsDroppedAndTheOthersGetThePlan) {
  // Long enough for a reader that keeps reading on a busy machine.
  server = makeServer({.sendTimeout = 2s});
  ASSERT_TRUE(server->start());
  auto stuck = agent(kUnarmed);
  auto reading = agent(kUnarmed);
  std::optional<std::string> received;
  // Reading begins on its own thread so that this agent drains the frame while it is being sent
  // and does not count as stuck too.
  std::thread reader([&] { received = reading.frame(); });
  server->publish(kLargePlan, true);
  reader.join();
  // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes.
  EXPECT_TRUE(received == encodedPlanFrame(kLargePlan, true));
  EXPECT_TRUE(presentCount(1));
  // The rest of the frame never comes: the connection was ended.
  EXPECT_EQ(stuck.frame(), std::nullopt);
}

TEST_F(SessionServerTest, APeerThatNeverReadsHoldsUpNeitherPublishNorTheOthers) {
  // Long enough that waiting on the stuck peer would show.
  server = makeServer({.sendTimeout = 1h});
  ASSERT_TRUE(server->start());
  auto stuck = agent(kUnarmed);
  auto reading = agent(kUnarmed);
  std::atomic<bool> published = false;
  // Published from a thread of its own, so that a publish that blocks shows up as a failed wait
  // and not as a test that hangs.
  std::thread publisher([&] {
    server->publish(kLargePlan, true);
    server->publish("{}", true);
    published = true;
  });
  EXPECT_TRUE(eventually([&] { return published.load(); }));
  // The large plan only when its writer took it up before the small one came.
  auto frame = reading.frame();
  if (frame == encodedPlanFrame(kLargePlan, true)) {
    frame = reading.frame();
  }
  EXPECT_EQ(frame, R"({"type":"plan","armed":true,"plan":"{}"})");
  // The stuck peer still counts, as its write has an hour before it times out.
  EXPECT_EQ(server->present().size(), 2u);
  // Also ends the write that waits for the stuck peer.
  server->stop();
  publisher.join();
  // If the small plan replaced the large one before the write began, it lies complete in the
  // socket; polling reads past it to the end of the connection.
  EXPECT_TRUE(eventually([&] { return stuck.frame() == std::nullopt; }));
}

TEST_F(SessionServerTest, PlansNotYetWrittenGiveWayToTheNewest) {
  ASSERT_TRUE(server->start());
  auto slow = agent(kUnarmed);
  server->publish(kLargePlan, true);
  // The large frame is on its way and fills the socket: what follows has to wait.
  ASSERT_TRUE(eventually([&] { return bytesWaiting(slow.get()) > 0; }));
  // Neither plan can be written yet, so n=2 takes the place of n=1 and the agent reads the large
  // plan, then 2.
  server->publish(R"({"n":1})", true);
  server->publish(R"({"n":2})", true);
  EXPECT_TRUE(slow.frame() == encodedPlanFrame(kLargePlan, true));
  EXPECT_EQ(slow.frame(), R"({"type":"plan","armed":true,"plan":"{\"n\":2}"})");
  // Had n=1 only been delayed, it would turn up here ahead of n=3.
  server->publish(R"({"n":3})", true);
  EXPECT_EQ(slow.frame(), R"({"type":"plan","armed":true,"plan":"{\"n\":3}"})");
}

TEST_F(SessionServerTest, RacingPublishesReachEachAgentInOrderEndingWithThePlanInForce) {
  ASSERT_TRUE(server->start());
  std::vector<SessionSocket> agents;
  for (int i = 0; i < 3; ++i) {
    agents.push_back(agent(kUnarmed));
  }
  constexpr int kPublishers = 4;
  std::vector<std::thread> publishers;
  for (int p = 0; p < kPublishers; ++p) {
    publishers.emplace_back([&, p] {
      for (int i = 0; i < 50; ++i) {
        // The number holds both publisher and turn: 312 is turn 12 of publisher 3. Turns must stay
        // below 100 for n / 100 and n % 100 to take it apart again.
        server->publish(std::to_string(p * 100 + i), true);
      }
    });
  }
  for (auto& t : publishers) {
    t.join();
  }
  // A newcomer gets the plan in force; every agent's frames must lead up to that one.
  auto newcomer = SessionSocket::connect(socketPath.string());
  ASSERT_TRUE(newcomer);
  // Read after the joins, so no later publish can replace it.
  const auto inForce = newcomer->frame();
  ASSERT_TRUE(inForce);
  for (auto& a : agents) {
    // Each publisher's own plans were published one after another, so arrive that way.
    std::vector<int> last(kPublishers, -1);
    std::optional<std::string> frame;
    while ((frame = a.frame()) && frame != inForce) {
      const auto message = SessionPlanMessage::decode(*frame);
      ASSERT_TRUE(message && message->plan);
      const int n = std::stoi(*message->plan);
      // Turns may be skipped, since waiting plans give way to newer ones, but must rise. Starting
      // from -1 lets turn 0 pass.
      EXPECT_GT(n % 100, last[n / 100]) << *frame;
      last[n / 100] = n % 100;
    }
    EXPECT_EQ(frame, inForce);
  }
  // Nothing older follows the plan in force.
  server->stop();
  for (auto& a : agents) {
    EXPECT_EQ(a.frame(), std::nullopt);
  }
}

TEST_F(SessionServerTest, StopEndsEverySessionAndRemovesTheSocket) {
  ASSERT_TRUE(server->start());
  auto a = agent(kUnarmed);
  server->stop();
  EXPECT_FALSE(a.frame());
  EXPECT_FALSE(std::filesystem::exists(socketPath));
  // Stopping is final: the same server cannot be started again.
  EXPECT_FALSE(server->start());
  EXPECT_FALSE(SessionSocket::connect(socketPath.string()));
}

TEST_F(SessionServerTest, StopWithoutStartLeavesTheFileAtThePath) {
  std::filesystem::create_directories(socketPath.parent_path());
  testing::writeFile(socketPath, "someone else's");
  // stop() removes only a socket that start() put there, so a file from elsewhere stays.
  server->stop();
  EXPECT_TRUE(std::filesystem::exists(socketPath));
}

TEST_F(SessionServerTest, RapidConnectionsLeaveTheServerServing) {
  ASSERT_TRUE(server->start());
  auto trusted = agent(kUnarmed);
  identity.set(std::nullopt);
  std::vector<SessionSocket> refused;
  // Twenty refusals are more than the eight places, so a refused peer that kept its place would
  // shut out the agent that connects at the end.
  for (int i = 0; i < 20; ++i) {
    auto socket = SessionSocket::connect(socketPath.string());
    ASSERT_TRUE(socket);
    refused.push_back(std::move(*socket));
  }
  for (auto& socket : refused) {
    EXPECT_TRUE(socket.closedSilently());
  }
  // Trust returns only after all twenty are seen closed; a connection still waiting to be judged
  // would otherwise be let in.
  trust(65534);
  agent(kUnarmed);
  server->publish("{}", true);
  EXPECT_EQ(trusted.frame(), R"({"type":"plan","armed":true,"plan":"{}"})");
}

}  // namespace
}  // namespace brindlecove
