#include "core/pictures/PathList.h"

#include <gtest/gtest.h>

namespace brindlecove {
namespace {

// Names kept under their folder sort as their whole paths would: the folder's own form counts
// wherever a path is UTF-8 and the folder is not already composed.
TEST(PathListTest, NamesUnderAFolderSortAsTheirWholePaths) {
  struct Case {
    const char* name;
    std::string folder;
    std::vector<std::string> names;
    std::vector<std::string> sorted;
  } cases[] = {
      {"folder ending in a slash", "/r/", {"b", "B", "a"}, {"/r/B", "/r/a", "/r/b"}},
      // In a folder that is UTF-8, f would come first.
      {"folder not UTF-8", "/\xFF", {"f", "e\xCC\x81"}, {"/\xFF/e\xCC\x81", "/\xFF/f"}},
      // The UTF-8 path sorts by "/\xC3\xA9/a", the other by its bytes "/e\xCC\x81/\xFF".
      {"decomposed folder, a name not UTF-8",
       "/e\xCC\x81",
       {"a", "\xFF"},
       {"/e\xCC\x81/\xFF", "/e\xCC\x81/a"}},
      {"two spellings of one name by their bytes",
       "/r",
       {"\xC3\xA9", "f", "e\xCC\x81"},
       {"/r/f", "/r/e\xCC\x81", "/r/\xC3\xA9"}},
  };
  for (const Case& c : cases) {
    PathList list(c.folder);
    for (const std::string& name : c.names) {
      list.add(name);
    }
    list.sortInWalkOrder();
    EXPECT_EQ(list.paths(), c.sorted) << c.name;
  }
}

}  // namespace
}  // namespace brindlecove
