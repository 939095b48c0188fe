#include "core/session/SessionChannel.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

#include <nlohmann/json.hpp>

#include "core/base/JsonRead.h"
#include "core/base/Text.h"

namespace brindlecove {
namespace {

using OrderedJson = nlohmann::ordered_json;

std::string compact(const OrderedJson& object) {
  return object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// A key that is missing or null has no value; one of another type spoils the frame.
template <typename T>
bool readOptional(const nlohmann::json& object,
                  const char* key,
                  std::optional<T>& into,
                  bool (*read)(const nlohmann::json&, T&)) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) {
    into.reset();
    return true;
  }
  T value{};
  if (!read(*it, value)) {
    return false;
  }
  into = std::move(value);
  return true;
}

bool readText(const nlohmann::json& value, std::string& into) {
  if (!value.is_string()) {
    return false;
  }
  into = value.get<std::string>();
  return true;
}

bool readRequired(const nlohmann::json& object, const char* key, std::string& into) {
  const auto it = object.find(key);
  return it != object.end() && readText(*it, into);
}

bool readApps(const nlohmann::json& value, std::vector<SessionApp>& into) {
  if (!value.is_array()) {
    return false;
  }
  for (const auto& entry : value) {
    SessionApp app;
    if (!entry.is_object() || !readRequired(entry, "bundle", app.bundle) ||
        !readRequired(entry, "name", app.name)) {
      return false;
    }
    into.push_back(std::move(app));
  }
  return true;
}

std::optional<nlohmann::json> parsedObject(std::string_view frame) {
  auto parsed = json_read::parse(frame);
  if (!parsed || !parsed->is_object()) {
    return std::nullopt;
  }
  return std::move(*parsed);
}

std::optional<SessionPlanMessage> decodedByLibrary(std::string_view frame) {
  const auto object = parsedObject(frame);
  SessionPlanMessage message;
  if (!object || !readRequired(*object, "type", message.type)) {
    return std::nullopt;
  }
  const auto armed = object->find("armed");
  if (armed == object->end() || !armed->is_boolean()) {
    return std::nullopt;
  }
  message.armed = armed->get<bool>();
  if (!readOptional(*object, "plan", message.plan, readText)) {
    return std::nullopt;
  }
  return message;
}

// Plan frames are read and written a word at a time: the plan is most of every frame.
constexpr uint64_t kOnes = 0x0101010101010101;
constexpr uint64_t kHighs = 0x8080808080808080;

// A high bit in each byte of `word` that is zero, and in no other.
constexpr uint64_t zeroBytes(uint64_t word) {
  return ~(((word & ~kHighs) + ~kHighs) | word) & kHighs;
}
constexpr uint64_t quoteOrBackslashBytes(uint64_t word) {
  return zeroBytes(word ^ ('"' * kOnes)) | zeroBytes(word ^ ('\\' * kOnes));
}
constexpr uint64_t controlBytes(uint64_t word) {
  return zeroBytes(word & (0xE0 * kOnes));
}

// One bit for each byte of `marks` (from the functions above), the first byte's lowest.
constexpr uint64_t byteBits(uint64_t marks) {
  return ((marks >> 7) * 0x0102040810204080) >> 56;
}

// Reads a plan frame of the shape the daemon writes -- one flat JSON object whose values are
// strings, booleans or null -- in one pass, copying the plan's text out of its escapes as it
// goes. The JSON library builds a string a character at a time and the frame is mostly one
// long string. Only a frame that is well-formed JSON of that shape is read; anything else
// (numbers, nesting, a byte order mark, any fault at all) is left to the library, so the two
// never disagree about what a frame says.
class PlanFrameReader {
  // The bytes a string holds as they stand: printable ASCII but the quote and the backslash.
  static constexpr auto kPlain = [] {
    std::array<bool, 256> plain{};
    for (int c = 0x20; c < 0x80; ++c) {
      plain[c] = c != '"' && c != '\\';
    }
    return plain;
  }();

 public:
  explicit PlanFrameReader(std::string_view frame) : frame_(frame) {}

