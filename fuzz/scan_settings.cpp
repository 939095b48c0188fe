// The scan-settings answer: any object decodes, anything else is refused, and what is read
// keeps the shape the rest of the daemon relies on.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "FuzzCheck.h"
#include "core/base/JsonRead.h"
#include "core/pictures/ScanInstruction.h"
#include "core/base/Text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace brindlecove;
  const auto answer = json_read::parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!answer) {
    return 0;
  }
  const auto instruction = ScanInstruction::decode(*answer);
  FUZZ_CHECK(instruction.has_value() == answer->is_object());
  if (!instruction) {
    FUZZ_CHECK(!instruction.error().empty());
    return 0;
  }
  FUZZ_CHECK(ScanInstruction::decode(*answer) == instruction);
  if (instruction->modelSha256) {
    FUZZ_CHECK(text::lowercased(*instruction->modelSha256) == *instruction->modelSha256);
  }
  if (instruction->modelAccepted()) {
    FUZZ_CHECK(instruction->modelState == "accepted" && !instruction->modelSha256->empty());
  }
  if (instruction->asksForAScan()) {
    FUZZ_CHECK(instruction->scanEnabled && !instruction->scanFolder->empty());
    FUZZ_CHECK(instruction->checkPhotos || instruction->checkVideos);
  }
  // A whole-number version is taken as it stands.
  const auto& version = json_read::member(*answer, "version");
  if (version.is_number_integer() && !version.is_number_unsigned()) {
    FUZZ_CHECK(instruction->version == version.get<int64_t>());
  }
  return 0;
}
