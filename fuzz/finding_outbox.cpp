// pending-findings.json: whatever the file holds, the outbox reads it whole or refuses it,
// its batches are what it promises, and what it read survives being written and read again.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "FuzzCheck.h"
#include "ScratchFolder.h"
#include "core/pictures/FindingOutbox.h"
#include "core/base/JsonRead.h"

namespace brindlecove {
namespace {

// The enrollments the file names, as the outbox would read them.
std::set<std::string> enrollmentsIn(std::string_view bytes) {
  std::set<std::string> found;
  const auto document = json_read::parse(bytes);
  if (document && document->is_array()) {
    for (const auto& element : *document) {
      found.insert(json_read::text(json_read::member(element, "enrollment")).value_or(""));
    }
  }
  return found;
}

void checkEnrollment(const fuzz::ScratchFolder& folder, const std::string& enrollment) {
  FindingOutbox outbox(folder.path() / "pending-findings.json", 1'000'000);
  const auto pending = outbox.pending(enrollment);
  if (!pending) {
    FUZZ_CHECK(!pending.error().reason.empty());
    FUZZ_CHECK(!outbox.backlog(enrollment).has_value());
    FUZZ_CHECK(!outbox.nextBatch(enrollment).has_value());
    return;
  }
  FUZZ_CHECK(outbox.backlog(enrollment) == static_cast<int64_t>(pending->size()));
  for (const PendingFinding& finding : *pending) {
    FUZZ_CHECK(finding.enrollment == enrollment);
    FUZZ_CHECK(!finding.id.empty());
    FUZZ_CHECK(finding.kind == "photo" || finding.kind == "video");
  }

  const auto batch = outbox.nextBatch(enrollment);
  FUZZ_CHECK(batch.has_value());
  FUZZ_CHECK(batch->has_value() == !pending->empty());
  if (*batch) {
    const FindingBatch& b = **batch;
    FUZZ_CHECK(!b.entries.empty() &&
               static_cast<int64_t>(b.entries.size()) <= FindingOutbox::perUpload);
    FUZZ_CHECK(b.entries.front() == pending->front());
    for (const PendingFinding& entry : b.entries) {
      FUZZ_CHECK(entry.batchKey() == pending->front().batchKey());
    }
  }

  // Written to a fresh queue and read back: the same findings (a list added at once is not
  // compared with itself).
  const auto copyPath = folder.path() / "copy.json";
  std::filesystem::remove(copyPath);
  FindingOutbox copy(copyPath, 1'000'000);
  FUZZ_CHECK(copy.add(*pending));
  const auto again = copy.pending(enrollment);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(*again == *pending);
}

}  // namespace
}  // namespace brindlecove

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace brindlecove;
  static const fuzz::ScratchFolder folder;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  folder.write(folder.path() / "pending-findings.json", bytes);
  std::set<std::string> enrollments = enrollmentsIn(bytes);
  enrollments.insert("");
  std::size_t checked = 0;
  for (const std::string& enrollment : enrollments) {
    if (++checked > 4) {
      break;
    }
    checkEnrollment(folder, enrollment);
  }
  return 0;
}
