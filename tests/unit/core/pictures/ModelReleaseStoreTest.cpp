/*
 * Drives ModelReleaseStore on real temporary folders. A staging folder is filled, commit() moves
 * it under releases/ by its id, and the file current-model then names the active release. active()
 * answers only while pointer, manifest, digests and the owners and modes of the folders all hold,
 * and the tests break these one at a time. clear() drops the pointer, and sweep() removes what
 * neither the pointer nor a running install needs. Further stores on the same root stand for other
 * processes. Cases that hand a folder to user 4242 need root.
 */
#include "core/pictures/ModelReleaseStore.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "core/base/UniqueFd.h"
#include "support/ChildProcess.h"
#include "support/FakeClock.h"
#include "support/ModelReleases.h"
#include "support/TempDir.h"

namespace brindlecove {
namespace {

namespace fs = std::filesystem;
using testing::ReleaseCard;
using testing::TempDir;

class ModelReleaseStoreTest : public ::testing::Test {
 protected:
  // Commits a release whose model file holds `weights`; its id.
  std::string install(const std::string& weights = "weights v1", ReleaseCard card = {}) {
    // The counter gives a new file name per call, so one test can install several releases.
    const fs::path file = temp / ("model-" + std::to_string(++files_));
    testing::writeFile(file, weights);
    auto id = testing::commitRelease(store, file, card, nullptr);
    EXPECT_TRUE(id.has_value()) << (id ? "" : id.error());
    // A failed commit is recorded without stopping the test; the id is then empty.
    return id.value_or("");
  }

  fs::path release(const std::string& id) const { return root / "releases" / id; }

  std::vector<std::string> entries(const fs::path& folder) const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
      names.push_back(entry.path().filename().string());
    }
    // A directory iterator has no fixed order, and the tests compare whole lists.
    std::sort(names.begin(), names.end());
    return names;
  }

  // Members are initialised in the order declared: root needs temp, and store needs root and
  // clock. The same order lets the store go before the folder it works in.
  TempDir temp;
  fs::path root = temp / "image-model";
  testing::FakeClock clock;
  ModelReleaseStore store{root, clock, ::geteuid()};

 private:
  int files_ = 0;
};

TEST_F(ModelReleaseStoreTest, CommittedReleaseIsActive) {
  EXPECT_FALSE(store.active());
  const std::string id = install();

  const auto active = store.active();
  ASSERT_TRUE(active);
  EXPECT_EQ(active->id, id);
  EXPECT_EQ(active->directory, release(id));
  EXPECT_EQ(active->artifact, release(id) / "model.mlmodel");
  EXPECT_EQ(active->card.name, "Colour test model");
  EXPECT_EQ(testing::readFile(root / "current-model"), id);
  EXPECT_EQ(id.size(), 24u);
  // Another process's store sees the same.
  EXPECT_EQ(ModelReleaseStore(root, clock, ::geteuid()).active(), active);
}

