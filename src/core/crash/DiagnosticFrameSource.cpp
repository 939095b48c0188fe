/*
 * Chooses the crash frames to report by trying sources in order of preference. The report folder
 * is listed and cut to a few candidates, and the first one that passes the checks and yields
 * frames wins. Otherwise the pending file is decoded and cleaned, and the fixed fallback comes
 * last. Problems with files or parsing move on to the next source.
 */
#include "core/crash/DiagnosticFrameSource.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>

#include "core/base/FileRead.h"
#include "core/base/JsonRead.h"
#include "core/base/UserAccount.h"

namespace brindlecove {
namespace {

namespace fs = std::filesystem;

bool isAgentReportName(const std::string& name) {
  return name.starts_with("Brindlecove") || name.starts_with("brindlecove-agent");
}

}  // namespace

fs::path DiagnosticFrameSource::defaultReportFolder() {
  const auto account = UserAccount::of(::geteuid());
  if (!account || account->home.empty()) {
    // An empty path cannot be listed, so newestReportCandidates then returns no names and the
    // other sources are used.
    return {};
  }
  return fs::path(account->home) / "Library/Logs/DiagnosticReports";
}

DiagnosticFrameSource::DiagnosticFrameSource(fs::path reportFolder, Clock clock)
    : reportFolder_(std::move(reportFolder)), clock_(std::move(clock)) {}

std::vector<DiagnosticFrame> DiagnosticFrameSource::frames(const fs::path& pendingPath) const {
  if (auto fromReports = fromCrashReports(); !fromReports.empty()) {
    return fromReports;
  }
  if (const auto pending = readRegularFile(pendingPath, kMaxPendingBytes)) {
    const auto parsed = json_read::parse(*pending);
    // A decoded empty array is a valid answer and returns no frames; only an unreadable or
    // malformed file leads to the fallback frame.
    if (const auto captured = parsed ? decodeFrames(*parsed) : std::nullopt) {
      return DiagnosticReport::clean(*captured);
    }
  }
  return {DiagnosticReport::fallbackFrame()};
}

std::vector<fs::path> DiagnosticFrameSource::newestReportCandidates() const {
  std::vector<fs::path> names;
  std::error_code error;
  for (fs::directory_iterator it(reportFolder_, error), end; !error && it != end;
       it.increment(error)) {
    if (isAgentReportName(it->path().filename().string())) {
      names.push_back(it->path());
    }
  }
  // Order comes from the names, not from modification times: among names with the same prefix, the
  // one with the later sortable date comes first.
  std::sort(names.begin(), names.end(), [](const fs::path& a, const fs::path& b) {
    return a.filename().string() > b.filename().string();
  });
  if (names.size() > kReportsLookedAt) {
    names.resize(kReportsLookedAt);
  }
  return names;
}

std::vector<DiagnosticFrame> DiagnosticFrameSource::fromCrashReports() const {
  const auto now = clock_();
  for (const fs::path& path : newestReportCandidates()) {
    struct stat info {};
    // lstat looks at the entry itself, so a symbolic link is skipped instead of followed.
    if (path.extension() != ".ips" || ::lstat(path.c_str(), &info) != 0 || S_ISLNK(info.st_mode) ||
        static_cast<std::size_t>(info.st_size) > DiagnosticReport::kMaxReportBytes) {
      continue;
    }
    const auto modified = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(info.st_mtim.tv_sec) +
            std::chrono::nanoseconds(info.st_mtim.tv_nsec)));
    // A report exactly 86,400 seconds old is already too old; one second less is accepted.
    if (now - modified >= kMaxReportAge) {
      continue;
    }
    const auto contents = readRegularFile(path, DiagnosticReport::kMaxReportBytes);
    if (!contents) {
      continue;
    }
    // A report that yields no frames does not end the search; the next candidate is tried.
    if (auto frames = DiagnosticReport::ips(*contents); !frames.empty()) {
      return frames;
    }
  }
  return {};
}

}  // namespace brindlecove
