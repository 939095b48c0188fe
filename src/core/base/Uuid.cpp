/*
 * Fills 16 random bytes, sets the version and variant bits, and writes them as hexadecimal text.
 */
#include "core/base/Uuid.h"

#include <openssl/rand.h>

#include <array>
#include <cstdint>
#include <random>

namespace brindlecove {

std::string makeUpperCaseUuid() {
  std::array<uint8_t, 16> bytes{};
  // When OpenSSL cannot supply random bytes, the whole array is filled from std::random_device
  // instead.
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    std::random_device device;
    for (auto& b : bytes) {
      b = static_cast<uint8_t>(device());
    }
  }
  bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant

  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) {
      out += '-';
    }
    // The high half comes first: a byte 6 drawn as 0xAB was set to 0x4B above and is written "4B",
    // so the third group starts with 4.
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 0x0F];
  }
  return out;
}

}  // namespace brindlecove