TEST_F(ModelReleaseStoreTest, IdAndDigestFollowTheirRules) {
  EXPECT_EQ(ModelReleaseStore::digest("abc"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // The id is the first 24 of the digest's 64 hex digits, taken over the four parts joined by
  // bars. Equal parts give an equal id, so installing the same release again meets the folder
  // already there.
  EXPECT_EQ(ModelReleaseStore::id("n", "v", "a", "c"),
            ModelReleaseStore::digest("n|v|a|c").substr(0, 24));
  testing::writeFile(temp / "file", "abc");
  EXPECT_EQ(ModelReleaseStore::digestOfFile(temp / "file"), ModelReleaseStore::digest("abc"));
  // A missing file gives no digest, rather than the digest of empty content.
  EXPECT_FALSE(ModelReleaseStore::digestOfFile(temp / "missing"));
}

TEST_F(ModelReleaseStoreTest, OneFlippedByteMakesTheReleaseInactive) {
  for (const char* file : {"model.mlmodel", "card.json"}) {
    SCOPED_TRACE(file);
    // New weights for the second round give it a release other than the one damaged in the first.
    const std::string id = install(std::string("weights for ") + file);
    ASSERT_TRUE(store.active());
    const fs::path path = release(id) / file;
    std::string bytes = testing::readFile(path);
    // Flipping one bit keeps the size, so a check by size would miss it. `store` has already
    // accepted this release and the new store below has not; both must refuse it.
    bytes[bytes.size() / 2] ^= 0x01;
    testing::writeFile(path, bytes);
    EXPECT_FALSE(store.active());
    EXPECT_FALSE(ModelReleaseStore(root, clock, ::geteuid()).active());
  }
}

TEST_F(ModelReleaseStoreTest, ModelSwappedUnderTheCacheIsHashedAgain) {
  // Same size, same modification time: only the inode and change time tell.
  const std::string id = install("AAAA");
  ASSERT_TRUE(store.active());
  const fs::path model = release(id) / "model.mlmodel";
  struct stat before {};
  ASSERT_EQ(::stat(model.c_str(), &before), 0);
  testing::writeFile(temp / "swap", "BBBB");
  // The rename puts another inode at the path, and utimensat then restores the old modification
  // time. The change time cannot be set this way; the kernel moves it on by itself.
  fs::rename(temp / "swap", model);
  const timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, model.c_str(), times, 0), 0);

  EXPECT_FALSE(store.active());
}

TEST_F(ModelReleaseStoreTest, PointerIsReadAsOneIdOrNothing) {
  const std::string id = install();
  // White space is trimmed around the id but not dropped inside it: the id split after five
  // characters would be valid again if its halves were joined. A plain name without a release,
  // such as missing, makes nothing active either.
  const struct {
    std::string text;
    bool active;
  } cases[] = {
      {id + "\n", true},  {"  " + id + " \n", true}, {"", false},
      {id + ".x", false}, {"../" + id, false},       {id.substr(0, 5) + " " + id.substr(5), false},
      {"missing", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    testing::writeFile(root / "current-model", c.text);
    EXPECT_EQ(store.active().has_value(), c.active);
  }
}

TEST_F(ModelReleaseStoreTest, ManifestReadsOnlyStringsWithAllSixKeys) {
  const ModelManifest manifest{"id1", "name", "1.0", "model.mlmodel", "aa", "bb"};
  EXPECT_EQ(ModelManifest::read(manifest.json()), manifest);
  // Empty values and an additional string are accepted here: read() checks the shape, not whether
  // the values fit a release.
  EXPECT_EQ(ModelManifest::read(R"({"release_id":"","name":"","version":"","artifact":"",
                                    "artifact_sha256":"","card_sha256":"","extra":"x"})"),
            (ModelManifest{}));
  // In turn: card_sha256 is missing, a number stands beside the six keys, the top level is an
  // array, and the text is no JSON.
  for (const char* text :
       {R"({"release_id":"i","name":"n","version":"v","artifact":"a","artifact_sha256":"s"})",
        R"({"release_id":"i","name":"n","version":"v","artifact":"a","artifact_sha256":"s",
            "card_sha256":"c","size":1})",
        R"(["release_id"])", "not json"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(ModelManifest::read(text));
  }
}

