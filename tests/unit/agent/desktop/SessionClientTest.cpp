/*
 * Checks the agent's end of the session socket: who may own it, how a connection starts and ends,
 * and which frames get through. FakeDaemon listens on the path and hands over the accepted end, so
 * a test decides which bytes arrive and when the peer closes; one test runs a real SessionServer
 * instead. A listener has to exist before connect() is called. receive() holds its caller until
 * the connection ends, so the tests close the peer, stop the server or disconnect to get it back.
 */
#include "agent/desktop/SessionClient.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "agent/daemon/SessionServer.h"
#include "support/FakeClock.h"
#include "support/FakePeerIdentity.h"
#include "support/SessionSocket.h"
#include "support/TempDir.h"

namespace brindlecove {
namespace {

using testing::eventually;
using testing::FakeClock;
using testing::FakeCodeSignature;
using testing::FakePeerIdentity;
using testing::SessionSocket;
using testing::TempDir;

// A daemon's socket played by the test: listening, accepting one peer at a time.
class FakeDaemon {
 public:
  // Listens before the constructor returns, so a connect() made afterwards completes from the
  // backlog even though accept() has not run yet.
  explicit FakeDaemon(const std::filesystem::path& path) {
    const auto address = UnixSocket::address(path.string());
    listener_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    EXPECT_EQ(::bind(listener_.get(), address->get(), address->length), 0);
    EXPECT_EQ(::listen(listener_.get(), 4), 0);
  }
  SessionSocket accept() {
    pollfd ready{listener_.get(), POLLIN, 0};
    EXPECT_EQ(::poll(&ready, 1, 10000), 1);
    return SessionSocket(UniqueFd(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC)));
  }

 private:
  UniqueFd listener_;
};

class SessionClientTest : public ::testing::Test {
 protected:
  SessionClientTest() {
    // create_directories is subject to the umask, so the chmod after it fixes the mode at 0755,
    // which the ownership check accepts.
    std::filesystem::create_directories(folder);
    ::chmod(folder.c_str(), 0755);
    identity.set(SessionPeer{.uid = ::geteuid(), .pid = 1, .image = "/usr/bin/env"});
  }

  std::vector<SessionPlanMessage> receiveAll() {
    std::vector<SessionPlanMessage> messages;
    client.receive([&](const SessionPlanMessage& m) { messages.push_back(m); });
    return messages;
  }

  TempDir dir;
  const std::filesystem::path folder = dir / "Brindlecove";
  const std::filesystem::path socketPath = folder / "session.sock";
  FakePeerIdentity identity;
  // Declared last because it is built from socketPath and identity. Expecting the test's own uid
  // lets most tests run without root.
  SessionClient client{socketPath, identity, ::geteuid()};
};

TEST_F(SessionClientTest, TrustsOnlyASocketOfTheDaemonsUserInAFolderOnlyItCanChange) {
  EXPECT_FALSE(client.daemonOwnsSocket());
  // A plain file with the right owner in the right folder is still refused. It has to go again
  // before FakeDaemon binds, since bind fails on an existing path.
  testing::writeFile(socketPath, "");
  EXPECT_FALSE(client.daemonOwnsSocket());
  std::filesystem::remove(socketPath);

  FakeDaemon daemon(socketPath);
  EXPECT_TRUE(client.daemonOwnsSocket());
  // Write access for the group, for others, and for both: anyone who can write to the folder could
  // swap the socket, so each one alone spoils the check.
  for (const mode_t mode : {0775, 0757, 0777}) {
    ::chmod(folder.c_str(), mode);
    EXPECT_FALSE(client.daemonOwnsSocket()) << std::oct << mode;
  }
  ::chmod(folder.c_str(), 0755);

  SessionClient throughLink(dir / "link.sock", identity, ::geteuid());
  // The link leads to the very socket accepted above and is refused all the same.
  std::filesystem::create_symlink(socketPath, dir / "link.sock");
  EXPECT_FALSE(throughLink.daemonOwnsSocket());

  SessionClient forRoot(socketPath, identity, ::geteuid() + 1);
  EXPECT_FALSE(forRoot.daemonOwnsSocket());
}

TEST_F(SessionClientTest, ASocketOrFolderOfAnotherUserIsNotTheDaemons) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root to give files away";
  }
  FakeDaemon daemon(socketPath);
  // Gives away the socket alone, then takes it back and gives away the folder alone, so each owner
  // is checked separately.
  ASSERT_EQ(::lchown(socketPath.c_str(), 65534, 0), 0);
  EXPECT_FALSE(client.daemonOwnsSocket());
  EXPECT_FALSE(client.connect());
  ASSERT_EQ(::lchown(socketPath.c_str(), 0, 0), 0);
  ASSERT_EQ(::chown(folder.c_str(), 65534, 0), 0);
  EXPECT_FALSE(client.daemonOwnsSocket());
}

TEST_F(SessionClientTest, RefusesADaemonOfAnotherUserBehindTheSocket) {
  FakeDaemon daemon(socketPath);
  // The socket file itself has the right owner here, so the refusal can only come from the
  // identity of the process behind it.
  identity.set(SessionPeer{.uid = ::geteuid() + 1, .pid = 1, .image = "/usr/bin/env"});
  EXPECT_FALSE(client.connect());
  EXPECT_FALSE(client.connected());
  EXPECT_FALSE(client.send({.type = "hello"}));
}

