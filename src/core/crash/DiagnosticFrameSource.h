#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <vector>

#include "core/crash/DiagnosticReport.h"

namespace brindlecove {

// Finds the frames to report for a crash that was marked: from the newest of the system's
// crash reports of the agent, else from the frames captured at an uncaught exception, else
// the fixed fallback frame.
class DiagnosticFrameSource {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  static constexpr std::size_t kReportsLookedAt = 3;
  static constexpr std::chrono::seconds kMaxReportAge{86'400};
  static constexpr std::size_t kMaxPendingBytes = 8'192;

  // "Library/Logs/DiagnosticReports" in the home folder of the account the process runs as.
  static std::filesystem::path defaultReportFolder();

  explicit DiagnosticFrameSource(std::filesystem::path reportFolder = defaultReportFolder(),
                                 Clock clock = std::chrono::system_clock::now);

  // The frames; empty when the captured frames say there is nothing to report. Reads the
  // captured frames from `pendingPath` when no crash report gives any. Never fails.
  std::vector<DiagnosticFrame> frames(const std::filesystem::path& pendingPath) const;

 private:
  std::vector<DiagnosticFrame> fromCrashReports() const;
  std::vector<std::filesystem::path> newestReportCandidates() const;

  std::filesystem::path reportFolder_;
  Clock clock_;
};

}  // namespace brindlecove
