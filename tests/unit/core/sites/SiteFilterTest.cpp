#include "core/sites/SiteFilter.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/TempDir.h"

namespace brindlecove {
namespace {

using testing::readFile;
using testing::TempDir;
using testing::writeFile;
using Names = std::vector<std::string>;

const std::string kBegin(SiteFilter::beginMarker);
const std::string kEnd(SiteFilter::endMarker);
const std::string kGoogle = "216.239.38.120";
const std::string kBing = "204.79.197.220";

// A block as another run left it; its content does not matter to stripping.
std::string oldBlock(const std::string& name) {
  return kBegin + "\n# 1 site(s) this family chose to block.\n127.0.0.1\t" + name + "\n" + kEnd +
         "\n";
}

struct stat statOf(const std::filesystem::path& path) {
  struct stat info {};
  ::stat(path.c_str(), &info);
  return info;
}

TEST(SiteFilterTest, MarkersUseTheEmDash) {
  EXPECT_EQ(kBegin, "# >>> Brindlecove \u2014 managed block. Do not edit by hand. >>>");
  EXPECT_EQ(kEnd, "# <<< Brindlecove \u2014 managed block. <<<");
}

TEST(SiteFilterTest, NormaliseKeepsUsableNamesOnceAndSorted) {
  // 200 two-byte letters and ".example": 208 characters but 408 bytes.
  std::string accented200 = ".example";
  for (int i = 0; i < 200; ++i) {
    accented200.insert(0, "\u00E9");
  }
  struct Case {
    const char* name;
    Names input;
    Names expected;
  } cases[] = {
      {"trimmed, lower-cased, once",
       {" Example.COM ", "example.com", "EXAMPLE.com", "\t\nexample.com\r\n"},
       {"example.com"}},
      {"sorted", {"b.example", "a.example", "A.example"}, {"a.example", "b.example"}},
      {"no point", {"localhost"}, {}},
      {"no letter", {"10.0.0.1", "192.168.1.1", "1-2.3"}, {}},
      {"inner space or tab", {"a example.com", "a\texample.com"}, {}},
      {"inner line break", {"a\nexample.com", "a\u2028example.com"}, {}},
      {"inner no-break space", {"a\u00A0example.com"}, {}},
      {"NUL", {std::string("a\0example.com", 13), std::string("example.com\0", 12)}, {}},
      {"U+0001", {"a\001example.com", "\001example.com"}, {}},
      {"DEL", {"a\177example.com", "example.com\177"}, {}},
      {"other C0 controls", {"a\033example.com", "a\037example.com", "a\bexample.com"}, {}},
      {"slash", {"example.com/path", "http://example.com"}, {}},
      {"empty", {"", "   "}, {}},
      {"253 characters", {std::string(249, 'a') + ".com"}, {std::string(249, 'a') + ".com"}},
      {"254 characters", {std::string(250, 'a') + ".com"}, {}},
      {"counted in characters", {accented200}, {accented200}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SiteFilter::normalise(c.input), c.expected) << c.name;
  }
}

TEST(SiteFilterTest, StripBlock) {
  struct Case {
    const char* name;
    std::string input;
    std::string expected;
  } cases[] = {
      {"no block: byte for byte", "a\r\nb\r\n\n\n", "a\r\nb\r\n\n\n"},
      {"lone end marker without any block stays", "a\n" + kEnd + "\n", "a\n" + kEnd + "\n"},
      {"block at the end", "a\nb\n" + oldBlock("x.example"), "a\nb\n"},
      {"only a block", oldBlock("x.example"), ""},
      {"two blocks, text between and after",
       "a\n" + oldBlock("x.example") + "between\n" + oldBlock("y.example") + "after\n",
       "a\nbetween\nafter\n"},
      // Even the final empty line is inside the open block (apply adds the line feed back).
      {"no end marker: the rest goes", "a\n" + kBegin + "\n127.0.0.1\tx.example\nlost\n", "a"},
      {"a lone end marker goes when a block is there",
       "a\n" + kEnd + "\nb\n" + oldBlock("x.example"), "a\nb\n"},
      {"three empty lines before the block", "a\n\n\n\n" + oldBlock("x.example"), "a\n"},
      {"markers match whole lines only", "a\n" + kBegin + " \n" + oldBlock("x.example"),
       "a\n" + kBegin + " \n"},
      {"no final line feed", "a\n" + kBegin + "\nx\n" + kEnd, "a"},
      // Every line break character ends a line (CR LF is one); a kept line keeps its own
      // break, so no text of the administrator's moves onto a line of its own.
      {"CR LF", "a\r\nb\r\n" + oldBlock("x.example"), "a\r\nb\r\n"},
      {"CR", "a\rb\r" + oldBlock("x.example"), "a\rb\r"},
      {"vertical tab", "a\vb\n" + oldBlock("x.example"), "a\vb\n"},
      {"form feed", "a\fb\n" + oldBlock("x.example"), "a\fb\n"},
      {"next line", "a\302\205b\n" + oldBlock("x.example"), "a\302\205b\n"},
      {"line separator", "# a\u2028b\n" + oldBlock("x.example"), "# a\u2028b\n"},
      {"paragraph separator", "a\u2029b\n" + oldBlock("x.example"), "a\u2029b\n"},
      {"three empty CR LF lines before the block", "a\r\n\r\n\r\n" + oldBlock("x.example"),
       "a\r\n"},
      {"a marker ended by CR", "a\n" + kBegin + "\r127.0.0.1\tx.example\r" + kEnd + "\rb\n",
       "a\nb\n"},
      {"a marker ended by a line separator", "a\n" + kBegin + "\u2028x\u2028" + kEnd + "\u2028b\n",
       "a\nb\n"},
      {"other separators are text", "a\u200Bb\034\n" + oldBlock("x.example"), "a\u200Bb\034\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SiteFilter::stripBlock(c.input), c.expected) << c.name;
  }
}

TEST(SiteFilterTest, CoverageNote) {
  const std::string none = "No sites are blocked on this Mac.";
  EXPECT_EQ(SiteFilter::coverageNote(0), none);
  EXPECT_EQ(SiteFilter::coverageNote(-3), none);
  const std::string one = SiteFilter::coverageNote(1);
  EXPECT_TRUE(
      one.starts_with("1 site(s) are blocked on this Mac by name.\n\nThis does not cover "
                      "a browser that resolves names through its own encrypted resolver "
                      "\u2014 Chrome and Firefox can,"))
      << one;
  EXPECT_TRUE(one.ends_with("or a page inside a site that is allowed. It only affects this Mac."));
  EXPECT_TRUE(SiteFilter::coverageNote(12).starts_with("12 site(s) are blocked"));
}

class SiteFilterFileTest : public ::testing::Test {
 protected:
  std::filesystem::path hosts() const { return dir / "hosts"; }

  TempDir dir;
  const std::string admin = "127.0.0.1\tlocalhost\n::1\tlocalhost\n";
};

// Golden files: the hosts file before, the names and pins given, and the exact bytes after.
// Every case gives the same names and pins, so the new block is always this one: the names
// normalised (one refused, one repeated), the pins sorted by host.
const std::string kNewBlock = kBegin +
                              "\n"
                              "# 2 site(s) this family chose to block.\n"
                              "# Removed completely by `install.sh --uninstall`.\n"
                              "127.0.0.1\ta.example\n"
                              "::1\ta.example\n"
                              "127.0.0.1\tb.example\n"
                              "::1\tb.example\n"
                              "# SafeSearch / restricted mode, pinned to each provider's "
                              "restricted host.\n"
                              "204.79.197.220\tbing.com\n"
                              "216.239.38.120\twww.google.com\n" +
                              kEnd + "\n";

TEST_F(SiteFilterFileTest, GoldenFiles) {
  // The administrator's lines as they may come: tabs, trailing blanks, comments in UTF-8,
  // lines that only look like block lines.
  const std::string own =
      "127.0.0.1\tlocalhost \n"
      "# caf\u00E9 \u2014 printer\t\n"
      "\t192.168.1.20  nas.lan nas\n"
      "127.0.0.1\tlooks.like.a.block.line\n";
  // Holds the begin marker's text, but is no marker: markers are whole lines.
  const std::string notAMarker = kBegin + " (trailing text)\n";
  const Names names = {"b.example", "A.example", "b.example", "localhost"};
  const PinnedHosts pins = {{"www.google.com", {kGoogle}}, {"bing.com", {kBing}}};
  struct Case {
    const char* name;
    std::string before;
    std::string after;
  } cases[] = {
      {"no block: the administrator's lines byte for byte", own, own + kNewBlock},
      {"an empty file", "", kNewBlock},
      {"a block from an earlier run", own + oldBlock("x.example"), own + kNewBlock},
      {"a marker's text inside a line is the administrator's",
       own + notAMarker + oldBlock("x.example"), own + notAMarker + kNewBlock},
      {"two blocks, text between and after",
       own + oldBlock("x.example") + "between\n" + oldBlock("y.example") + "after\n",
       own + "between\nafter\n" + kNewBlock},
      {"a missing end marker: the rest of the file goes",
       own + kBegin + "\n127.0.0.1\tx.example\nlost\n\n", own + kNewBlock},
      {"a lone end marker goes with a block", own + kEnd + "\n" + oldBlock("x.example"),
       own + kNewBlock},
      // The next apply would take it away: it goes at once.
      {"a lone end marker without any block goes with the new block", own + kEnd + "\n",
       own + kNewBlock},
      {"CR LF without a block: byte for byte", "127.0.0.1 localhost\r\n::1 localhost\r\n",
       "127.0.0.1 localhost\r\n::1 localhost\r\n" + kNewBlock},
      {"CR LF with a block: the lines keep their breaks",
       "127.0.0.1 localhost\r\n::1 localhost\r\n" + oldBlock("x.example"),
       "127.0.0.1 localhost\r\n::1 localhost\r\n" + kNewBlock},
      {"trailing empty lines without a block go at once", own + "\n\n\n", own + kNewBlock},
      {"trailing empty lines before a block shrink to one line feed",
       own + "\n\n\n" + oldBlock("x.example"), own + kNewBlock},
      {"trailing empty lines after a block go", own + oldBlock("x.example") + "\n\n\n",
       own + kNewBlock},
      {"no final line feed", "127.0.0.1 localhost", "127.0.0.1 localhost\n" + kNewBlock},
      {"no final line feed after a block", own + oldBlock("x.example") + "after",
       own + "after\n" + kNewBlock},
      {"a block without a final line feed", own + kBegin + "\nx\n" + kEnd, own + kNewBlock},
  };
  for (const auto& c : cases) {
    writeFile(hosts(), c.before);
    SiteFilter filter(hosts());
    ASSERT_TRUE(filter.apply(names, pins)) << c.name;
    EXPECT_EQ(readFile(hosts()), c.after) << c.name;
    EXPECT_EQ(filter.applied(), (Names{"a.example", "b.example"})) << c.name;
  }
}

// A name from the plan must never become a second line or a second field of a hosts line:
// it would block or redirect a name the family never chose.
TEST_F(SiteFilterFileTest, NamesAndPinsCannotSmuggleLines) {
  writeFile(hosts(), admin);
  SiteFilter filter(hosts());
  ASSERT_TRUE(
      filter.apply({"evil.example\n6.6.6.6 bank.example", "evil.example\r\n::1\tbank.example",
                    "evil.example\u2028bank.example", "evil.example\u0085bank.example",
                    "evil.example bank.example", "evil.example\tbank.example",
                    "evil.example\u00A0bank.example", std::string("evil.example\0bank.example", 25),
                    "evil.example\177bank.example", "\tb.example\r\n", "A.example"},
                   {{"www.google.com\n6.6.6.6 bank.example", {kGoogle}},
                    {"www.google.com", {kGoogle + "\n6.6.6.6 bank.example"}},
                    {"www.google.com\tbank.example", {kGoogle}}}));
  EXPECT_EQ(readFile(hosts()), admin + kBegin +
                                   "\n"
                                   "# 2 site(s) this family chose to block.\n"
                                   "# Removed completely by `install.sh --uninstall`.\n"
                                   "127.0.0.1\ta.example\n"
                                   "::1\ta.example\n"
                                   "127.0.0.1\tb.example\n"
                                   "::1\tb.example\n" +
                                   kEnd + "\n");
  EXPECT_EQ(filter.applied(), (Names{"a.example", "b.example"}));
}

// A second apply of the same names writes the same file, and clearing gives back the
// administrator's text with each line's own break.
TEST_F(SiteFilterFileTest, ApplyIsIdempotentAndClearKeepsTheLines) {
  struct Case {
    const char* name;
    std::string before;
    std::string cleared;
  } cases[] = {
      {"CR LF, no block", "a\r\nb\r\n", "a\r\nb\r\n"},
      {"CR LF before a block", "a\r\nb\r\n" + oldBlock("x.example"), "a\r\nb\r\n"},
      {"trailing empty lines", "a\n\n\n", "a\n"},
      {"a lone end marker", "a\n" + kEnd + "\n", "a\n"},
      {"CR without a final line feed", "a\rb\r", "a\rb\r\n"},
      // Read line by line, the text after the separator is still part of the comment.
      {"a line separator inside a comment", "# old\u202810.0.0.1 bank.example\n",
       "# old\u202810.0.0.1 bank.example\n"},
      {"a line separator before a block", "a\u2028" + oldBlock("x.example"), "a\u2028"},
  };
  for (const auto& c : cases) {
    writeFile(hosts(), c.before);
    SiteFilter filter(hosts());
    ASSERT_TRUE(filter.apply({"a.example"}, {})) << c.name;
    const std::string once = readFile(hosts());
    ASSERT_TRUE(filter.apply({"a.example"}, {})) << c.name;
    EXPECT_EQ(readFile(hosts()), once) << c.name;
    ASSERT_TRUE(filter.clear().has_value()) << c.name;
    EXPECT_EQ(readFile(hosts()), c.cleared) << c.name;
  }
}

// apply reads the file a piece of 64 KiB at a time: a line break cut by the end of a piece,
// a line longer than a piece, text that is not UTF-8 far into the file, and a NUL last, all
// come out as they do when the whole text is read at once.
TEST_F(SiteFilterFileTest, ALargeFileReadInPiecesIsReadAsAWhole) {
  constexpr std::size_t kPiece = 64 * 1024;
  const std::string block = kBegin +
                            "\n# 1 site(s) this family chose to block.\n"
                            "# Removed completely by `install.sh --uninstall`.\n"
                            "127.0.0.1\ta.example\n::1\ta.example\n" +
                            kEnd + "\n";
  struct Case {
    std::string name;
    std::string before;
  };
  std::vector<Case> cases;
  // An end marker whose line break starts a few bytes before the end of the first piece:
  // read as two lines, a CR LF would leave an empty line after the block.
  const std::string oldStart = "a\n" + kBegin + "\n127.0.0.1\tx.example\n" + kEnd;
  for (const std::string lineBreak : {"\r\n", "\r", "\xC2\x85", "\xE2\x80\xA8"}) {
    for (std::size_t at = kPiece - 3; at <= kPiece; ++at) {
      cases.push_back(
          {"a break of " + std::to_string(lineBreak.size()) + " byte(s) at " + std::to_string(at),
           std::string(at - oldStart.size(), '#') + oldStart + lineBreak + "b"});
    }
  }
  cases.push_back({"a line of three pieces",
                   "a\n" + std::string(3 * kPiece, '#') + "\r\n" + oldBlock("x.example") + "\n\n"});
  cases.push_back({"a NUL ending the text", std::string("a\0", 2)});
  for (const auto& c : cases) {
    writeFile(hosts(), c.before);
    ASSERT_TRUE(SiteFilter(hosts()).apply({"a.example"}, {})) << c.name;
    std::string kept = SiteFilter::stripBlock(c.before);
    if (!kept.ends_with('\n')) {
      kept += '\n';
    }
    EXPECT_TRUE(readFile(hosts()) == kept + block) << c.name;
  }

  const std::string notUtf8 =
      std::string(2 * kPiece, '#') + "\n" + oldBlock("x.example") + "caf\xE9\nb\n";
  writeFile(hosts(), notUtf8);
  EXPECT_FALSE(SiteFilter(hosts()).apply({"a.example"}, {}));
  EXPECT_EQ(readFile(hosts()), notUtf8);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()),
                          std::filesystem::directory_iterator()),
            1);
}

