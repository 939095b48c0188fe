// media-scan.json: whatever the file holds, loading falls back key by key without failing,
// and what was loaded survives a save and a load unchanged; a second save writes the same
// bytes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "FuzzCheck.h"
#include "ScratchFolder.h"
#include "core/base/FileRead.h"
#include "core/pictures/MediaScanState.h"

namespace brindlecove {
namespace {

void checkSame(const MediaScanState& a, const MediaScanState& b) {
  FUZZ_CHECK(a.checkpoint() == b.checkpoint());
  FUZZ_CHECK(a.scope() == b.scope());
  FUZZ_CHECK(a.lastCompleted() == b.lastCompleted());
  FUZZ_CHECK(a.scannedTotal() == b.scannedTotal());
  FUZZ_CHECK(a.remembered() == b.remembered());
}

std::string contents(const std::filesystem::path& path) {
  auto bytes = readWholeFile(path);
  FUZZ_CHECK(bytes.has_value());
  return *bytes;
}

}  // namespace
}  // namespace brindlecove

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace brindlecove;
  static const fuzz::ScratchFolder folder;
  const auto input = folder.path() / "media-scan.json";
  const auto first = folder.path() / "first.json";
  const auto second = folder.path() / "second.json";
  folder.write(input, std::string_view(reinterpret_cast<const char*>(data), size));

  const MediaScanState loaded = MediaScanState::load(input);
  for (const std::string& hash : loaded.remembered()) {
    FUZZ_CHECK(loaded.hasSeen(hash));
  }
  loaded.save(first);
  const MediaScanState again = MediaScanState::load(first);
  checkSame(loaded, again);
  again.save(second);
  FUZZ_CHECK(contents(first) == contents(second));
  return 0;
}
