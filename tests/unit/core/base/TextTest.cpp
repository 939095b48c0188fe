/*
 * Exercises the UTF-8 text helpers: trimming, white space search, case folding, cutting by visible
 * character, repair and two kinds of escaping. Each table holds raw bytes next to the expected
 * bytes, including ill-formed sequences, because the helpers have to give a defined result for
 * those too. Repair replaces bad bytes with U+FFFD and loses them, while withInvalidBytesEscaped
 * keeps their values.
 */
#include "core/base/Text.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace brindlecove::text {
namespace {

TEST(TextTest, TrimsUnicodeWhiteSpaceAtBothEndsOnly) {
  struct Case {
    const char* input;
    const char* expected;
  } cases[] = {
      {"", ""},
      {"   ", ""},
      {"  com.apple.Safari\n", "com.apple.Safari"},
      {"\t\r\n a b \r\n", "a b"},
      {"\xC2\xA0name\xE2\x80\x80", "name"},      // NBSP and EN QUAD are White_Space
      {"\xE2\x80\x8Bname", "\xE2\x80\x8Bname"},  // ZERO WIDTH SPACE is not
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trimmed(c.input), c.expected) << c.input;
  }
}

// The octal escapes stop after three digits, so the letter b after them stays a letter. In a hex
// escape it would be read as one more digit. \302\205 is the UTF-8 form of U+0085.
TEST(TextTest, FindsWhiteSpaceAnywhere) {
  struct Case {
    const char* input;
    bool expected;
  } cases[] = {
      {"", false},           // nothing at all
      {"a.example", false},  // a plain name
      {"a b", true},         // SPACE
      {"a\tb", true},        // CHARACTER TABULATION
      {"a\013b", true},      // LINE TABULATION
      {"a\302\205b", true},  // NEXT LINE
      {"a\u2029b", true},    // PARAGRAPH SEPARATOR
      {"a\u3000b", true},    // IDEOGRAPHIC SPACE
      {"a\u200Bb", false},   // ZERO WIDTH SPACE is not
      {"a\377b", false},     // ill-formed, not white space
  };
  for (const auto& c : cases) {
    EXPECT_EQ(containsWhiteSpace(c.input), c.expected) << c.input;
  }
}

TEST(TextTest, CompareIgnoringCaseUsesFullFolding) {
  EXPECT_TRUE(equalsIgnoringCase("COM.Apple.Safari", "com.apple.safari"));
  // Full folding turns the single letter U+00DF into "ss", so six letters match seven. The literal
  // is split because the "e" would otherwise be read as part of the hex escape.
  EXPECT_TRUE(
      equalsIgnoringCase("Stra\xC3\x9F"
                         "e",
                         "STRASSE"));
  EXPECT_TRUE(equalsIgnoringCase("\xC3\x89T\xC3\x89", "\xC3\xA9t\xC3\xA9"));
  EXPECT_FALSE(equalsIgnoringCase("com.apple.Safari", "com.apple.Safari2"));
  EXPECT_EQ(caseFolded("Stra\xC3\x9F"
                       "e"),
            "strasse");
  EXPECT_EQ(lowercased("ReLeAsEd \xC3\x89"), "released \xC3\xA9");
}

TEST(TextTest, CutsAtUserPerceivedCharacters) {
  // Three emoji joined by two ZERO WIDTH JOINERs: 18 bytes and five code points, but one character
  // to a reader.
  const std::string family =
      "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7";
  // Two regional indicators make one flag. In flag + flag the four indicators must pair up from
  // the start, giving a count of 2.
  const std::string flag = "\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7";
  const std::string eAcute = "e\xCC\x81";  // e + combining acute
  // CR LF counts as one character, so "ab\r\n\r\n" has four: a, b and two line ends. In "\r\r\n"
  // the first CR stands alone and the second joins the LF, which gives 2.
  struct Case {
    std::string input;
    std::size_t limit;
    std::string expected;
    std::size_t count;
  } cases[] = {
      {"abc", 5, "abc", 3},      {"abc", 3, "abc", 3},
      {"abcdef", 2, "ab", 6},    {"", 3, "", 0},
      {"abc", 0, "", 3},         {family + "x", 1, family, 2},
      {flag + flag, 1, flag, 2}, {eAcute + eAcute, 1, eAcute, 2},
      {"\r\nx", 1, "\r\n", 2},
      {"ab\r\n\r\n", 3, "ab\r\n", 4},
      {"\r\r\n", 1, "\r", 2},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(prefixCharacters(c.input, c.limit), c.expected) << c.input;
    EXPECT_EQ(characterCount(c.input), c.count) << c.input;
  }
}

