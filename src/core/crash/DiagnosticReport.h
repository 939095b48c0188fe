#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace brindlecove {

// One frame of a crashed stack, as far as it may leave the computer.
struct DiagnosticFrame {
  std::string module;
  std::string function;

  // {"module": text, "function": text}; decoding requires both.
  nlohmann::json encode() const;
  static std::expected<DiagnosticFrame, std::string> decode(const nlohmann::json& value);

  friend bool operator==(const DiagnosticFrame&, const DiagnosticFrame&) = default;
};

// Builds the crash report that the server receives. Only allow-listed module and function
// names leave the computer; everything else of a stack becomes "other".
class DiagnosticReport {
 public:
  struct AllowedModule {
    std::string_view module;
    std::vector<std::string_view> functions;
  };

  static constexpr std::size_t kMaxFrames = 10;
  static constexpr std::size_t kMaxReportBytes = 2'000'000;

  static const std::vector<AllowedModule>& allowed();

  // A fatal signal without further detail.
  static DiagnosticFrame fallbackFrame() { return {"DiagnosticMarker", "signalHandler"}; }

  // The first ten frames, each name outside the allow-list written "other".
  static std::vector<DiagnosticFrame> clean(const std::vector<DiagnosticFrame>& frames);

  // Frames from stack symbol lines: the first allow-listed "Module.function(" in each of
  // the first ten lines, else (other, other).
  static std::vector<DiagnosticFrame> symbols(const std::vector<std::string>& lines);

  // The crashed thread's frames from the bytes of a system crash report (.ips) of the
  // agent; empty when the bytes are not a usable report of it.
  static std::vector<DiagnosticFrame> ips(std::string_view data);

  // The report body: surface, os, kind, fingerprint, summary and payload.
  static nlohmann::json envelope(const std::vector<DiagnosticFrame>& frames);
};

// A list of frames as the JSON array written to diagnostic.pending.
nlohmann::json encodeFrames(const std::vector<DiagnosticFrame>& frames);
// Every element must decode, else none.
std::optional<std::vector<DiagnosticFrame>> decodeFrames(const nlohmann::json& value);

}  // namespace brindlecove
