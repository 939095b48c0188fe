#include "core/base/Sha256.h"

#include <openssl/evp.h>

#include <array>

namespace brindlecove {

struct Sha256::Context {
  struct Free {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
  };
  std::unique_ptr<EVP_MD_CTX, Free> evp{EVP_MD_CTX_new()};
};

Sha256::Sha256() : context_(std::make_unique<Context>()) {
  // Only an exhausted allocator makes this fail; the digest is then empty, which matches
  // no digest.
  if (context_->evp && EVP_DigestInit_ex(context_->evp.get(), EVP_sha256(), nullptr) != 1) {
    context_->evp.reset();
  }
}

Sha256::~Sha256() = default;

void Sha256::update(std::string_view bytes) {
  if (context_->evp) {
    EVP_DigestUpdate(context_->evp.get(), bytes.data(), bytes.size());
  }
}

std::string Sha256::hexDigest() {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  if (!context_->evp || EVP_DigestFinal_ex(context_->evp.get(), digest.data(), &length) != 1) {
    return {};
  }
  context_->evp.reset();
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    hex += kDigits[digest[i] >> 4];
    hex += kDigits[digest[i] & 0x0F];
  }
  return hex;
}

std::string Sha256::hexOf(std::string_view bytes) {
  Sha256 sha;
  sha.update(bytes);
  return sha.hexDigest();
}

}  // namespace brindlecove
