/*
 * Answers a browser extension's picture checks over byte streams the caller supplies. `serve` runs
 * the loop: `readFrame` takes one length-prefixed body, `handle` turns it into a JSON reply,
 * `frame` puts the length back in front, and the result goes to `write`. Inside `handle`, the
 * request is checked field by field, `gate` says whether the classifier may be used, and `answer`
 * builds the reply. Nothing is remembered between requests, so each one stands alone.
 * `originAllowed` is a separate check that the loop does not call.
 */
#include "core/pictures/NativeMessaging.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>

#include <nlohmann/json.hpp>

#include "core/base/JsonRead.h"
#include "core/base/Text.h"

namespace brindlecove {
namespace {

using nlohmann::json;

constexpr std::array<std::string_view, 5> kRequestFields = {"v", "id", "type", "format", "data"};
constexpr std::array<std::string_view, 2> kFormats = {"jpeg", "png"};
constexpr std::size_t kMaxIdLength = 64;
constexpr std::size_t kMaxLabelCharacters = 40;
constexpr std::size_t kHeaderBytes = sizeof(uint32_t);

template <std::size_t N>
bool contains(const std::array<std::string_view, N>& set, std::string_view value) {
  return std::find(set.begin(), set.end(), value) != set.end();
}

bool isBase64Character(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/';
}

// Standard base64 with its padding and nothing else: no white space, no line breaks, no
// URL-safe letters. OpenSSL's decoder alone would skip white space at the ends.
std::optional<std::string> strictBase64Decode(std::string_view text) {
  // Padded base64 comes in groups of four. Refusing the empty text here also keeps the index from
  // the end below in range.
  if (text.empty() || text.size() % 4 != 0) {
    return std::nullopt;
  }
  // At most two "=" are taken as padding; a third stays in `body` and fails the alphabet check, as
  // in "A===".
  std::size_t padding = 0;
  while (padding < 2 && text[text.size() - 1 - padding] == '=') {
    ++padding;
  }
  const std::string_view body = text.substr(0, text.size() - padding);
  if (!std::all_of(body.begin(), body.end(), isBase64Character)) {
    return std::nullopt;
  }
  // Four characters give three bytes. "TWE=" gets a 3-byte buffer, the decoder reports 3, and
  // taking off one padding character leaves the two bytes "Ma".
  std::string out(3 * text.size() / 4, '\0');
  const int written = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                      reinterpret_cast<const unsigned char*>(text.data()),
                                      static_cast<int>(text.size()));
  if (written < 0 || static_cast<std::size_t>(written) < padding) {
    return std::nullopt;
  }
  // EVP_DecodeBlock counts the padding as data.
  out.resize(static_cast<std::size_t>(written) - padding);
  return out;
}

std::optional<std::string> stringMember(const json& object, const std::string& key) {
  return json_read::text(json_read::member(object, key));
}

bool versionAccepted(const json& request) {
  const auto found = request.find("v");
  if (found == request.end() || !found->is_number()) {
    return false;  // booleans are not numbers here
  }
  // Cut toward zero first: 1.5 is version 1.
  const auto version = json_read::integer(*found);
  return version && *version == NativeMessaging::protocolVersion;
}

bool dataUsable(const std::optional<std::string>& data) {
  if (!data || data->empty()) {
    return false;
  }
  // Characters never outnumber bytes, so only a long text needs counting.
  return data->size() <= NativeMessaging::maxDataChars ||
         text::characterCount(*data) <= NativeMessaging::maxDataChars;
}

}  // namespace

int NativeMessaging::serve(const Read& read,
                           const Write& write,
                           const BrowserImageClassifying* classifier) {
  int written = 0;
  while (true) {
    const auto request = readFrame(read);
    // The outer level is a frame error, the inner one the end of input, and both stop the loop.
    // After a bad frame the start of the next one is unknown, so reading on would take body bytes
    // for a header.
    if (!request || !*request) {
      return written;
    }
    const auto reply = handle(**request, classifier);
    if (!reply) {
      continue;
    }
    const auto framed = frame(*reply);
    if (!framed) {
      continue;  // too large for the browser to take: the request stays unanswered
    }
    write(*framed);
    ++written;
  }
}

std::expected<std::optional<std::string>, NativeMessaging::FrameError> NativeMessaging::readFrame(
    const Read& read) {
  const auto header = read(kHeaderBytes);
  if (!header || header->empty()) {
    return std::nullopt;
  }
  // One to three bytes mean the input ended inside a header, unlike the empty read above, which is
  // a normal end between frames.
  if (header->size() < kHeaderBytes) {
    return std::unexpected(FrameError::truncated);
  }
  uint32_t length = 0;
  std::memcpy(&length, header->data(), kHeaderBytes);
  // Checked before the body is asked for, so a huge length costs no memory. A body of exactly
  // `maxRequestBytes` still passes.
  if (length > maxRequestBytes) {
    return std::unexpected(FrameError::tooLarge);
  }
  // An empty body rather than none, because none would tell `serve` that the input has ended.
  if (length == 0) {
    return std::string();
  }
  auto body = read(length);
  if (!body || body->size() != length) {
    return std::unexpected(FrameError::truncated);
  }
  return std::move(*body);
}

