// The system's crash report (.ips) and the frames captured at a crash: no module or function
// name outside the allow-list ever leaves DiagnosticReport, whatever the report holds.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "FuzzCheck.h"
#include "core/crash/DiagnosticReport.h"
#include "core/base/JsonRead.h"

namespace brindlecove {
namespace {

bool allowed(const std::string& module, const std::string& function) {
  if (module == "other") {
    return function == "other";
  }
  for (const auto& entry : DiagnosticReport::allowed()) {
    if (entry.module == module) {
      return function == "other" || std::find(entry.functions.begin(), entry.functions.end(),
                                              function) != entry.functions.end();
    }
  }
  return false;
}

void checkFrames(const std::vector<DiagnosticFrame>& frames) {
  FUZZ_CHECK(frames.size() <= DiagnosticReport::kMaxFrames);
  for (const DiagnosticFrame& frame : frames) {
    FUZZ_CHECK(allowed(frame.module, frame.function));
  }
}

// Everything the envelope says about the stack: its frames and the summary naming them.
void checkEnvelope(const std::vector<DiagnosticFrame>& frames) {
  const nlohmann::json envelope = DiagnosticReport::envelope(frames);
  const auto sent = decodeFrames(envelope["payload"]["frames"]);
  FUZZ_CHECK(sent.has_value());
  checkFrames(*sent);
  std::string summary = "NativeCrash";
  for (const DiagnosticFrame& frame : *sent) {
    summary += ": " + frame.module + "." + frame.function;
  }
  FUZZ_CHECK(envelope["summary"] == summary);
  FUZZ_CHECK(envelope["fingerprint"].get<std::string>().size() == 64);
}

}  // namespace
}  // namespace brindlecove

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace brindlecove;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::vector<DiagnosticFrame> fromReport = DiagnosticReport::ips(bytes);
  checkFrames(fromReport);
  checkEnvelope(fromReport);

  // The same bytes as captured frames (diagnostic.pending) and as stack symbol lines.
  if (const auto parsed = json_read::parse(bytes)) {
    if (const auto captured = decodeFrames(*parsed)) {
      checkFrames(DiagnosticReport::clean(*captured));
      checkEnvelope(*captured);
    }
  }
  std::vector<std::string> lines;
  for (std::size_t start = 0; start <= bytes.size();) {
    const std::size_t end = std::min(bytes.find('\n', start), bytes.size());
    lines.emplace_back(bytes.substr(start, end - start));
    start = end + 1;
  }
  checkFrames(DiagnosticReport::symbols(lines));
  return 0;
}