TEST_F(SiteFilterFileTest, ApplyWithNothingLeavesTheAdministratorsText) {
  writeFile(hosts(), "a\r\nb\n\n\n");
  SiteFilter filter(hosts());
  ASSERT_TRUE(filter.apply({"localhost", "10.0.0.1"}, {{"www.google.com", {}}}));
  EXPECT_EQ(readFile(hosts()), "a\r\nb\n\n\n");
}

TEST_F(SiteFilterFileTest, PinsAreCheckedBeforeTheyAreWritten) {
  writeFile(hosts(), admin);
  SiteFilter filter(hosts());
  ASSERT_TRUE(filter.apply({"www.google.com"},
                           {
                               {"www.google.com", {kGoogle}},          // blocking wins
                               {"google.com", {kGoogle, "10.0.0.1"}},  // one refused address
                               {"example.com", {kGoogle}},             // not a provider name
                               {"WWW.Bing.com", {kBing}},              // lower-cased first
                               {"duckduckgo.com", {"52.1.2.3", "52.1.2.4"}},
                           }));
  const std::string written = readFile(hosts());
  const std::string block = written.substr(admin.size());
  EXPECT_EQ(block, kBegin +
                       "\n"
                       "# 1 site(s) this family chose to block.\n"
                       "# Removed completely by `install.sh --uninstall`.\n"
                       "127.0.0.1\twww.google.com\n"
                       "::1\twww.google.com\n"
                       "# SafeSearch / restricted mode, pinned to each provider's restricted "
                       "host.\n"
                       "52.1.2.3\tduckduckgo.com\n"
                       "52.1.2.4\tduckduckgo.com\n"
                       "204.79.197.220\twww.bing.com\n" +
                       kEnd + "\n");
}

