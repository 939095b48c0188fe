#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/pictures/BrowserImageClassifying.h"
#include "core/pictures/ImageClassifying.h"
#include "core/pictures/ImageModelCard.h"

namespace brindlecove {

// The platform-neutral side of the browser picture check: a browser extension sends
// length-prefixed JSON requests ("status" or "classify") and gets one JSON reply to each
// valid one, framed the same way.
class NativeMessaging {
 public:
  static constexpr std::string_view hostName = "com.brindlecove.visual_filter";
  static constexpr int protocolVersion = 1;
  // Bound the memory one request can take: read, decoded and written.
  static constexpr std::size_t maxRequestBytes = 6'291'456;
  static constexpr std::size_t maxDataChars = 4'194'304;
  static constexpr std::size_t maxResponseBytes = 1'048'576;

  static constexpr std::string_view kReady = "ready";
  static constexpr std::string_view kUnavailable = "unavailable";
  static constexpr std::string_view kModelNotAccepted = "model_not_accepted";
  static constexpr std::string_view kOk = "ok";
  static constexpr std::string_view kUnreadable = "unreadable";
  static constexpr std::string_view kRejected = "rejected";

  // Whether a classifier may be used, and the card the extension is shown.
  struct GateState {
    std::string state;  // kReady, kUnavailable or kModelNotAccepted
    std::optional<ImageModelCard> card;

    friend bool operator==(const GateState&, const GateState&) = default;
  };

  enum class FrameError { truncated, tooLarge };

  // Asked for an exact number of bytes; gives at most that many, fewer only at the end of
  // input, and none or an empty text once the input has ended.
  using Read = std::function<std::optional<std::string>(std::size_t)>;
  // Writes all the bytes it is given.
  using Write = std::function<void(std::string_view)>;

  // Answers frames until the input ends or a frame error; gives the number of replies
  // written. `classifier` may be null.
  static int serve(const Read& read, const Write& write, const BrowserImageClassifying* classifier);

  // The next frame's body; none once the input has ended.
  static std::expected<std::optional<std::string>, FrameError> readFrame(const Read& read);

  // The reply to one request body; none when the request gets no reply at all.
  static std::optional<std::string> handle(std::string_view request,
                                           const BrowserImageClassifying* classifier);

  static GateState gate(const BrowserImageClassifying* classifier);

  // The reply as compact JSON with sorted keys.
  static std::string answer(std::string_view id,
                            std::string_view type,
                            std::string_view state,
                            const std::optional<ImageModelCard>& card,
                            const std::optional<ImageVerdict>& verdict);

  // The reply with its native-order length in front.
  static std::expected<std::string, FrameError> frame(std::string_view reply);

  // True for "chrome-extension://" + an id of exactly 32 letters a to p + "/" when that id
  // is one of `allowedIds`.
  static bool originAllowed(const std::optional<std::string>& origin,
                            const std::optional<std::vector<std::string>>& allowedIds);

  // Whether every character is an ASCII letter or digit, "_" or "-".
  static bool isRequestId(std::string_view text);
};

}  // namespace brindlecove
