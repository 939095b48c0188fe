/*
 * UTF-8 text is examined and rewritten here through ICU. Functions that test or replace single
 * code points walk the bytes with forEachCodePoint and keep byte offsets, so untouched parts are
 * copied exactly. Functions that depend on case mapping or grapheme clusters convert to UTF-16 and
 * back, which turns ill-formed sequences into U+FFFD. Several of these take a shortcut for ASCII
 * first, and that shortcut must give the same answer as the ICU path.
 */
#include "core/base/Text.h"

#include <unicode/brkiter.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <memory>

namespace brindlecove::text {
namespace {

icu::UnicodeString toUnicode(std::string_view s) {
  return icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
}

std::string toUtf8(const icu::UnicodeString& u) {
  std::string out;
  u.toUTF8String(out);
  return out;
}

// Calls `visit(codePoint, begin, end)` for each code point; ill-formed sequences give a
// negative code point.
template <typename Visit>
void forEachCodePoint(std::string_view s, Visit visit) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(s.data());
  const auto length = static_cast<int32_t>(s.size());
  int32_t i = 0;
  while (i < length) {
    const int32_t begin = i;
    UChar32 c;
    // U8_NEXT moves `i` past at least one byte, even for an ill-formed sequence, so the loop ends
    // and the visited ranges cover `s` without gaps.
    U8_NEXT(bytes, i, length, c);
    visit(c, static_cast<std::size_t>(begin), static_cast<std::size_t>(i));
  }
}

// Grapheme-cluster boundaries of `u` (UTF-16 offsets).
std::unique_ptr<icu::BreakIterator> characterBreaks(const icu::UnicodeString& u) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::BreakIterator> breaks(
      icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  // Callers take null as the sign to fall back to code points instead of failing.
  if (U_FAILURE(status) || !breaks) {
    return nullptr;
  }
  // The iterator refers to the text of `u` rather than owning a copy, so `u` must stay alive and
  // unchanged while the iterator is used.
  breaks->setText(u);
  return breaks;
}

// In ASCII text every byte is one user-perceived character, except that CR LF is one.
std::size_t asciiCharacterEnd(std::string_view s, std::size_t limit) {
  std::size_t at = 0;
  // With "a\r\nb" and a limit of 2, `at` goes to 1 and then to 3, so the pair is never split.
  for (std::size_t taken = 0; taken < limit && at < s.size(); ++taken) {
    at += (s[at] == '\r' && at + 1 < s.size() && s[at + 1] == '\n') ? 2 : 1;
  }
  return at;
}

}  // namespace

std::string trimmed(std::string_view s) {
  // The value s.size() means that no content has been seen yet; no code point can begin there. For
  // " a b " `first` becomes 1 and `last` ends as 4, which gives "a b".
  std::size_t first = s.size();
  std::size_t last = 0;
  forEachCodePoint(s, [&](UChar32 c, std::size_t begin, std::size_t end) {
    // An ill-formed sequence counts as content, so it stops the trimming and its bytes are
    // returned as they are.
    if (c >= 0 && u_hasBinaryProperty(c, UCHAR_WHITE_SPACE)) {
      return;
    }
    if (first == s.size()) {
      first = begin;
    }
    last = end;
  });
  if (first == s.size()) {
    return {};
  }
  return std::string(s.substr(first, last - first));
}

bool containsWhiteSpace(std::string_view s) {
  bool found = false;
  forEachCodePoint(s, [&](UChar32 c, std::size_t, std::size_t) {
    // The walk cannot be stopped early; once `found` is set, the property lookup is skipped for
    // the rest.
    found = found || (c >= 0 && u_hasBinaryProperty(c, UCHAR_WHITE_SPACE));
  });
  return found;
}

std::string lowercased(std::string_view s) {
  if (isAscii(s)) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) {
      return static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
    });
    return out;
  }
  // The root locale keeps the result independent of the user's language: "I" becomes "i" even
  // under a Turkish locale. The result may differ in length from the input.
  return toUtf8(toUnicode(s).toLower(icu::Locale::getRoot()));
}

std::string caseFolded(std::string_view s) {
  // Full case folding maps ASCII to its lower case, byte for byte.
  if (isAscii(s)) {
    return lowercased(s);
  }
  return toUtf8(toUnicode(s).foldCase(U_FOLD_CASE_DEFAULT));
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  // Full folding lets one character match several, so "ß" equals "SS". Ill-formed sequences have
  // become U+FFFD by then, so two different invalid bytes compare equal.
  return toUnicode(a).caseCompare(toUnicode(b), U_FOLD_CASE_DEFAULT) == 0;
}

