#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Unicode-aware text helpers on UTF-8 strings. Invalid UTF-8 never crashes any of them:
// an ill-formed sequence is treated as one U+FFFD.
namespace brindlecove::text {

// Removes Unicode White_Space (spaces, tabs, line breaks, NBSP, ...) at both ends.
std::string trimmed(std::string_view s);

// Whether any code point has the Unicode White_Space property (line breaks included).
bool containsWhiteSpace(std::string_view s);

// Root-locale lower case.
std::string lowercased(std::string_view s);

// Full Unicode case folding, for case-insensitive keys and comparisons.
std::string caseFolded(std::string_view s);
bool equalsIgnoringCase(std::string_view a, std::string_view b);

// Number of user-perceived characters (extended grapheme clusters, UAX #29).
std::size_t characterCount(std::string_view s);

// The first `limit` user-perceived characters; a shorter text is returned whole.
std::string prefixCharacters(std::string_view s, std::size_t limit);

// Whether every byte is below 0x80.
bool isAscii(std::string_view s);

bool isValidUtf8(std::string_view s);

// Replaces each ill-formed sequence with U+FFFD; valid text comes back unchanged.
std::string repairedUtf8(std::string_view s);

// A lossless UTF-8 form of bytes that may not be UTF-8, such as a file name: valid text without
// NUL comes back unchanged; otherwise each byte of an ill-formed sequence, and each NUL, is
// written as NUL and two lower-case hexadecimal digits. Distinct inputs give distinct forms,
// and a name from the file system, which never holds a NUL, never takes the form of another.
std::string withInvalidBytesEscaped(std::string_view s);

// Whether any code point is a control character: C0, DEL or C1 (general category Cc).
bool containsControlCharacter(std::string_view s);

// `s` repaired, with each control character written as "\u" and four hexadecimal digits:
// text from outside shown on a terminal this way cannot drive the terminal.
std::string withControlsEscaped(std::string_view s);

}  // namespace brindlecove::text
