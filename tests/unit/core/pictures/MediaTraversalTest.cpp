/*
 * Checks MediaTraversal against folder trees held in memory. A Tree supplies two callbacks, one
 * that lists a folder and one that resolves a subfolder, and MediaTraversal::next walks them from
 * a checkpoint until the ceiling on files is reached or the walk ends. A checkpoint is written as
 * {sweep, index, digest}: the index counts the files already handed out, and the digest belongs to
 * the last of them. Feeding one window's checkpoint into the next call continues the sweep;
 * reaching the end gives the next sweep number with index 0 and no digest.
 */
#include "core/pictures/MediaTraversal.h"

#include <gtest/gtest.h>

#include <map>

#include "core/base/Sha256.h"

namespace brindlecove {
namespace {

// A folder tree given as listings; a subfolder resolves to itself unless redirected, and
// to nothing when it leads outside.
struct Tree {
  std::map<std::string, DirectoryListing> listings;
  std::map<std::string, std::optional<std::string>> redirects;

  // Takes bare names and stores them as full paths under `folder`. The given order is kept, so a
  // test that passes names unsorted also checks the sorting of the walk.
  void add(const std::string& folder,
           std::vector<std::string> files,
           std::vector<std::string> folders = {}) {
    for (auto& f : files)
      f = folder + "/" + f;
    for (auto& f : folders)
      f = folder + "/" + f;
    listings[folder] = {true, std::move(files), std::move(folders)};
  }

  TraversalWindow next(const TraversalCheckpoint& from, int64_t ceiling, int64_t maxDepth = 8) {
    return MediaTraversal::next(
        "/r", from, ceiling, maxDepth,
        [this](const std::string& path) {
          auto found = listings.find(path);
          // A folder that its parent names but that was not added counts as unreadable; this is
          // how a test makes a locked folder.
          return found == listings.end() ? DirectoryListing::refused : found->second;
        },
        [this](const std::string& path) -> std::optional<std::string> {
          auto found = redirects.find(path);
          // A redirect to nullopt is passed on as it is, which keeps a subfolder that leads
          // nowhere apart from one without a redirect.
          return found == redirects.end() ? std::optional(path) : found->second;
        });
  }

