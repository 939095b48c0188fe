// The browser's native-messaging stream: whatever the extension sends, every reply is one
// well-formed frame holding one compact JSON object that names the request's id, and no
// more replies go out than requests came in.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "FuzzCheck.h"
#include "core/base/JsonRead.h"
#include "core/pictures/NativeMessaging.h"

namespace brindlecove {
namespace {

// A ready classifier whose verdict depends on the picture's bytes.
class FakeClassifier final : public BrowserImageClassifying {
 public:
  std::optional<ImageModelCard> card() const override {
    ImageModelCard card;
    card.name = "fake";
    card.version = "1";
    card.measuredByThisProject = true;
    return card;
  }
  std::optional<std::string> unavailableReason() const override { return std::nullopt; }
  std::optional<ImageVerdict> classify(std::span<const uint8_t> data) const override {
    if (data.empty() || data[0] == 0) {
      return std::nullopt;
    }
    return ImageVerdict{data[0] > 127, data[0] / 100.0, std::string(data.begin(), data.end())};
  }
};

// Reads the input as the browser's pipe would give it.
class Pipe {
 public:
  explicit Pipe(std::string_view bytes) : bytes_(bytes) {}
  std::optional<std::string> operator()(std::size_t count) {
    const std::string_view piece = bytes_.substr(0, count);
    bytes_.remove_prefix(piece.size());
    return std::string(piece);
  }

 private:
  std::string_view bytes_;
};

void checkReply(std::string_view request, const std::string& reply) {
  FUZZ_CHECK(reply.size() <= NativeMessaging::maxResponseBytes);
  const auto parsed = json_read::parse(reply);
  FUZZ_CHECK(parsed.has_value() && parsed->is_object());
  // Compact, keys sorted: exactly what the JSON library writes for the same value.
  FUZZ_CHECK(parsed->dump() == reply);
  const auto asked = json_read::parse(request);
  FUZZ_CHECK(asked.has_value() && asked->is_object());
  const auto id = json_read::text(json_read::member(*parsed, "id"));
  FUZZ_CHECK(id.has_value() && NativeMessaging::isRequestId(*id));
  FUZZ_CHECK(json_read::member(*asked, "id") == *id);
  FUZZ_CHECK(json_read::member(*parsed, "v") == NativeMessaging::protocolVersion);
}

}  // namespace
}  // namespace brindlecove

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace brindlecove;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const FakeClassifier classifier;

  // The whole input as one request body, with and without a classifier.
  for (const BrowserImageClassifying* used :
       {static_cast<const BrowserImageClassifying*>(nullptr),
        static_cast<const BrowserImageClassifying*>(&classifier)}) {
    if (const auto reply = NativeMessaging::handle(bytes, used)) {
      checkReply(bytes, *reply);
    }
  }

  // The whole input as a stream of frames: each request is read whole, each reply framed.
  std::vector<std::string> requests;
  {
    Pipe pipe(bytes);
    while (true) {
      const auto request = NativeMessaging::readFrame(std::ref(pipe));
      if (!request || !*request) {
        break;
      }
      FUZZ_CHECK((*request)->size() <= NativeMessaging::maxRequestBytes);
      requests.push_back(std::move(**request));
    }
  }
  std::string written;
  Pipe pipe(bytes);
  const int replies = NativeMessaging::serve(
      std::ref(pipe), [&written](std::string_view out) { written.append(out); }, &classifier);
  FUZZ_CHECK(replies >= 0 && static_cast<std::size_t>(replies) <= requests.size());
  Pipe out(written);
  int framed = 0;
  while (true) {
    const auto reply = NativeMessaging::readFrame(std::ref(out));
    FUZZ_CHECK(reply.has_value());
    if (!*reply) {
      break;
    }
    ++framed;
    const auto parsed = json_read::parse(**reply);
    FUZZ_CHECK(parsed.has_value() && parsed->is_object());
    const auto asked = std::find_if(requests.begin(), requests.end(), [&](const std::string& r) {
      const auto request = json_read::parse(r);
      return request && json_read::member(*request, "id") == json_read::member(*parsed, "id");
    });
    FUZZ_CHECK(asked != requests.end());
    checkReply(*asked, **reply);
  }
  FUZZ_CHECK(framed == replies);
  return 0;
}