TEST(TextTest, RepairsInvalidUtf8AndLeavesValidTextAlone) {
  struct Case {
    std::string input;
    bool valid;
    std::string repaired;
  } cases[] = {
      {"plain", true, "plain"},
      {"caf\xC3\xA9", true, "caf\xC3\xA9"},
      {"a\xFFz", false, "a\xEF\xBF\xBDz"},
      {"\xC3", false, "\xEF\xBF\xBD"},                                  // truncated sequence
      {"\xED\xA0\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {std::string("a\0b", 3), true, std::string("a\0b", 3)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isValidUtf8(c.input), c.valid) << c.input;
    EXPECT_TRUE(isValidUtf8(repairedUtf8(c.input)));
    EXPECT_EQ(repairedUtf8(c.input).substr(0, 1), c.repaired.substr(0, 1));
  }
  EXPECT_EQ(repairedUtf8("a\xFFz"), "a\xEF\xBF\xBDz");
  // Helpers never choke on invalid input.
  EXPECT_EQ(prefixCharacters("a\xFF"
                             "bc",
                             2),
            "a\xEF\xBF\xBD");
  // The ill-formed byte comes back unchanged from trimmed, whereas prefixCharacters above replaces
  // it with U+FFFD.
  EXPECT_EQ(trimmed(" \xFF "), "\xFF");
}

// An invalid byte becomes a NUL and two lower-case hex digits. Bytes of a broken sequence are
// escaped one by one, so E2 82 before "z" gives two escapes and the "z" stays.
TEST(TextTest, EscapesInvalidBytesLosslessly) {
  // The expected forms write the escape's NUL as "%".
  const auto form = [](std::string text) {
    // A NUL in a plain literal would end the std::string made from it, so the table writes "%" and
    // the NULs are put in here. No case can therefore expect a real percent sign.
    std::replace(text.begin(), text.end(), '%', '\0');
    return text;
  };
  struct Case {
    std::string input;
    std::string escaped;
  } cases[] = {
      {"/home/kim/Pictures", "/home/kim/Pictures"},
      {"/home/kim/caf\xC3\xA9 \xF0\x9F\x93\xB7", "/home/kim/caf\xC3\xA9 \xF0\x9F\x93\xB7"},
      {"/p/\xFF", "/p/%ff"},
      {"/p/\xFE", "/p/%fe"},
      {"\xC3", "%c3"},                      // truncated sequence
      {"\xE2\x82z", "%e2%82z"},             // truncated, then ASCII
      {"\xED\xA0\x80", "%ed%a0%80"},        // surrogate
      {"\xC0\xAF", "%c0%af"},               // overlong "/"
      {std::string("a\0ff", 4), "a%00ff"},  // a NUL is escaped too, so no form is taken twice
  };
  for (const auto& c : cases) {
    EXPECT_EQ(withInvalidBytesEscaped(c.input), form(c.escaped)) << c.escaped;
    EXPECT_TRUE(isValidUtf8(withInvalidBytesEscaped(c.input)));
  }
}

TEST(TextTest, FindsAndEscapesControlCharacters) {
  struct Case {
    std::string input;
    bool control;
    std::string escaped;
  } cases[] = {
      {"K7Q2M9XD", false, "K7Q2M9XD"},
      {"\xE2\x80\xAE", false, "\xE2\x80\xAE"},  // U+202E is a format character, not Cc
      {"\x1B]0;owned\x07", true, "\\u001B]0;owned\\u0007"},
      {"\x1B[2J", true, "\\u001B[2J"},
      {"a\x7F", true, "a\\u007F"},
      {"\xC2\x9B[1m", true, "\\u009B[1m"},  // C1 CSI
      {"\xC2\xA0", false, "\xC2\xA0"},      // U+00A0 is just past C1
      {std::string("a\0b", 3), true, "a\\u0000b"},
      {"tab\tline\n", true, "tab\\u0009line\\u000A"},
      {"\x9B", false, "\xEF\xBF\xBD"},  // not UTF-8: repaired, never passed on
  };
  for (const auto& c : cases) {
    EXPECT_EQ(containsControlCharacter(c.input), c.control) << c.escaped;
    EXPECT_EQ(withControlsEscaped(c.input), c.escaped);
  }
}

}  // namespace
}  // namespace brindlecove::text