// Until the id is known to be good there is nothing to address a reply to, so those failures
// return none. From then on each path returns an answer carrying that id.
std::optional<std::string> NativeMessaging::handle(std::string_view bytes,
                                                   const BrowserImageClassifying* classifier) {
  const auto parsed = json_read::parse(bytes);
  if (!parsed || !parsed->is_object()) {
    return std::nullopt;
  }
  const json& request = *parsed;
  const auto id = stringMember(request, "id");
  // `isRequestId` is true for an empty text, hence the separate test for it.
  if (!id || id->empty() || id->size() > kMaxIdLength || !isRequestId(*id)) {
    return std::nullopt;
  }
  const auto type = stringMember(request, "type");
  // The reply names one of the two known types: a missing or unknown type is answered as
  // "classify", not echoed.
  const std::string_view replyType = type == "status" ? "status" : "classify";
  const auto reject = [&](const std::optional<ImageModelCard>& card) {
    return answer(*id, replyType, kRejected, card, std::nullopt);
  };

  // One unknown field rejects the whole request, a status request too.
  for (const auto& [key, value] : request.items()) {
    if (!contains(kRequestFields, key)) {
      return reject(std::nullopt);
    }
  }
  if (!versionAccepted(request) || !type) {
    return reject(std::nullopt);
  }
  if (*type == "status") {
    const GateState state = gate(classifier);
    return answer(*id, replyType, state.state, state.card, std::nullopt);
  }
  if (*type != "classify") {
    return reject(std::nullopt);
  }

  // The gate is asked before the payload is checked so that a rejection can carry the model card.
  // A bad format or unusable data is rejected even when no classifier is ready.
  const GateState state = gate(classifier);
  const auto format = stringMember(request, "format");
  const auto data = stringMember(request, "data");
  if (!format || !contains(kFormats, *format) || !dataUsable(data)) {
    return reject(state.card);
  }
  // Base64 is decoded only past this point, so malformed base64 sent to a classifier that is not
  // ready gets the gate's state, not a rejection.
  if (state.state != kReady || classifier == nullptr) {
    return answer(*id, replyType, state.state, state.card, std::nullopt);
  }
  const auto picture = strictBase64Decode(*data);
  if (!picture) {
    return reject(state.card);
  }
  // The span borrows the bytes of `picture`, which must outlive the call. The declared format is
  // not passed on.
  const auto verdict = classifier->classify(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(picture->data()), picture->size()));
  // A confidence that is not a number cannot be written as JSON: no usable verdict.
  if (!verdict || std::isnan(verdict->confidence)) {
    return answer(*id, replyType, kUnreadable, state.card, std::nullopt);
  }
  return answer(*id, replyType, kOk, state.card, verdict);
}

// The first failing test decides: no classifier or no card, then a card not measured by this
// project, then the classifier's own reason. A model failing both later tests is thus reported as
// not accepted.
NativeMessaging::GateState NativeMessaging::gate(const BrowserImageClassifying* classifier) {
  const auto card = classifier != nullptr ? classifier->card() : std::nullopt;
  if (!card) {
    return {std::string(kUnavailable), std::nullopt};
  }
  if (!card->measuredByThisProject) {
    return {std::string(kModelNotAccepted), card};
  }
  if (classifier->unavailableReason()) {
    return {std::string(kUnavailable), card};
  }
  return {std::string(kReady), card};
}

std::string NativeMessaging::answer(std::string_view id,
                                    std::string_view type,
                                    std::string_view state,
                                    const std::optional<ImageModelCard>& card,
                                    const std::optional<ImageVerdict>& verdict) {
  // nlohmann's objects keep their keys sorted.
  json reply = {
      {"id", id}, {"type", type}, {"state", state}, {"v", protocolVersion}, {"model", nullptr},
  };
  if (card) {
    reply["model"] = {
        {"measured_by_this_project", card->measuredByThisProject},
        {"name", card->name},
        {"version", card->version},
    };
  }
  if (verdict) {
    // 1.2 becomes 1.0, and so does infinity. NaN would pass through the clamp unchanged, which is
    // why `handle` filters it out first.
    reply["confidence"] = std::clamp(verdict->confidence, 0.0, 1.0);
    reply["flagged"] = verdict->flagged;
    // Repaired before it is cut, so the limit counts characters of valid text.
    reply["label"] =
        text::prefixCharacters(text::repairedUtf8(verdict->label), kMaxLabelCharacters);
  }
  // The replace handler puts a substitute character where a string, such as the card's name, is
  // not valid UTF-8; the default handler would throw.
  return reply.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::expected<std::string, NativeMessaging::FrameError> NativeMessaging::frame(
    std::string_view reply) {
  // The limit covers the JSON alone, without the four header bytes, and keeps the length well
  // within 32 bits.
  if (reply.size() > maxResponseBytes) {
    return std::unexpected(FrameError::tooLarge);
  }
  const auto length = static_cast<uint32_t>(reply.size());
  std::string framed(kHeaderBytes, '\0');
  std::memcpy(framed.data(), &length, kHeaderBytes);
  framed.append(reply);
  return framed;
}

bool NativeMessaging::originAllowed(const std::optional<std::string>& origin,
                                    const std::optional<std::vector<std::string>>& allowedIds) {
  constexpr std::string_view kPrefix = "chrome-extension://";
  // A missing list of ids allows nobody; it does not mean "no restriction".
  if (!origin || !allowedIds) {
    return false;
  }
  std::string_view text = *origin;
  // The prefix ends in "/" itself, so the bare prefix must not count as both ends.
  if (text.size() <= kPrefix.size() || !text.starts_with(kPrefix) || !text.ends_with('/')) {
    return false;
  }
  text.remove_prefix(kPrefix.size());
  text.remove_suffix(1);
  // With the 19-character prefix and the closing slash, an acceptable origin is 52 characters
  // long.
  if (text.size() != 32 ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= 'a' && c <= 'p'; })) {
    return false;
  }
  return std::find(allowedIds->begin(), allowedIds->end(), text) != allowedIds->end();
}

bool NativeMessaging::isRequestId(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
  });
}

}  // namespace brindlecove