TEST_F(ModelReleaseStoreTest, ManifestChangesBreakTheRelease) {
  const std::string id = install();
  const fs::path path = release(id) / "manifest.json";
  const std::string original = testing::readFile(path);
  auto manifest = *ModelManifest::read(original);

  // No digest covers the manifest itself, so a further string leaves the release active, while a
  // number makes read() refuse the whole manifest.
  auto withNumber = nlohmann::json::parse(original);
  withNumber["size"] = 1;
  auto withString = nlohmann::json::parse(original);
  withString["note"] = "harmless";
  // Digests are compared as lower-case text, so the same value in capitals does not match.
  ModelManifest upper = manifest;
  for (char& c : upper.artifactSha256) {
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  const struct {
    const char* what;
    std::string text;
    bool active;
  } cases[] = {
      {"numeric member", withNumber.dump(), false},
      {"string member", withString.dump(), true},
      {"upper-case artifact digest", upper.json(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::writeFile(path, c.text);
    EXPECT_EQ(store.active().has_value(), c.active);
  }
}

TEST_F(ModelReleaseStoreTest, CommitOntoASoundReleaseKeepsIt) {
  const std::string id = install();
  const fs::path model = release(id) / "model.mlmodel";
  struct stat before {};
  ::stat(model.c_str(), &before);
  // clear() takes away the pointer and leaves the release folder, so the commit below finds a
  // sound target.
  ASSERT_TRUE(store.clear());

  const auto staging = store.staging();
  ASSERT_TRUE(staging);
  // The staging folder holds nothing but this marker, and the commit still succeeds: a sound
  // release under the id is kept and the staged content is dropped. The marker would appear in the
  // release if the folder had been moved in.
  testing::writeFile(staging->path() / "marker", "new");
  EXPECT_TRUE(store.commit(staging->path(), id));

  EXPECT_FALSE(fs::exists(staging->path()));
  EXPECT_FALSE(fs::exists(release(id) / "marker"));
  struct stat after {};
  ::stat(model.c_str(), &after);
  // An equal inode shows that the model file was not replaced by an identical copy.
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(store.active()->id, id);
}

TEST_F(ModelReleaseStoreTest, DamagedTargetIsMovedAsideAndReplaced) {
  const std::string id = install("weights");
  // Damage the release, then assemble the same release again in a staging folder.
  testing::writeFile(release(id) / "model.mlmodel", "tampered");
  ASSERT_FALSE(store.active());
  const auto staging = store.staging();
  ASSERT_TRUE(staging);
  // Only the model was damaged, so manifest and card can be taken over from the release.
  for (const char* name : {"manifest.json", "card.json"}) {
    fs::copy_file(release(id) / name, staging->path() / name);
  }
  testing::writeFile(staging->path() / "model.mlmodel", "weights");

  // A staging folder that cannot be moved in: the damaged release goes back in place.
  EXPECT_FALSE(store.commit(root / "staging-gone", id));
  EXPECT_EQ(testing::readFile(release(id) / "model.mlmodel"), "tampered");
  // The folder moved aside must not stay behind under another name, neither after this failed
  // commit nor after the successful one below.
  EXPECT_EQ(entries(root / "releases"), std::vector<std::string>{id});

  EXPECT_TRUE(store.commit(staging->path(), id));
  EXPECT_TRUE(store.active());
  EXPECT_EQ(entries(root / "releases"), std::vector<std::string>{id});
  EXPECT_FALSE(fs::exists(staging->path()));
}

TEST_F(ModelReleaseStoreTest, CommitRefusesIdsThatLeaveTheReleases) {
  const auto staging = store.staging();
  ASSERT_TRUE(staging);
  // Joined to releases/, the empty id names that folder itself, the two with dots lead out of it,
  // and a/b lies one level too deep for a release. A refusal leaves the staging folder to its
  // owner.
  for (const char* id : {"", "..", "../escape", "a/b"}) {
    SCOPED_TRACE(id);
    EXPECT_FALSE(store.commit(staging->path(), id));
  }
  EXPECT_TRUE(fs::exists(staging->path()));
}

TEST_F(ModelReleaseStoreTest, StagingFoldersAreFreshAndNeverShared) {
  // The fake clock stands still: both are made in the same millisecond.
  const auto first = store.staging();
  const auto second = store.staging();
  ASSERT_TRUE(first && second);
  // With equal times, something besides the clock has to keep the names apart.
  EXPECT_NE(first->path(), second->path());
  EXPECT_TRUE(first->path().filename().string().starts_with("staging-"));
  EXPECT_TRUE(fs::is_empty(first->path()) && fs::is_empty(second->path()));
}

TEST_F(ModelReleaseStoreTest, SweepTakesOnlyStagingFoldersNobodyFills) {
  // A ModelStaging keeps its folder locked while the object lives. The sweep passes over a locked
  // folder and takes one that nobody holds.
  std::optional<ModelStaging> filling = store.staging();
  std::optional<ModelStaging> abandoned = store.staging();
  ASSERT_TRUE(filling && abandoned);
  const fs::path kept = filling->path();
  const fs::path left = abandoned->path();
  testing::writeFile(kept / "model.mlmodel", "half");
  testing::writeFile(left / "model.mlmodel", "half");
  abandoned.reset();  // as when its install was killed
  fs::create_directory(root / "staging-of-a-killed-install");

  // Another process's store sweeps too; the lock is the folder's, not the object's.
  ModelReleaseStore(root, clock, ::geteuid()).sweep();
  // Nothing has been committed, so the list has no releases/ folder either.
  EXPECT_EQ(entries(root), (std::vector<std::string>{kept.filename().string()}));
  EXPECT_EQ(testing::readFile(kept / "model.mlmodel"), "half");

  // Once the object is gone nothing protects the folder, and after this sweep the model folder is
  // empty.
  filling.reset();
  store.sweep();
  EXPECT_TRUE(entries(root).empty());
}

TEST_F(ModelReleaseStoreTest, SweepKeepsOnlyThePointedRelease) {
  const std::string old = install("old weights");
  const std::string id = install("new weights");
  // create_directories also succeeds on an existing folder, so the old release is there whether or
  // not the second install removed it.
  fs::create_directories(release(old));  // an earlier release left behind
  // The name begins with the active id but is not equal to it, so the sweep has to compare whole
  // names.
  fs::create_directories(root / "releases" / (id + ".damaged-17"));

  store.sweep();
  EXPECT_EQ(entries(root / "releases"), std::vector<std::string>{id});
  EXPECT_TRUE(store.active());

  EXPECT_TRUE(store.clear());
  EXPECT_FALSE(store.active());
  // Without a pointer no release is protected: this sweep empties releases/ but leaves the folder
  // itself.
  store.sweep();
  EXPECT_TRUE(fs::is_empty(root / "releases"));
  EXPECT_TRUE(store.clear());  // no pointer any more
}

TEST_F(ModelReleaseStoreTest, SweepRemovesWhatKilledPointerWritesLeft) {
  const std::string id = install();
  // The sweep must match these names as a whole, because current-model.tmp.keep begins like the
  // first of them and has to survive.
  const std::vector<std::string> litter = {"current-model.tmp", ".current-model.tmp-0123456789ab",
                                           ".current-model.tmp.tmp-0123456789ab"};
  for (const auto& name : litter) {
    testing::writeFile(root / name, "half");
  }
  testing::writeFile(root / "current-model.tmp.keep", "not the store's");

  EXPECT_TRUE(store.clear());
  store.sweep();
  for (const auto& name : litter) {
    EXPECT_FALSE(fs::exists(root / name)) << name;
  }
  EXPECT_TRUE(fs::exists(root / "current-model.tmp.keep"));

  // A commit leaves no temporary beside the pointer.
  EXPECT_EQ(testing::readFile(root / "current-model"), install("other weights"));
  for (const auto& name : entries(root)) {
    EXPECT_FALSE(name.starts_with(".current-model") || name == "current-model.tmp") << name;
  }
  EXPECT_NE(id, "");
}

TEST_F(ModelReleaseStoreTest, FolderWritableByOthersIsNotTrusted) {
  const std::string id = install();
  ASSERT_TRUE(store.trusted());
  const struct {
    fs::path folder;
    mode_t mode;
  } cases[] = {
      {root, 0775},         // the model folder, group-writable
      {root, 0757},         // the model folder, writable by others
      {temp.path(), 0770},  // a folder above it
      {root, 01777},        // sticky helps only above the model folder
  };
  for (const auto& c : cases) {
    // The trace shows the mode in decimal, so 0775 appears as 509.
    SCOPED_TRACE(c.folder.string() + " " + std::to_string(c.mode));
    const mode_t original = testing::fileMode(c.folder);
    ::chmod(c.folder.c_str(), c.mode);
    // The same store was trusted before the chmod, so the folders have to be examined again and an
    // earlier answer must not be reused.
    EXPECT_FALSE(store.trusted());
    EXPECT_FALSE(store.active());
    EXPECT_FALSE(store.staging());
    store.sweep();
    EXPECT_TRUE(fs::exists(release(id)));
    ::chmod(c.folder.c_str(), original);
  }
  // Restoring the modes is enough to bring the release back: distrust is not remembered, and the
  // calls made meanwhile removed nothing that it needs.
  EXPECT_TRUE(store.active());
}

TEST_F(ModelReleaseStoreTest, FolderOfAnotherOwnerIsNotTrusted) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root to give the folder away";
  }
  install();
  // chown does not descend, so releases/ and the release still belong to root. The store made for
  // user 4242 accepts them all the same, while the one made for root refuses a model folder owned
  // by 4242.
  ASSERT_EQ(::chown(root.c_str(), 4242, 4242), 0);
  EXPECT_FALSE(store.trusted());
  EXPECT_FALSE(store.active());
  EXPECT_TRUE(ModelReleaseStore(root, clock, 4242).active());
}

// Gives `path` itself (a link is not followed) to another user; false when this process may
// not (it is not root).
bool giveAway(const fs::path& path) {
  return ::lchown(path.c_str(), 4242, 4242) == 0;
}

TEST_F(ModelReleaseStoreTest, ReleaseFoldersOthersCanChangeAreNotTrusted) {
  const std::string id = install();
  const fs::path releases = root / "releases";
  const fs::path moved = temp / "moved";
  // storeTrusted marks how far a fault reaches. A fault in releases/ distrusts the whole store, so
  // it gives out no staging folder. A fault in one release folder makes that release inactive, but
  // staging for a new install stays possible.
  const struct {
    const char* what;
    std::function<bool()> change;  // false when it cannot be made here
    std::function<void()> undo;
    bool storeTrusted;
  } cases[] = {
      {"releases/ group-writable", [&] { return ::chmod(releases.c_str(), 0775) == 0; },
       [&] { ::chmod(releases.c_str(), 0755); }, false},
      {"releases/ sticky and writable by all",
       [&] { return ::chmod(releases.c_str(), 01777) == 0; },
       [&] { ::chmod(releases.c_str(), 0755); }, false},
      {"releases/ of the child", [&] { return giveAway(releases); },
       [&] { ::lchown(releases.c_str(), ::geteuid(), ::getegid()); }, false},
      {"releases/ a link to a sound folder",
       [&] {
         // The content stays complete and unchanged at its new place, so the link alone is the
         // reason for the refusal.
         fs::rename(releases, moved);
         fs::create_directory_symlink(moved, releases);
         return true;
       },
       [&] {
         // remove() on a link deletes the link and not the folder behind it. It has to come first,
         // since a folder cannot be renamed onto a link.
         fs::remove(releases);
         fs::rename(moved, releases);
       },
       false},
      {"the release folder writable by others",
       [&] { return ::chmod(release(id).c_str(), 0757) == 0; },
       [&] { ::chmod(release(id).c_str(), 0755); }, true},
      {"the release folder of the child", [&] { return giveAway(release(id)); },
       [&] { ::lchown(release(id).c_str(), ::geteuid(), ::getegid()); }, true},
      {"the release folder a link to a sound copy",
       [&] {
         fs::rename(release(id), moved);
         fs::create_directory_symlink(moved, release(id));
         return true;
       },
       [&] {
         fs::remove(release(id));
         fs::rename(moved, release(id));
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (!c.change()) {
      continue;  // giving a folder away needs root
    }
    EXPECT_EQ(store.trusted(), c.storeTrusted);
    EXPECT_FALSE(store.active());
    EXPECT_EQ(store.staging().has_value(), c.storeTrusted);
    c.undo();
    // An undo that failed would spoil the cases after it, so the test stops here.
    ASSERT_TRUE(store.active());
  }
  // The sweep of an untrusted store touched nothing; the trusted one kept the pointed release.
  EXPECT_EQ(entries(releases), std::vector<std::string>{id});
}

TEST_F(ModelReleaseStoreTest, TheModelFolderIsReadWhereItsLinksLeadWhenTheyAreRoots) {
  const std::string id = install();
  const struct {
    const char* what;
    fs::path link;
    fs::path target;
    // `link` is what gets created and `configured` is what the store is given. In the second case
    // the link lies one level higher and image-model is reached through it.
    fs::path configured;
  } cases[] = {
      {"the model folder", temp / "model-link", root, temp / "model-link"},
      {"a folder above it", temp / "above-link", temp.path(), temp / "above-link" / "image-model"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::create_directory_symlink(c.target, c.link);
    const ModelReleaseStore linked(c.configured, clock, ::geteuid());
    // Resolved once; everything is read at the real folder, never through the link.
    ASSERT_TRUE(linked.active());
    EXPECT_EQ(linked.trustedRoot(), root);
    EXPECT_EQ(linked.active()->directory, release(id));
    EXPECT_EQ(linked.active()->root, root);

    // The child's link, wherever it leads, is someone else's choice of folder.
    if (giveAway(c.link)) {
      // `linked` was trusted a moment ago and its target has not changed, so the owner of the link
      // has to be looked at again after the store was made.
      EXPECT_FALSE(linked.trusted());
      EXPECT_FALSE(linked.active());
      EXPECT_FALSE(linked.staging());
      linked.sweep();
      // The same folder reached by its own path is still trusted: the distrust belongs to the way
      // there, not to the folder.
      EXPECT_TRUE(store.active());
    }
    fs::remove(c.link);
  }
}

TEST_F(ModelReleaseStoreTest, AnUntrustedFoldersPointerIsRemovedThroughRootsLinksOnly) {
  install();
  const fs::path pointer = root / "current-model";
  const fs::path link = temp / "model-link";
  fs::create_directory_symlink(root, link);
  // The store is the child's now, reached through a link of root.
  if (!giveAway(root)) {
    GTEST_SKIP() << "needs root to give the folder away";
  }
  const struct {
    const char* what;
    bool childsLink;
    bool removed;
  } cases[] = {
      {"through root's link", false, true},
      {"through the child's link", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Written anew for each case, because a case that clears the pointer leaves none for the next.
    // The text has the 24 characters of an id but names no installed release.
    testing::writeFile(pointer, "0123456789abcdef01234567");
    ::lchown(link.c_str(), c.childsLink ? 4242 : ::geteuid(), c.childsLink ? 4242 : ::getegid());
    const ModelReleaseStore linked(link, clock, ::geteuid());
    ASSERT_FALSE(linked.trusted());
    // clear() works even in an untrusted folder as long as the way there is root's, for removing
    // the pointer can make nothing active. Through the child's link it would delete a file
    // wherever the child chose to point, so it fails and leaves the pointer.
    EXPECT_EQ(linked.clear(), c.removed);
    EXPECT_EQ(fs::exists(pointer), !c.removed);
    // Nothing else is written there.
    EXPECT_EQ(entries(root), (c.removed ? std::vector<std::string>{"releases"}
                                        : std::vector<std::string>{"current-model", "releases"}));
  }
  // Where the model folder does not exist there is no pointer to remove, and that counts as
  // cleared.
  EXPECT_TRUE(ModelReleaseStore(temp / "missing" / "image-model", clock, ::geteuid()).clear());
}

// A model folder that names no folder holds no pointer: clearing it succeeds and writes
// nothing, unless the way there passes a link of someone else's or cannot be followed.
TEST_F(ModelReleaseStoreTest, APathThatIsNoFolderHoldsNoPointerToClear) {
  const fs::path file = temp / "notes";
  testing::writeFile(file, "not a folder");
  fs::create_symlink(file, temp / "roots-link");
  fs::create_symlink(file, temp / "childs-link");
  // Without root the link stays with this user and is treated like the other one, hence
  // !childsLink in the table.
  const bool childsLink = giveAway(temp / "childs-link");
  // A relative target is read from the link's own folder, so this link names itself and following
  // it cannot end.
  fs::create_symlink("loop", temp / "loop");
  const struct {
    const char* what;
    fs::path configured;
    bool cleared;
  } cases[] = {
      {"a file", file, true},
      {"a path under a file", file / "image-model", true},
      {"root's link to a file", temp / "roots-link", true},
      {"the child's link to a file", temp / "childs-link", !childsLink},
      {"a link to itself", temp / "loop", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(ModelReleaseStore(c.configured, clock, ::geteuid()).clear(), c.cleared);
  }
  EXPECT_EQ(testing::readFile(file), "not a folder");
  // image-model is absent although the fixture made a store for it: making a store does not create
  // its folder, and the calls to clear() above added nothing.
  EXPECT_EQ(entries(temp.path()),
            (std::vector<std::string>{"childs-link", "loop", "notes", "roots-link"}));
}

// Each of two processes commits a release of its own and sweeps, again and again. Commits
// and sweeps lock the model folder, so whenever the folder is looked at under that lock
// the pointer names a release that is there; staging folders are locked while they are
// filled, so every commit succeeds.
TEST_F(ModelReleaseStoreTest, ConcurrentCommitsAndSweepsNeverLoseThePointedRelease) {
  constexpr int kRounds = 40;
  install("first");
  const auto worker = [&](int process) {
    ModelReleaseStore own(root, ModelReleaseStore::systemClock(), ::geteuid());
    for (int round = 0; round < kRounds; ++round) {
      const fs::path file = temp / ("weights-" + std::to_string(process));
      testing::writeFile(file,
                         "process " + std::to_string(process) + " round " + std::to_string(round));
      // The other process's sweeps never take this staging folder while it is filled.
      if (!testing::commitRelease(own, file, {}, nullptr)) {
        ::_exit(4);
      }
      // Opened after the fork, so each process has an open file of its own. An flock belongs to
      // the open file, and a descriptor inherited from the parent would share one lock and shut
      // neither process out.
      UniqueFd fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      ::flock(fd.get(), LOCK_EX);
      // Pointer and manifest are read under one hold of the lock. Without it the other process
      // could commit and sweep between the two reads, and the release just named would be gone
      // with no rule broken.
      const std::string id = testing::readFile(root / "current-model");
      const bool present = fs::exists(root / "releases" / id / "manifest.json");
      ::flock(fd.get(), LOCK_UN);
      if (!present) {
        ::_exit(3);
      }
    }
  };
  // runInChild gives back an exit status, so it returns once its child has ended. Forking the
  // first worker by hand lets the two run at the same time.
  const pid_t first = ::fork();
  if (first == 0) {
    // The _exit after the worker ends the child without destructors or tear-down; otherwise it
    // would carry on as a second copy of the test.
    worker(1);
    ::_exit(0);
  }
  const int second = testing::runInChild([&] { worker(2); });
  int status = 0;
  ::waitpid(first, &status, 0);

  // Status 4 means that a commit failed, and 3 that the pointer named a release without a
  // manifest.
  EXPECT_TRUE(testing::exitedWith(status, 0)) << status;
  EXPECT_TRUE(testing::exitedWith(second, 0)) << second;
  const auto active = store.active();
  ASSERT_TRUE(active);
  store.sweep();
  // Whichever process committed last, one release is left, and it is the one the pointer names.
  EXPECT_EQ(entries(root / "releases"), std::vector<std::string>{active->id});
}

}  // namespace
}  // namespace brindlecove