  // Every window from the start until the end of the sweep, joined.
  std::vector<std::string> sweep(int64_t ceiling, int* calls = nullptr) {
    std::vector<std::string> all;
    TraversalCheckpoint at = TraversalCheckpoint::start;
    // The bound ends the loop should the walk make no progress; `calls` then stays unset and the
    // caller's count does not match.
    for (int call = 1; call < 1000; ++call) {
      const TraversalWindow window = next(at, ceiling);
      all.insert(all.end(), window.entries.begin(), window.entries.end());
      at = window.after(static_cast<int64_t>(window.entries.size()));
      if (window.reachedEnd) {
        EXPECT_EQ(at, (TraversalCheckpoint{1, 0, std::nullopt}));
        if (calls)
          *calls = call;
        break;
      }
    }
    return all;
  }
};

// /r holds b, a and the folders y, x; x holds one file and a folder z.
Tree sampleTree() {
  Tree tree;
  tree.add("/r", {"b.jpg", "a.jpg"}, {"y", "x"});
  tree.add("/r/x", {"x1.jpg"}, {"z"});
  tree.add("/r/y", {"y2.jpg", "y1.jpg"});
  tree.add("/r/x/z", {"z1.jpg"});
  return tree;
}

// Level by level: z1.jpg comes last because z lies one level deeper than y, although its parent x
// sorts before y.
const std::vector<std::string> kSampleOrder = {"/r/a.jpg",    "/r/b.jpg",    "/r/x/x1.jpg",
                                               "/r/y/y1.jpg", "/r/y/y2.jpg", "/r/x/z/z1.jpg"};

TEST(MediaTraversalTest, EmptyFolderEndsTheSweepAtOnce) {
  Tree tree;
  tree.add("/r", {});
  // Index 5 and its digest match nothing in an empty tree, yet this is the end of sweep 3 and not
  // a drift.
  const TraversalWindow window = tree.next({3, 5, "0123456789abcdef"}, 10);
  EXPECT_TRUE(window.entries.empty());
  EXPECT_TRUE(window.reachedEnd);
  EXPECT_EQ(window.next, (TraversalCheckpoint{4, 0, std::nullopt}));
  EXPECT_EQ(window.start, 0);
  EXPECT_EQ(window.sweep, 3);
  EXPECT_FALSE(window.drifted);
}

TEST(MediaTraversalTest, BreadthFirstSortedFilesBeforeSubfolders) {
  Tree tree = sampleTree();
  EXPECT_EQ(tree.next(TraversalCheckpoint::start, 100).entries, kSampleOrder);
}

TEST(MediaTraversalTest, WindowsOfEveryCeilingJoinIntoOneWalk) {
  struct Case {
    int64_t ceiling;
    // A ceiling that divides the six files needs one more, empty call: ceiling 3 gives 3, 3 and 0
    // files in three calls, while ceiling 4 gives 4 and 2 and is done in two, since a window left
    // partly empty has seen the end.
    int calls;  // the last one reaches the end
  } cases[] = {{1, 7}, {2, 4}, {3, 3}, {4, 2}, {5, 2}, {6, 2}, {7, 1}};
  for (const Case& c : cases) {
    Tree tree = sampleTree();
    int calls = 0;
    EXPECT_EQ(tree.sweep(c.ceiling, &calls), kSampleOrder) << c.ceiling;
    EXPECT_EQ(calls, c.calls) << c.ceiling;
  }
}

TEST(MediaTraversalTest, WindowFullInTheMiddleOfAFolder) {
  Tree tree = sampleTree();
  // Index 2 skips a.jpg and b.jpg. Two files later the index is 4 and the window stops between
  // y1.jpg and y2.jpg, so the digest is that of y1.jpg.
  const TraversalWindow window = tree.next({0, 2, std::nullopt}, 2);
  EXPECT_EQ(window.entries, (std::vector<std::string>{"/r/x/x1.jpg", "/r/y/y1.jpg"}));
  EXPECT_FALSE(window.reachedEnd);
  EXPECT_EQ(window.start, 2);
  EXPECT_EQ(window.next, (TraversalCheckpoint{0, 4, MediaTraversal::digest("/r/y/y1.jpg")}));
}

TEST(MediaTraversalTest, ExactFillIsFullAndTheNextCallReachesTheEnd) {
  Tree tree = sampleTree();
  // The last three files fill the window exactly, and a full window does not report the end. The
  // second call resumes at index 6, finds no file and reports it, with start back at 0.
  const TraversalWindow full = tree.next({0, 3, std::nullopt}, 3);
  EXPECT_EQ(full.entries.size(), 3u);
  EXPECT_FALSE(full.reachedEnd);
  const TraversalWindow end = tree.next(full.next, 3);
  EXPECT_TRUE(end.entries.empty());
  EXPECT_TRUE(end.reachedEnd);
  EXPECT_FALSE(end.drifted);
  EXPECT_EQ(end.start, 0);
}

TEST(MediaTraversalTest, IndexBeyondTheLastFileReachesTheEnd) {
  Tree tree = sampleTree();
  // With six files there is nothing before index 40 to compare the digest with, so a tree that has
  // shrunk shows as a finished sweep, not as drift.
  const TraversalWindow window = tree.next({2, 40, "0123456789abcdef"}, 5);
  EXPECT_TRUE(window.entries.empty());
  EXPECT_TRUE(window.reachedEnd);
  EXPECT_FALSE(window.drifted);
  EXPECT_EQ(window.next, (TraversalCheckpoint{3, 0, std::nullopt}));
}

TEST(MediaTraversalTest, NegativeIndexResumesFromTheStart) {
  Tree tree = sampleTree();
  const TraversalWindow window = tree.next({0, -7, std::nullopt}, 2);
  EXPECT_EQ(window.start, 0);
  EXPECT_EQ(window.entries, (std::vector<std::string>{"/r/a.jpg", "/r/b.jpg"}));
}

TEST(MediaTraversalTest, DriftComparesTheFileNowAtTheCheckpoint) {
  struct Case {
    const char* name;
    std::optional<std::string> digest;
    bool drifted;
  } cases[] = {
      {"same file", MediaTraversal::digest("/r/b.jpg"), false},
      {"another file", MediaTraversal::digest("/r/gone.jpg"), true},
      {"no digest", std::nullopt, false},
  };
  for (const Case& c : cases) {
    Tree tree = sampleTree();
    // Index 2 makes b.jpg, the second file, the one compared: its own digest matches, that of
    // gone.jpg does not, and without a digest there is nothing to compare.
    const TraversalWindow window = tree.next({0, 2, c.digest}, 2);
    EXPECT_EQ(window.drifted, c.drifted) << c.name;
    // The walk resumes from the stored number either way.
    EXPECT_EQ(window.entries.front(), "/r/x/x1.jpg") << c.name;
  }
}

TEST(MediaTraversalTest, DepthLimitHandsOutFilesAndCountsDeeperFoldersOnce) {
  Tree tree;
  std::string folder = "/r";
  // Builds a chain of d folders down to level 9, one past the limit. Level 9 has a listing too, so
  // it is the limit and not a missing listing that ends the walk.
  for (int depth = 0; depth <= 9; ++depth) {
    tree.add(folder, {"f" + std::to_string(depth) + ".jpg"}, {"d", "e"});
    tree.add(folder + "/e", {"e" + std::to_string(depth) + ".jpg"});
    folder += "/d";
  }
  const TraversalWindow window = tree.next(TraversalCheckpoint::start, 1000, 8);
  // Levels 0 to 8: one f file each, and every e folder of levels 1 to 8.
  EXPECT_EQ(window.entries.size(), 9u + 8u);
  // On level 8 the folder d sorts before its sibling e, so e7.jpg follows f8.jpg.
  EXPECT_EQ(window.entries.back(), "/r/d/d/d/d/d/d/d/e/e7.jpg");
  // The level-8 folder holds subfolders; the e folders at level 8 hold none.
  EXPECT_EQ(window.unreadable, 1);
  EXPECT_TRUE(window.reachedEnd);
}

TEST(MediaTraversalTest, UnreadableOutsideAndLinkedBackFolders) {
  Tree tree;
  // back and twin lead to folders that are walked anyway and add to neither counter; out and gone
  // resolve to nothing and make up the 2 in `outside`; locked resolves but has no listing.
  tree.add("/r", {"a.jpg"}, {"back", "gone", "out", "locked", "twin", "real"});
  tree.add("/r/real", {"r.jpg"});
  tree.redirects["/r/back"] = "/r";          // a link to the folder itself
  tree.redirects["/r/twin"] = "/r/real";     // a second way into one folder
  tree.redirects["/r/out"] = std::nullopt;   // leads outside
  tree.redirects["/r/gone"] = std::nullopt;  // no longer resolves
  const TraversalWindow window = tree.next(TraversalCheckpoint::start, 100);
  EXPECT_EQ(window.entries, (std::vector<std::string>{"/r/a.jpg", "/r/real/r.jpg"}));
  EXPECT_EQ(window.unreadable, 1);  // locked
  EXPECT_EQ(window.outside, 2);
  EXPECT_TRUE(window.reachedEnd);
}

TEST(MediaTraversalTest, LinkLoopsEndTheWalk) {
  Tree tree;
  tree.add("/r", {"a.jpg"}, {"a"});
  tree.add("/r/a", {"b.jpg"}, {"loop"});
  // /r/a has been visited by the time its loop resolves to it, so it is skipped. Otherwise b.jpg
  // would be handed out again on the levels below.
  tree.redirects["/r/a/loop"] = "/r/a";
  const TraversalWindow window = tree.next(TraversalCheckpoint::start, 100);
  EXPECT_EQ(window.entries, (std::vector<std::string>{"/r/a.jpg", "/r/a/b.jpg"}));
  EXPECT_TRUE(window.reachedEnd);
}

TEST(MediaTraversalTest, SubfoldersAreWalkedUnderTheirResolvedPath) {
  Tree tree;
  tree.add("/r", {}, {"link"});
  tree.add("/r/target", {"t.jpg"});
  // The listing exists under /r/target alone, so looking up /r/link unresolved would give no file.
  tree.redirects["/r/link"] = "/r/target";
  EXPECT_EQ(tree.next(TraversalCheckpoint::start, 10).entries,
            (std::vector<std::string>{"/r/target/t.jpg"}));
}

TEST(MediaTraversalTest, SortsByCanonicalCodePoints) {
  struct Case {
    const char* name;
    std::vector<std::string> given;
    // Some literals below are split after \xA9 because a hex escape swallows the hex digits that
    // follow it, and the a of a.jpg is one.
    std::vector<std::string> sorted;
  } cases[] = {
      {"capital first", {"a.jpg", "B.jpg"}, {"B.jpg", "a.jpg"}},
      // A decomposed é sorts as the composed U+00E9, after every ASCII letter.
      {"canonical form",
       {"e\xCC\x81.jpg", "f.jpg",
        "\xC3\xA9"
        "a.jpg"},
       {"f.jpg", "e\xCC\x81.jpg",
        "\xC3\xA9"
        "a.jpg"}},
      {"not UTF-8 by bytes",
       {"\xFF.jpg", "z.jpg", "\xC3\xA9.jpg"},
       {"z.jpg", "\xC3\xA9.jpg", "\xFF.jpg"}},
  };
  for (Case& c : cases) {
    // Sorts in place and leaves the bytes of the names alone: the decomposed name comes out
    // decomposed. It stands before the name with the extra a because both start with U+00E9 and a
    // dot (0x2E) is below an a (0x61).
    MediaTraversal::sortInWalkOrder(c.given);
    EXPECT_EQ(c.given, c.sorted) << c.name;
  }
}

TEST(MediaTraversalTest, AfterConsumedEntries) {
  Tree tree = sampleTree();
  // The window holds b.jpg, x1.jpg and y1.jpg. after(2) therefore gives index 1 + 2 = 3 with the
  // digest of x1.jpg, and counts below 0 or above 3 are clamped.
  const TraversalWindow window = tree.next({1, 1, std::nullopt}, 3);
  ASSERT_EQ(window.entries.size(), 3u);
  EXPECT_EQ(window.after(0), (TraversalCheckpoint{1, 1, std::nullopt}));
  EXPECT_EQ(window.after(-3), (TraversalCheckpoint{1, 1, std::nullopt}));
  EXPECT_EQ(window.after(2), (TraversalCheckpoint{1, 3, MediaTraversal::digest("/r/x/x1.jpg")}));
  EXPECT_EQ(window.after(3), window.next);
  EXPECT_EQ(window.after(9), window.next);
}

TEST(MediaTraversalTest, DigestIsTheStartOfTheSha256) {
  // Sixteen hex digits are the first 8 bytes of the hash. Checkpoints carry this text, so another
  // length or hash would make earlier ones look drifted.
  EXPECT_EQ(MediaTraversal::digest("/r/a.jpg"), Sha256::hexOf("/r/a.jpg").substr(0, 16));
  EXPECT_EQ(MediaTraversal::digest(""), "e3b0c44298fc1c14");
}

}  // namespace
}  // namespace brindlecove
