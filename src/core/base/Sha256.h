#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace brindlecove {

// Incremental SHA-256 through OpenSSL; the digest comes out as lowercase hexadecimal.
// Never throws.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::string_view bytes);
  // Ends the digest; afterwards the object gives only empty digests.
  std::string hexDigest();

  static std::string hexOf(std::string_view bytes);

 private:
  struct Context;
  std::unique_ptr<Context> context_;
};

}  // namespace brindlecove