std::size_t characterCount(std::string_view s) {
  if (isAscii(s)) {
    std::size_t pairs = 0;
    // Each CR LF is two bytes but one character: "a\r\nb" has 4 bytes and 1 pair, so the count is
    // 3.
    for (auto at = s.find("\r\n"); at != std::string_view::npos; at = s.find("\r\n", at + 2)) {
      ++pairs;
    }
    return s.size() - pairs;
  }
  const icu::UnicodeString u = toUnicode(s);
  auto breaks = characterBreaks(u);
  if (!breaks) {
    return static_cast<std::size_t>(u.countChar32());
  }
  std::size_t count = 0;
  // The iterator starts at offset 0, so each call to next() gives the end of one cluster, and the
  // number of calls before DONE is the count.
  for (int32_t at = breaks->next(); at != icu::BreakIterator::DONE; at = breaks->next()) {
    ++count;
  }
  return count;
}

std::string prefixCharacters(std::string_view s, std::size_t limit) {
  if (isAscii(s)) {
    return std::string(s.substr(0, asciiCharacterEnd(s, limit)));
  }
  const icu::UnicodeString u = toUnicode(s);
  auto breaks = characterBreaks(u);
  if (!breaks) {
    // Without break data, code points are the closest safe unit.
    const auto points = static_cast<int32_t>(std::min<std::size_t>(limit, INT32_MAX));
    // moveIndex32 stops at the end of the text, so a limit beyond the length returns everything,
    // and a surrogate pair is not cut in half.
    return toUtf8(u.tempSubString(0, u.moveIndex32(0, points)));
  }
  int32_t end = 0;
  // `end` stays on the last boundary reached. A limit of 0 leaves it at 0 and gives an empty
  // string; running out of boundaries returns the whole text.
  for (std::size_t taken = 0; taken < limit; ++taken) {
    const int32_t at = breaks->next();
    if (at == icu::BreakIterator::DONE) {
      return toUtf8(u);
    }
    end = at;
  }
  return toUtf8(u.tempSubString(0, end));
}

bool isAscii(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

bool isValidUtf8(std::string_view s) {
  // ASCII, most of any text here, is passed over without decoding.
  const auto* bytes = reinterpret_cast<const uint8_t*>(s.data());
  const auto length = static_cast<int32_t>(s.size());
  int32_t i = 0;
  while (i < length) {
    if (bytes[i] < 0x80) {
      ++i;
      continue;
    }
    UChar32 c;
    U8_NEXT(bytes, i, length, c);
    if (c < 0) {
      return false;
    }
  }
  return true;
}

std::string repairedUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  forEachCodePoint(s, [&](UChar32 c, std::size_t begin, std::size_t end) {
    if (c < 0) {
      out += "\xEF\xBF\xBD";
    } else {
      // Copying the original bytes, rather than encoding `c` again, is what leaves valid text
      // unchanged.
      out.append(s.substr(begin, end - begin));
    }
  });
  return out;
}

std::string withInvalidBytesEscaped(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size());
  const auto escape = [&](uint8_t byte) {
    out += '\0';
    out += kHex[byte >> 4];
    out += kHex[byte & 0xF];
  };
  forEachCodePoint(s, [&](UChar32 c, std::size_t begin, std::size_t end) {
    // Zero is included on purpose. Because a NUL in the input is escaped too, each NUL in the
    // output starts an escape, which keeps the form reversible. The byte 0xFF becomes NUL, "f",
    // "f".
    if (c <= 0) {
      for (std::size_t i = begin; i < end; ++i) {
        escape(static_cast<uint8_t>(s[i]));
      }
    } else {
      out.append(s.substr(begin, end - begin));
    }
  });
  return out;
}

bool containsControlCharacter(std::string_view s) {
  bool found = false;
  forEachCodePoint(s, [&](UChar32 c, std::size_t, std::size_t) {
    found = found || (c >= 0 && u_charType(c) == U_CONTROL_CHAR);
  });
  return found;
}

std::string withControlsEscaped(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  forEachCodePoint(s, [&](UChar32 c, std::size_t begin, std::size_t end) {
    if (c < 0) {
      out += "\xEF\xBF\xBD";
    } else if (u_charType(c) == U_CONTROL_CHAR) {  // all of them below U+0100
      out += "\\u00";
      out += kHex[(c >> 4) & 0xF];
      out += kHex[c & 0xF];
    } else {
      out.append(s.substr(begin, end - begin));
    }
  });
  return out;
}

}  // namespace brindlecove::text
