/*
 * Tests which peers SessionPeerIdentity accepts as the installed agent, using real files whose
 * owner and mode it checks. A peer passes when it is an ordinary user running the installed image,
 * that image belongs to root and is writable by nobody else, and the code signature did not fail.
 * Peers are made up, while the file checks are real, so the tests need root and are skipped
 * without it.
 */
#include "agent/daemon/SessionPeerIdentity.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/FakePeerIdentity.h"
#include "support/TempDir.h"

namespace brindlecove {
namespace {

using testing::FakeCodeSignature;
using testing::FakePeerIdentity;
using testing::TempDir;
using testing::writeFile;

class SessionPeerIdentityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) {
      GTEST_SKIP() << "the installed image must belong to root";
    }
    writeFile(installed, "agent");
    ::chmod(installed.c_str(), 0755);
    // The same bytes in another file: equal content must not be enough to pass.
    std::filesystem::copy_file(installed, dir / "copy");
    std::filesystem::create_symlink(installed, dir / "link");
  }

  // A signature of nullopt means that no verdict could be reached, which is the usual case in
  // these tests.
  bool trusted(const SessionPeer& peer, std::optional<bool> signature = std::nullopt) {
    const FakeCodeSignature signatures(signature);
    return SessionPeerIdentity(identity, signatures).trusted(peer, installed);
  }

  SessionPeer peer(uint32_t uid, const std::filesystem::path& image) {
    return SessionPeer{.uid = uid, .pid = 4321, .image = image.string()};
  }

  TempDir dir;
  // Built from dir, which has to be declared before it.
  const std::filesystem::path installed = dir / "brindlecove-agent";
  FakePeerIdentity identity;
};

TEST_F(SessionPeerIdentityTest, TrustsAnOrdinaryUserRunningTheInstalledImage) {
  EXPECT_TRUE(trusted(peer(501, installed)));
  // Another spelling of the same path still leads to the same file.
  EXPECT_TRUE(trusted(peer(501, dir / "." / "brindlecove-agent")));
}

TEST_F(SessionPeerIdentityTest, RefusesRootAnotherImageAndAMissingOne) {
  EXPECT_FALSE(trusted(peer(0, installed)));
  EXPECT_FALSE(trusted(peer(501, dir / "copy")));
  EXPECT_FALSE(trusted(peer(501, dir / "missing")));
  // Linux adds this suffix to a process's image path once the file has been unlinked; no file of
  // that name exists, so the peer is refused.
  EXPECT_FALSE(trusted(peer(501, installed.string() + " (deleted)")));
}

TEST_F(SessionPeerIdentityTest, RefusesEveryPeerWhenTheImageIsNotLockedDown) {
  // Against 0755 these add write access for the group, for others and for both.
  for (const mode_t mode : {0775, 0757, 0777}) {
    ::chmod(installed.c_str(), mode);
    EXPECT_FALSE(trusted(peer(501, installed))) << std::oct << mode;
  }
  ::chmod(installed.c_str(), 0755);
  // The mode is back at 0755, so the owner alone is the reason for the refusal. If the chown
  // failed, the check after it would prove nothing, hence the assertion.
  ASSERT_EQ(::chown(installed.c_str(), 65534, 0), 0);
  EXPECT_FALSE(trusted(peer(501, installed)));
}

// The signature can only take trust away: true and no verdict leave the decision to the file
// checks, while false refuses a peer that passes them.
TEST_F(SessionPeerIdentityTest, AFailedSignatureRefusesAndAnUndeterminedOneDoesNot) {
  EXPECT_TRUE(trusted(peer(501, installed), true));
  EXPECT_TRUE(trusted(peer(501, installed), std::nullopt));
  EXPECT_FALSE(trusted(peer(501, installed), false));
}

TEST_F(SessionPeerIdentityTest, AnInstalledPathGivenThroughALinkIsTheSameFile) {
  const FakeCodeSignature signatures;
  // Here the installed path is the link and the peer reports the real file, so links have to be
  // followed before the two are compared.
  EXPECT_TRUE(
      SessionPeerIdentity(identity, signatures).trusted(peer(501, installed), dir / "link"));
}

}  // namespace
}  // namespace brindlecove