TEST_F(SiteFilterFileTest, PinsOnlyCountNoSites) {
  writeFile(hosts(), admin);
  SiteFilter filter(hosts());
  ASSERT_TRUE(filter.apply({}, {{"youtube.com", {"216.239.38.119"}}}));
  const std::string written = readFile(hosts());
  EXPECT_NE(written.find("\n# 0 site(s) this family chose to block.\n"), std::string::npos);
  EXPECT_NE(written.find("\n216.239.38.119\tyoutube.com\n"), std::string::npos);
  EXPECT_TRUE(filter.applied().empty());
}

TEST_F(SiteFilterFileTest, ApplyThenClearGivesTheFileBack) {
  writeFile(hosts(), admin);
  SiteFilter filter(hosts());
  ASSERT_TRUE(filter.apply({"a.example"}, {{"www.google.com", {kGoogle}}}));
  ASSERT_TRUE(filter.clear());
  EXPECT_EQ(readFile(hosts()), admin);
  EXPECT_TRUE(filter.applied().empty());
  // An unarmed plan's empty apply removes the block the same way.
  ASSERT_TRUE(filter.apply({"a.example"}, {}));
  ASSERT_TRUE(filter.apply({}, {}));
  EXPECT_EQ(readFile(hosts()), admin);
}