  // None when the frame is not of that shape; else whether it decodes, and to what.
  std::optional<std::optional<SessionPlanMessage>> read() {
    // The last value of a key counts, as the library keeps it.
    std::optional<Kind> type, armed, plan;
    SessionPlanMessage message;
    skipSpace();
    if (!take('{')) {
      return std::nullopt;
    }
    skipSpace();
    if (!take('}')) {
      do {
        skipSpace();
        if (!take('"') || !string(scratch_)) {
          return std::nullopt;
        }
        const Key key = scratch_ == "type"    ? Key::type
                        : scratch_ == "armed" ? Key::armed
                        : scratch_ == "plan"  ? Key::plan
                                              : Key::other;
        skipSpace();
        if (!take(':')) {
          return std::nullopt;
        }
        skipSpace();
        const std::optional<Kind> kind = value(key == Key::plan ? plan_ : scratch_);
        if (!kind) {
          return std::nullopt;
        }
        switch (key) {
          case Key::type:
            type = kind;
            message.type = scratch_;
            break;
          case Key::armed:
            armed = kind;
            message.armed = truth_;
            break;
          case Key::plan:
            plan = kind;
            break;
          case Key::other:
            break;
        }
        skipSpace();
      } while (take(','));
      if (!take('}')) {
        return std::nullopt;
      }
    }
    skipSpace();
    if (at_ != frame_.size()) {
      return std::nullopt;
    }
    // Well-formed: from here on the answer is final.
    if (type != Kind::text || armed != Kind::truth || plan == Kind::truth) {
      return std::optional<SessionPlanMessage>();
    }
    if (plan == Kind::text) {
      message.plan = std::move(plan_);
    }
    return std::optional<SessionPlanMessage>(std::move(message));
  }

 private:
  enum class Key { type, armed, plan, other };
  enum class Kind { text, truth, null };

  // A string (unescaped into `text`), a boolean (into `truth_`) or null; none for anything else.
  std::optional<Kind> value(std::string& text) {
    if (take('"')) {
      return string(text) ? std::optional(Kind::text) : std::nullopt;
    }
    for (const bool truth : {true, false}) {
      if (literal(truth ? "true" : "false")) {
        truth_ = truth;
        return Kind::truth;
      }
    }
    return literal("null") ? std::optional(Kind::null) : std::nullopt;
  }

  void skipSpace() {
    while (at_ < frame_.size() && (frame_[at_] == ' ' || frame_[at_] == '\t' ||
                                   frame_[at_] == '\n' || frame_[at_] == '\r')) {
      ++at_;
    }
  }

  bool take(char c) {
    if (at_ < frame_.size() && frame_[at_] == c) {
      ++at_;
      return true;
    }
    return false;
  }

  bool literal(std::string_view word) {
    if (frame_.substr(at_, word.size()) != word) {
      return false;
    }
    at_ += word.size();
    return true;
  }

  // The rest of a string whose opening quote is taken, unescaped into `into`. False for
  // anything the library would refuse, and for anything unusual.
  bool string(std::string& into) {
    bool closed = false;
    // Unescaping never lengthens a string, so what is left of the frame bounds it.
    into.resize_and_overwrite(frame_.size() - at_, [&](char* out, std::size_t) {
      char* const start = out;
      closed = unescape(out);
      return closed ? static_cast<std::size_t>(out - start) : 0;
    });
    return closed;
  }

  bool unescape(char*& out) {
    const auto* const bytes = reinterpret_cast<const unsigned char*>(frame_.data());
    const std::size_t size = frame_.size();
    std::size_t at = at_;
    for (;;) {
      // Printable ASCII, the bulk of any plan, straight through. The pointer is copied so
      // that it stays in a register while bytes are written through it.
      char* to = out;
      simpleBlocks(bytes, size, at, to);
      plainRun(bytes, size, at, to);
      out = to;
      if (at == size || bytes[at] < 0x20) {
        return false;
      }
      if (bytes[at] == '"') {
        at_ = at + 1;
        return true;
      }
      const std::size_t length = bytes[at] == '\\' ? escape(at, out) : utf8Sequence(bytes, at);
      if (length == 0) {
        return false;
      }
      if (bytes[at] != '\\') {
        out = std::copy_n(frame_.data() + at, length, out);
      }
      at += length;
    }
  }

