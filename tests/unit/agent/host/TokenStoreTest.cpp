/*
 * Exercises a token store over its two backings: a plain file when a path is given, and a
 * file-based keychain when the path is nullopt. The fixture keeps both under one temporary folder,
 * so tests can inspect modes and raw bytes on disk. The keychain is passed to the store in either
 * case, and again to description when an error is turned into text. Refused saves must report
 * their cause and leave the stored credential as it was.
 */
#include "agent/host/TokenStore.h"

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include <gtest/gtest.h>

#include "platform/linux/FileKeychain.h"
#include "support/TempDir.h"

namespace brindlecove {
namespace {

using testing::fileMode;
using testing::readFile;
using testing::TempDir;
using testing::writeFile;

class TokenStoreTest : public ::testing::Test {
 protected:
  TempDir dir;
  // Initialised from dir, so it has to be declared after it.
  FileKeychain keychain{dir / "Keychains" / "System.keychain"};
};

TEST_F(TokenStoreTest, FileBackedStoreKeepsTheCredentialByteForByte) {
  const auto path = dir.path() / "deep" / "er" / "session";
  TokenStore store(keychain, path);
  EXPECT_TRUE(store.isFileBacked());
  EXPECT_FALSE(store.load());

  // The leading blank and the final newline would be lost if save or load trimmed the text.
  ASSERT_TRUE(store.save(" token with spaces\n"));
  EXPECT_EQ(fileMode(path), 0600u);
  EXPECT_EQ(store.load(), " token with spaces\n");

  ASSERT_TRUE(store.save("second"));
  EXPECT_EQ(store.load(), "second");

  store.clear();
  EXPECT_FALSE(store.exists());
  store.clear();  // nothing stored: still quiet
}

TEST_F(TokenStoreTest, FileThatIsNotUtf8HoldsNoCredential) {
  // The byte 0xFF can't occur in UTF-8, so the file exists and is readable but still yields no
  // credential.
  writeFile(dir / "session", "tok\xFF");
  EXPECT_FALSE(TokenStore(keychain, dir / "session").load());
}

TEST_F(TokenStoreTest, FileBackedSaveReportsTheFileSystemError) {
  writeFile(dir / "blocker", "");
  TokenStore store(keychain, dir / "blocker" / "session");
  const auto saved = store.save("t");
  ASSERT_FALSE(saved);
  EXPECT_TRUE(std::holds_alternative<TokenStoreError::File>(saved.error().cause));
}

TEST_F(TokenStoreTest, KeychainHoldsOneItemAndNoOneElseCanReadIt) {
  TokenStore store(keychain, std::nullopt);
  ASSERT_TRUE(store.save("first"));
  ASSERT_TRUE(store.save("second"));
  EXPECT_EQ(store.load(), "second");
  EXPECT_EQ(fileMode(dir / "Keychains" / "System.keychain"), 0600u);
  EXPECT_EQ(readFile(dir / "Keychains" / "System.keychain").find("second"), std::string::npos)
      << "kept encoded, not as the plain token";

  store.clear();
  EXPECT_FALSE(store.load());
}

TEST_F(TokenStoreTest, KeychainItemsOfOtherServicesSurvive) {
  // The account is the same as the store's own, so the service name is all that separates the two
  // items when clear removes one.
  ASSERT_TRUE(keychain.store("other.service", TokenStore::kAccount, "theirs"));
  TokenStore store(keychain, std::nullopt);
  ASSERT_TRUE(store.save("ours"));
  store.clear();
  EXPECT_EQ(keychain.find("other.service", TokenStore::kAccount), "theirs");
}

TEST_F(TokenStoreTest, KeychainThatCannotBeOpenedIsRefused) {
  TokenStore store(keychain, std::nullopt);
  ASSERT_TRUE(store.save("old"));

  // A keychain path that holds a folder cannot be opened as a keychain.
  FileKeychain broken(dir.path());
  const auto refused = TokenStore(broken, std::nullopt).save("new");
  ASSERT_FALSE(refused);
  // The first 41 characters are exactly the expected sentence start, including the blank after the
  // comma; the status text behind it is left unchecked.
  EXPECT_EQ(refused.error().description(broken).substr(0, 41),
            "The System Keychain could not be opened, ");

  EXPECT_EQ(store.load(), "old");
}

// Another user opens the keychain but may not change it: the platform's write-permission
// refusal, as a `pair` run without root meets it, and the stored item stays.
TEST_F(TokenStoreTest, AnotherUserIsRefusedWithTheWritePermissionStatus) {
  TokenStore store(keychain, std::nullopt);
  ASSERT_TRUE(store.save("ours"));
  // The other user must be able to pass through the temporary folder, otherwise the save would
  // fail before it reached the keychain.
  std::filesystem::permissions(dir.path(), std::filesystem::perms(0755));
  // Root ignores permission bits, so the refusal is produced in two ways: as root the child gives
  // up its identity, otherwise the keychain file loses its whole mode.
  const bool root = ::geteuid() == 0;
  if (!root) {
    std::filesystem::permissions(dir / "Keychains" / "System.keychain",
                                 std::filesystem::perms::none);
  }
  // The statement runs in a child process, so the dropped identity never reaches the test itself.
  // Groups go first and the user last, because after setuid the process may no longer change the
  // others. Exit code 2 marks a failed setup, which the expected code 0 can't be confused with.
  EXPECT_EXIT(
      {
        if (root &&
            (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)) {
          std::_Exit(2);
        }
        const auto saved = TokenStore(keychain, std::nullopt).save("theirs");
        std::fputs(saved ? "stored" : saved.error().description(keychain).c_str(), stderr);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0),
      "^the credential could not be stored in the keychain: Write permissions error\\. "
      "\\(-61\\)$");
  // The mode has to come back before the load below, which reads the same file.
  if (!root) {
    std::filesystem::permissions(
        dir / "Keychains" / "System.keychain",
        std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  }
  EXPECT_EQ(store.load(), "ours");
}

TEST_F(TokenStoreTest, KeychainMessageFallsBackToUnknown) {
  const TokenStoreError error{TokenStoreError::Keychain{-25299}};
  EXPECT_EQ(error.description(keychain),
            "the credential could not be stored in the keychain: unknown (-25299)");
}

}  // namespace
}  // namespace brindlecove
