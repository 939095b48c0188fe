#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace brindlecove {

// A picture finding waiting to be uploaded.
struct PendingFinding {
  std::string id;
  std::string enrollment;
  std::string modelName;
  std::string modelVersion;
  double threshold = 0;
  std::string contentHash;  // lowercase hexadecimal SHA-256, 64 characters
  std::string kind;         // "photo" or "video"
  double confidence = 0;
  std::chrono::system_clock::time_point foundAt;
  int64_t framesSampled = 1;
  int64_t framesFlagged = 1;

  // What findings uploaded together share: enrollment, model name, model version and
  // threshold, joined by "|". It only groups findings and never leaves the process.
  std::string batchKey() const;

  friend bool operator==(const PendingFinding&, const PendingFinding&) = default;
};

// Up to `FindingOutbox::perUpload` findings of one enrollment and one batch key.
struct FindingBatch {
  std::string enrollment;
  std::string modelName;
  std::string modelVersion;
  double threshold = 0;
  std::vector<PendingFinding> entries;

  friend bool operator==(const FindingBatch&, const FindingBatch&) = default;
};

struct OutboxUnavailable {
  std::string reason;

  friend bool operator==(const OutboxUnavailable&, const OutboxUnavailable&) = default;
};

// A bounded, persistent queue of findings kept as one JSON array in one file. The queue
// lives only in the file, so several outboxes on one path see each other's changes; every
// change rewrites the file atomically. Adding is all or nothing.
class FindingOutbox {
 public:
  static constexpr int64_t defaultCapacity = 500;
  static constexpr int64_t perUpload = 200;

  explicit FindingOutbox(std::filesystem::path path, int64_t capacity = defaultCapacity);

  // True when every given finding is queued afterwards (stored now or already there); false
  // when nothing was added (the queue is unreadable, would overflow, or the write failed).
  bool add(const std::vector<PendingFinding>& findings);
  // The enrollment's findings in queue order.
  std::expected<std::vector<PendingFinding>, OutboxUnavailable> pending(
      const std::string& enrollment);
  std::expected<int64_t, OutboxUnavailable> backlog(const std::string& enrollment);
  // The enrollment's oldest finding and those queued after it with the same batch key, at
  // most `perUpload`; none when the enrollment has nothing queued.
  std::expected<std::optional<FindingBatch>, OutboxUnavailable> nextBatch(
      const std::string& enrollment);
  // Removes the enrollment's findings with these ids.
  bool acknowledge(const std::string& enrollment, const std::vector<std::string>& ids);
  // Removes the queue.
  bool clear();

 private:
  std::expected<std::vector<PendingFinding>, OutboxUnavailable> read() const;
  bool write(const std::vector<PendingFinding>& findings) const;

  const std::filesystem::path path_;
  const int64_t capacity_;
  std::mutex gate_;
};

}  // namespace brindlecove