  // Blocks of 64 bytes holding only plain bytes and the escapes \" \\ \/ -- nearly all of a
  // plan. Each block's bytes that are not plain are found at once, as bits, so that going from
  // one escape to the next waits on no load. Stops at anything else (the closing quote, a
  // control, a byte above ASCII, another escape) or where too few bytes are left, for the
  // reading byte by byte to go on from there. Bytes are copied ahead as below.
  static void simpleBlocks(const unsigned char* bytes,
                           std::size_t size,
                           std::size_t& at,
                           char*& to) {
    if constexpr (std::endian::native != std::endian::little) {
      return;
    }
    constexpr std::size_t kBlock = 64;
    // A copy may reach 16 bytes past the block's end.
    while (at + kBlock + 16 <= size) {
      const unsigned char* const block = bytes + at;
      uint64_t special = 0;
      for (std::size_t w = 0; w < kBlock / 8; ++w) {
        uint64_t word;
        std::memcpy(&word, block + 8 * w, 8);
        const uint64_t marks = (word & kHighs) | controlBytes(word) | quoteOrBackslashBytes(word);
        special |= byteBits(marks) << (8 * w);
      }
      std::size_t from = 0;
      for (; special != 0; special &= special - 1) {
        const auto mark = static_cast<std::size_t>(std::countr_zero(special));
        copyAhead(block + from, mark - from, to);
        const unsigned char escaped = block[mark + 1];
        if (block[mark] != '\\' || (escaped != '"' && escaped != '\\' && escaped != '/')) {
          at += mark;
          return;
        }
        *to++ = static_cast<char>(escaped);
        from = mark + 2;
        // The escaped byte is no longer special.
        special &= mark + 1 < kBlock ? ~(uint64_t{1} << (mark + 1)) : ~uint64_t{0};
      }
      if (from < kBlock) {
        copyAhead(block + from, kBlock - from, to);
        from = kBlock;
      }
      at += from;
    }
  }

  // Copies `count` bytes, at most 64, sixteen at a time; the first sixteen whatever the
  // count, so that the short runs between escapes take no branch.
  static void copyAhead(const unsigned char* from, std::size_t count, char*& to) {
    std::memcpy(to, from, 16);
    for (std::size_t done = 16; done < count; done += 16) {
      std::memcpy(to + done, from + done, 16);
    }
    to += count;
  }

  // Copies the bytes from `at` up to the next one that is not plain, eight at a time while
  // eight remain. Copying a whole word ahead stays inside `to`'s room: unescaping never
  // lengthens, so the output trails the input.
  static void plainRun(const unsigned char* bytes, std::size_t size, std::size_t& at, char*& to) {
    if constexpr (std::endian::native == std::endian::little) {
      constexpr uint64_t kOnes = 0x0101010101010101;
      constexpr uint64_t kHighs = 0x8080808080808080;
      const auto zeroBytes = [](uint64_t v) { return (v - kOnes) & ~v & kHighs; };
      while (at + 8 <= size) {
        uint64_t word;
        std::memcpy(&word, bytes + at, 8);
        std::memcpy(to, &word, 8);
        // A high bit for each byte that is not plain; above the first one there may be false
        // ones, which do not matter.
        const uint64_t special = (word & kHighs) | ((word - 0x20 * kOnes) & ~word & kHighs) |
                                 zeroBytes(word ^ ('"' * kOnes)) | zeroBytes(word ^ ('\\' * kOnes));
        const std::size_t plain = special == 0 ? 8 : std::countr_zero(special) / 8;
        at += plain;
        to += plain;
        if (plain < 8) {
          return;
        }
      }
    }
    while (at < size && kPlain[bytes[at]]) {
      *to++ = static_cast<char>(bytes[at++]);
    }
  }

  // The length of the well-formed UTF-8 sequence at `at`, or 0.
  std::size_t utf8Sequence(const unsigned char* bytes, std::size_t at) const {
    const std::size_t left = frame_.size() - at;
    const unsigned char lead = bytes[at];
    const auto follows = [&](std::size_t i, unsigned char low, unsigned char high) {
      return i < left && bytes[at + i] >= low && bytes[at + i] <= high;
    };
    if (lead >= 0xC2 && lead <= 0xDF) {
      return follows(1, 0x80, 0xBF) ? 2 : 0;
    }
    if (lead >= 0xE0 && lead <= 0xEF) {
      const unsigned char low = lead == 0xE0 ? 0xA0 : 0x80;
      const unsigned char high = lead == 0xED ? 0x9F : 0xBF;
      return follows(1, low, high) && follows(2, 0x80, 0xBF) ? 3 : 0;
    }
    if (lead >= 0xF0 && lead <= 0xF4) {
      const unsigned char low = lead == 0xF0 ? 0x90 : 0x80;
      const unsigned char high = lead == 0xF4 ? 0x8F : 0xBF;
      return follows(1, low, high) && follows(2, 0x80, 0xBF) && follows(3, 0x80, 0xBF) ? 4 : 0;
    }
    return 0;
  }