TEST_F(SiteFilterFileTest, ReplacingKeepsModeAndOwner) {
  writeFile(hosts(), admin);
  ASSERT_EQ(::chown(hosts().c_str(), 1234, 5678), 0);
  ASSERT_EQ(::chmod(hosts().c_str(), 0640), 0);
  SiteFilter filter(hosts());
  const ino_t before = statOf(hosts()).st_ino;
  ASSERT_TRUE(filter.apply({"a.example"}, {}));
  ASSERT_NE(statOf(hosts()).st_ino, before);  // replaced, not written in place
  ASSERT_TRUE(filter.clear());
  const struct stat after = statOf(hosts());
  EXPECT_EQ(after.st_mode & 07777, 0640u);
  EXPECT_EQ(after.st_uid, 1234u);
  EXPECT_EQ(after.st_gid, 5678u);
  EXPECT_EQ(readFile(hosts()), admin);
}

TEST_F(SiteFilterFileTest, ClearWithoutABlockDoesNotRewrite) {
  writeFile(hosts(), admin);
  const ino_t before = statOf(hosts()).st_ino;
  EXPECT_TRUE(SiteFilter(hosts()).clear());
  EXPECT_EQ(statOf(hosts()).st_ino, before);
  EXPECT_TRUE(SiteFilter(dir / "missing").clear());
  EXPECT_FALSE(std::filesystem::exists(dir / "missing"));
}