TEST_F(SessionClientTest, TalksWithTheSessionServer) {
  FakeClock clock;
  FakePeerIdentity agents;
  agents.set(SessionPeer{.uid = 65534, .pid = 1, .image = "/usr/bin/env"});
  FakeCodeSignature signature;
  const SessionPeerIdentity peers(agents, signature);
  SessionServer server(socketPath, peers, clock, "/usr/bin/env");
  ASSERT_TRUE(server.start());
  ASSERT_TRUE(client.connect());
  ASSERT_TRUE(client.connected());

  ASSERT_TRUE(client.send({.type = "apps", .apps = std::vector<SessionApp>{{"org.a", "A"}}}));
  ASSERT_TRUE(eventually([&] { return server.reportedApps().size() == 1; }));
  // Plans well over the report limit reach the agent.
  const std::string plan = R"({"pad":")" + std::string(200 * 1024, 'p') + R"("})";
  server.publish(plan, true);

  std::vector<SessionPlanMessage> messages;
  // Stopping the server from inside the callback is what lets receive() return, once the unarmed
  // first message and the published plan are both in.
  client.receive([&](const SessionPlanMessage& m) {
    messages.push_back(m);
    if (messages.size() == 2) {
      server.stop();
    }
  });
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_FALSE(messages[0].armed);
  EXPECT_EQ(messages[1].plan, plan);
  EXPECT_FALSE(client.connected());
}

TEST_F(SessionClientTest, ReceivesPlansInOrderSkippingFramesThatDoNotDecode) {
  FakeDaemon daemon(socketPath);
  ASSERT_TRUE(client.connect());
  auto peer = daemon.accept();
  // Two of the four frames survive: one is not JSON, and the third lacks "armed". Leaving out
  // "plan" is allowed, as the last frame shows.
  peer.write(R"({"type":"plan","armed":true,"plan":"{}"})");
  peer.write("garbage");
  peer.write(R"({"type":"plan"})");
  peer.write(R"({"type":"plan","armed":false})");
  peer.close();
  const auto messages = receiveAll();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].plan, "{}");
  EXPECT_FALSE(messages[1].armed);
  EXPECT_FALSE(client.connected());
}

TEST_F(SessionClientTest, APlanFrameOverFourMebibytesEndsTheConnection) {
  FakeDaemon daemon(socketPath);
  ASSERT_TRUE(client.connect());
  auto peer = daemon.accept();
  const std::string plan(SessionChannel::kLongestPlanFrame, 'p');
  // Written from a thread because a frame this long does not fit the socket buffer, so the write
  // would block until the client reads. The added "!" puts it one byte over the limit; the short
  // frame before it still counts.
  std::thread writer([&] {
    peer.write(R"({"type":"plan","armed":false})");
    peer.writeRaw(plan + "!");
  });
  const auto messages = receiveAll();
  writer.join();
  EXPECT_EQ(messages.size(), 1u);
  EXPECT_FALSE(client.connected());
}

TEST_F(SessionClientTest, SendingToAGoneDaemonFailsAndForgetsTheConnection) {
  FakeDaemon daemon(socketPath);
  ASSERT_TRUE(client.connect());
  daemon.accept().close();
  // The first write may still land in the socket buffer; one of a few must fail, quietly.
  bool failed = false;
  for (int i = 0; i < 3 && !failed; ++i) {
    // Writing to a closed peer raises SIGPIPE by default, which would kill the test process, so
    // the failure must come back as false.
    failed = !client.send({.type = "hello", .user = "ada"});
  }
  EXPECT_TRUE(failed);
  EXPECT_FALSE(client.connected());
}

TEST_F(SessionClientTest, AReaderOfAnOldConnectionDoesNotForgetTheNewOne) {
  FakeDaemon daemon(socketPath);
  ASSERT_TRUE(client.connect());
  auto first = daemon.accept();
  // Set once the old reader has delivered a frame, which proves it is reading the first connection
  // before the second one is made.
  std::atomic<bool> reading = false;
  std::thread oldReader(
      [&] { client.receive([&](const SessionPlanMessage&) { reading = true; }); });
  first.write(R"({"type":"plan","armed":false})");
  ASSERT_TRUE(eventually([&] { return reading.load(); }));
  // Connecting again ends the old connection; its reader's end must leave the new one be.
  ASSERT_TRUE(client.connect());
  auto second = daemon.accept();
  // The checks below mean something only after the old reader has finished, since its ending is
  // what could drop the new connection.
  oldReader.join();
  EXPECT_TRUE(client.connected());
  EXPECT_TRUE(client.send({.type = "hello"}));
  EXPECT_EQ(second.frame(), R"({"type":"hello"})");

  std::thread reader([&] { receiveAll(); });
  // Has to end receive() on the other thread, or the join would hang.
  client.disconnect();
  reader.join();
  EXPECT_FALSE(client.connected());
  EXPECT_FALSE(second.frame());
}

}  // namespace
}  // namespace brindlecove