  // Writes the character of the escape at `at` and returns the escape's length, or 0.
  std::size_t escape(std::size_t at, char*& out) const {
    if (at + 1 >= frame_.size()) {
      return 0;
    }
    switch (frame_[at + 1]) {
      case '"':
      case '\\':
      case '/':
        *out++ = frame_[at + 1];
        return 2;
      case 'b':
        *out++ = '\b';
        return 2;
      case 'f':
        *out++ = '\f';
        return 2;
      case 'n':
        *out++ = '\n';
        return 2;
      case 'r':
        *out++ = '\r';
        return 2;
      case 't':
        *out++ = '\t';
        return 2;
      case 'u':
        break;
      default:
        return 0;
    }
    const std::optional<uint32_t> unit = hex4(at + 2);
    if (!unit || (*unit >= 0xDC00 && *unit <= 0xDFFF)) {
      return 0;
    }
    uint32_t point = *unit;
    std::size_t length = 6;
    if (point >= 0xD800 && point <= 0xDBFF) {
      const std::optional<uint32_t> low =
          frame_.substr(at + 6, 2) == "\\u" ? hex4(at + 8) : std::nullopt;
      if (!low || *low < 0xDC00 || *low > 0xDFFF) {
        return 0;
      }
      point = 0x10000 + ((point - 0xD800) << 10) + (*low - 0xDC00);
      length = 12;
    }
    appendUtf8(point, out);
    return length;
  }

  std::optional<uint32_t> hex4(std::size_t at) const {
    if (at + 4 > frame_.size()) {
      return std::nullopt;
    }
    uint32_t value = 0;
    for (std::size_t i = at; i < at + 4; ++i) {
      const char c = frame_[i];
      const int digit = c >= '0' && c <= '9'   ? c - '0'
                        : c >= 'a' && c <= 'f' ? c - 'a' + 10
                        : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                               : -1;
      if (digit < 0) {
        return std::nullopt;
      }
      value = value * 16 + static_cast<uint32_t>(digit);
    }
    return value;
  }

  static void appendUtf8(uint32_t point, char*& out) {
    const auto put = [&](uint32_t byte) { *out++ = static_cast<char>(byte); };
    if (point < 0x80) {
      put(point);
    } else if (point < 0x800) {
      put(0xC0 | (point >> 6));
      put(0x80 | (point & 0x3F));
    } else if (point < 0x10000) {
      put(0xE0 | (point >> 12));
      put(0x80 | ((point >> 6) & 0x3F));
      put(0x80 | (point & 0x3F));
    } else {
      put(0xF0 | (point >> 18));
      put(0x80 | ((point >> 12) & 0x3F));
      put(0x80 | ((point >> 6) & 0x3F));
      put(0x80 | (point & 0x3F));
    }
  }

