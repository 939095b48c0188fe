// The session channel: bytes from a socket split into frames as the newline rule says, and
// every frame either side decodes round-trips through its encoder.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "FuzzCheck.h"
#include "core/session/SessionChannel.h"
#include "core/session/SessionFrameReader.h"
#include "core/base/Text.h"
#include "core/base/UniqueFd.h"

namespace brindlecove {
namespace {

// A short limit, so inputs of a few kilobytes reach the cut-off.
constexpr std::size_t kLongestFrame = 64;

void checkReport(std::string_view frame) {
  const auto report = SessionReport::decode(frame);
  if (!report) {
    return;
  }
  const std::string encoded = report->encoded();
  FUZZ_CHECK(encoded.find('\n') == std::string::npos);
  const auto again = SessionReport::decode(encoded);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(*again == *report);
}

// The daemon escapes plans itself: its frame is byte for byte the JSON library's.
void checkEncodedAsTheLibraryWould(const std::optional<std::string>& plan,
                                   bool armed,
                                   const std::string& encoded) {
  nlohmann::ordered_json object = {{"type", "plan"}, {"armed", armed}};
  if (armed && plan && text::isValidUtf8(*plan)) {
    object["plan"] = *plan;
  }
  FUZZ_CHECK(encoded == object.dump());
}

void checkPlanMessage(std::string_view frame) {
  const auto message = SessionPlanMessage::decode(frame);
  if (!message) {
    return;
  }
  const std::string encoded = encodedPlanFrame(message->plan, message->armed);
  FUZZ_CHECK(encoded.find('\n') == std::string::npos);
  checkEncodedAsTheLibraryWould(message->plan, message->armed, encoded);
  const auto again = SessionPlanMessage::decode(encoded);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(again->type == "plan");
  FUZZ_CHECK(again->armed == message->armed);
  // The plan travels only when armed.
  FUZZ_CHECK(again->plan == (message->armed ? message->plan : std::nullopt));
}

// The frames the reader must give for `bytes`: each newline ends one, and the connection
// ends at the first frame longer than the limit or at the unfinished tail.
std::vector<std::string> expectedFrames(std::string_view bytes) {
  std::vector<std::string> frames;
  std::size_t start = 0;
  for (;;) {
    const std::size_t newline = bytes.find('\n', start);
    if (newline == std::string_view::npos || newline - start > kLongestFrame) {
      return frames;
    }
    frames.emplace_back(bytes.substr(start, newline - start));
    start = newline + 1;
  }
}

// The frames a reader gives for `bytes` sent and then closed, copied (`next`) or not
// (`nextView`).
std::vector<std::string> readFrames(std::string_view bytes, bool copied) {
  int ends[2];
  FUZZ_CHECK(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) == 0);
  UniqueFd reading(ends[0]);
  {
    UniqueFd writing(ends[1]);
    // Inputs are far below a socket's buffer, so one blocking write never waits.
    FUZZ_CHECK(::write(writing.get(), bytes.data(), bytes.size()) ==
               static_cast<ssize_t>(bytes.size()));
  }
  SessionFrameReader reader(reading.get(), kLongestFrame);
  std::vector<std::string> frames;
  if (copied) {
    while (auto frame = reader.next()) {
      frames.push_back(std::move(*frame));
    }
    FUZZ_CHECK(!reader.next().has_value());
  } else {
    while (auto frame = reader.nextView()) {
      frames.emplace_back(*frame);
    }
    FUZZ_CHECK(!reader.nextView().has_value());
  }
  return frames;
}

}  // namespace
}  // namespace brindlecove

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace brindlecove;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  checkReport(bytes);
  checkPlanMessage(bytes);
  if (size <= 65536) {
    const std::vector<std::string> frames = readFrames(bytes, true);
    FUZZ_CHECK(frames == expectedFrames(bytes));
    FUZZ_CHECK(readFrames(bytes, false) == frames);
    for (const std::string& frame : frames) {
      checkReport(frame);
      checkPlanMessage(frame);
    }
  }
  return 0;
}