// A file that is there but cannot be read as UTF-8 text is never replaced: its block, if
// any, could not be kept apart from the administrator's lines. (Running as root, a chmod
// would not stop the read, hence these fixtures.)
TEST_F(SiteFilterFileTest, UnreadableFilesAreLeftAlone) {
  writeFile(dir / "regular", "x");
  std::filesystem::create_directory(dir / "folder");
  const std::string notUtf8 = admin + oldBlock("x.example") + "caf\xE9\n";
  writeFile(dir / "latin1", notUtf8);
  struct Case {
    const char* name;
    std::filesystem::path path;
  } cases[] = {
      {"not UTF-8", dir / "latin1"},
      {"a folder", dir / "folder"},
      {"under a regular file", dir / "regular" / "hosts"},
  };
  for (const auto& c : cases) {
    SiteFilter filter(c.path);
    EXPECT_FALSE(filter.apply({"a.example"}, {})) << c.name;
    EXPECT_FALSE(filter.clear()) << c.name;
    EXPECT_TRUE(filter.applied().empty()) << c.name;
  }
  // The command that removes the block tells text that is not UTF-8 from other failures.
  EXPECT_EQ(SiteFilter(dir / "latin1").clear().error(), std::errc::illegal_byte_sequence);
  EXPECT_NE(SiteFilter(dir / "folder").clear().error(), std::errc::illegal_byte_sequence);
  EXPECT_EQ(readFile(dir / "latin1"), notUtf8);
  EXPECT_FALSE(SiteFilter(dir / "missing").apply({"a.example"}, {}));
  EXPECT_FALSE(std::filesystem::exists(dir / "missing"));
}