  const std::string_view frame_;
  std::size_t at_ = 0;
  // Strings are unescaped into buffers that keep their room from one string to the next.
  std::string plan_;
  std::string scratch_;
  bool truth_ = false;
};

// Escaping a plan the way the JSON library dumps a string: the quote, the backslash and the
// controls escaped, short forms where JSON has them and \u00xx otherwise, every other byte as
// it stands.
constexpr std::size_t escapeLength(unsigned char c) {
  switch (c) {
    case '"':
    case '\\':
    case '\b':
    case '\t':
    case '\n':
    case '\f':
    case '\r':
      return 2;
    default:
      return c < 0x20 ? 6 : 1;
  }
}

// The length of `text` escaped, and whether it is all ASCII.
std::size_t escapedLength(std::string_view text, bool& ascii) {
  const auto* const bytes = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t length = text.size();
  uint64_t seen = 0;
  std::size_t at = 0;
  for (; at + 8 <= text.size(); at += 8) {
    uint64_t word;
    std::memcpy(&word, bytes + at, 8);
    seen |= word;
    // One high bit per quote or backslash: gathered into the top byte, they count them.
    length += ((quoteOrBackslashBytes(word) >> 7) * kOnes) >> 56;
    if (controlBytes(word) != 0) {
      for (std::size_t i = at; i < at + 8; ++i) {
        length += bytes[i] < 0x20 ? escapeLength(bytes[i]) - 1 : 0;
      }
    }
  }
  for (; at < text.size(); ++at) {
    seen |= bytes[at];
    length += escapeLength(bytes[at]) - 1;
  }
  ascii = (seen & kHighs) == 0;
  return length;
}

char* writeEscape(unsigned char c, char* out) {
  static constexpr char kHex[] = "0123456789abcdef";
  *out++ = '\\';
  switch (c) {
    case '"':
    case '\\':
      *out++ = static_cast<char>(c);
      break;
    case '\b':
      *out++ = 'b';
      break;
    case '\t':
      *out++ = 't';
      break;
    case '\n':
      *out++ = 'n';
      break;
    case '\f':
      *out++ = 'f';
      break;
    case '\r':
      *out++ = 'r';
      break;
    default:
      out = std::copy_n("u00", 3, out);
      *out++ = kHex[c >> 4];
      *out++ = kHex[c & 0xF];
  }
  return out;
}

char* writeByte(unsigned char c, char* out) {
  if (escapeLength(c) > 1) {
    return writeEscape(c, out);
  }
  *out = static_cast<char>(c);
  return out + 1;
}

// Writes `text` escaped from `out` on, which has room for escapedLength(text) bytes and a
// word more; returns the end.
char* writeEscaped(std::string_view text, char* out) {
  const auto* const bytes = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t at = 0;
  // Words are taken apart by shifts, which walk the bytes in order on a little-endian machine.
  const std::size_t words = std::endian::native == std::endian::little ? text.size() / 8 * 8 : 0;
  for (; at < words; at += 8) {
    uint64_t word;
    std::memcpy(&word, bytes + at, 8);
    if (controlBytes(word) == 0) {
      // Quotes come every few bytes in a plan: the word goes out in pieces split before each
      // quote or backslash, whole words written ahead into the room.
      std::size_t from = 0;
      for (uint64_t marks = quoteOrBackslashBytes(word); marks != 0; marks &= marks - 1) {
        const std::size_t mark = static_cast<std::size_t>(std::countr_zero(marks)) / 8;
        const uint64_t piece = word >> (8 * from);
        std::memcpy(out, &piece, 8);
        out += mark - from;
        *out++ = '\\';
        from = mark;
      }
      const uint64_t rest = word >> (8 * from);
      std::memcpy(out, &rest, 8);
      out += 8 - from;
    } else {
      for (std::size_t i = at; i < at + 8; ++i) {
        out = writeByte(bytes[i], out);
      }
    }
  }
  for (; at < text.size(); ++at) {
    out = writeByte(bytes[at], out);
  }
  return out;
}

}  // namespace

std::string SessionReport::encoded() const {
  OrderedJson object = {{"type", type}};
  if (user) {
    object["user"] = *user;
  }
  if (apps) {
    OrderedJson list = OrderedJson::array();
    for (const auto& app : *apps) {
      list.push_back({{"bundle", app.bundle}, {"name", app.name}});
    }
    object["apps"] = std::move(list);
  }
  if (foreground) {
    object["foreground"] = *foreground;
  }
  return compact(object);
}

std::optional<SessionReport> SessionReport::decode(std::string_view frame) {
  const auto object = parsedObject(frame);
  SessionReport report;
  if (!object || !readRequired(*object, "type", report.type) ||
      !readOptional(*object, "user", report.user, readText) ||
      !readOptional(*object, "apps", report.apps, readApps) ||
      !readOptional(*object, "foreground", report.foreground, readText)) {
    return std::nullopt;
  }
  return report;
}

std::optional<SessionPlanMessage> SessionPlanMessage::decode(std::string_view frame) {
  if (auto read = PlanFrameReader(frame).read()) {
    return std::move(*read);
  }
  // Not of the flat shape the daemon writes: the JSON library has the last word.
  return decodedByLibrary(frame);
}

std::string encodedPlanFrame(std::optional<std::string_view> plan, bool armed) {
  if (!armed) {
    return std::string(kFallbackPlanFrame);
  }
  constexpr std::string_view kHead = R"({"type":"plan","armed":true)";
  constexpr std::string_view kPlanKey = R"(,"plan":")";
  constexpr std::string_view kPlanEnd = R"("})";
  bool ascii = true;
  const std::size_t escaped = plan ? escapedLength(*plan, ascii) : 0;
  if (!plan || (!ascii && !text::isValidUtf8(*plan))) {
    return std::string(kHead) + "}";
  }
  // A word more than the frame: the escaping writes whole words ahead.
  constexpr std::size_t kSlack = 8;
  const std::size_t size = kHead.size() + kPlanKey.size() + escaped + kPlanEnd.size();
  std::string frame;
  frame.resize_and_overwrite(size + kSlack, [&](char* out, std::size_t) {
    out = std::copy(kHead.begin(), kHead.end(), out);
    out = std::copy(kPlanKey.begin(), kPlanKey.end(), out);
    out = writeEscaped(*plan, out);
    std::copy(kPlanEnd.begin(), kPlanEnd.end(), out);
    return size;
  });
  return frame;
}

}  // namespace brindlecove