// A hosts file that is a link (as /etc/hosts may be) keeps its link: the file it finally
// names gets the block, with its mode and owner, and its folder gets no litter.
TEST_F(SiteFilterFileTest, ALinkedHostsFileIsWrittenAtItsFinalTarget) {
  const std::filesystem::path folder = dir / "private" / "etc";
  std::filesystem::create_directories(folder);
  const std::filesystem::path target = folder / "hosts";
  writeFile(target, admin);
  ASSERT_EQ(::chown(target.c_str(), 1234, 5678), 0);
  ASSERT_EQ(::chmod(target.c_str(), 0640), 0);
  // hosts -> (absolute) middle -> (relative) private/etc/hosts
  std::filesystem::create_symlink("private/etc/hosts", dir / "middle");
  std::filesystem::create_symlink(dir / "middle", hosts());
  SiteFilter filter(hosts());

  ASSERT_TRUE(filter.apply({"a.example"}, {}));
  EXPECT_TRUE(std::filesystem::is_symlink(hosts()));
  EXPECT_TRUE(std::filesystem::is_symlink(dir / "middle"));
  EXPECT_EQ(readFile(target), admin + kBegin +
                                  "\n# 1 site(s) this family chose to block.\n"
                                  "# Removed completely by `install.sh --uninstall`.\n"
                                  "127.0.0.1\ta.example\n::1\ta.example\n" +
                                  kEnd + "\n");
  EXPECT_EQ(filter.applied(), Names{"a.example"});

  ASSERT_TRUE(filter.clear());
  EXPECT_TRUE(std::filesystem::is_symlink(hosts()));
  EXPECT_EQ(readFile(target), admin);
  const struct stat after = statOf(target);
  EXPECT_EQ(after.st_mode & 07777, 0640u);
  EXPECT_EQ(after.st_uid, 1234u);
  EXPECT_EQ(after.st_gid, 5678u);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder),
                          std::filesystem::directory_iterator()),
            1);
}

TEST_F(SiteFilterFileTest, ABrokenLinkIsNeitherFollowedNorReplaced) {
  std::filesystem::create_symlink("nowhere", hosts());
  std::filesystem::create_symlink("loop-b", dir / "loop-a");
  std::filesystem::create_symlink("loop-a", dir / "loop-b");
  SiteFilter dangling(hosts());
  EXPECT_FALSE(dangling.apply({"a.example"}, {}));
  EXPECT_TRUE(dangling.clear());  // nothing there holds a block
  SiteFilter loop(dir / "loop-a");
  EXPECT_FALSE(loop.apply({"a.example"}, {}));
  EXPECT_EQ(loop.clear().error(), std::errc::too_many_symbolic_link_levels);
  EXPECT_TRUE(std::filesystem::is_symlink(hosts()));
  EXPECT_FALSE(std::filesystem::exists(dir / "nowhere"));
}

TEST_F(SiteFilterFileTest, AppliedReadsLoopbackLinesInsideBlocksOnly) {
  writeFile(hosts(), "127.0.0.1 outside.example\n" + kBegin +
                         "\n"
                         "# 127.0.0.1 comment.example\n"
                         "  127.0.0.1 \t spaced.example  extra\n"
                         "::1\tspaced.example\n"
                         "127.0.0.2\tother.example\n"
                         "127.0.0.1\n" +
                         kEnd + "\n" + oldBlock("second.example"));
  EXPECT_EQ(SiteFilter(hosts()).applied(), (Names{"spaced.example", "second.example"}));
}

}  // namespace
}  // namespace brindlecove
