#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/server/HttpTransport.h"

namespace brindlecove {

// Looks up the addresses of one restricted host over a public DNS-over-HTTPS JSON
// interface, never through this computer's resolver (whose answers the hosts file changes).
// An answer counts only when every address in it passes the SafeSearch address policy;
// anything unusual gives an empty list and the caller keeps its last good answer.
class SafeSearchDoHResolver final {
 public:
  // Both the transfer's idle limit and its whole duration, so a stalled lookup ends well
  // within the four seconds a caller may wait.
  static constexpr std::chrono::milliseconds kTimeout{3'000};
  static constexpr std::size_t kMaxAnswerBytes = 65'536;
  // CNAME chains are followed through at most this many names, the target included.
  static constexpr int kMaxChainNames = 9;

  // `endpoint` is the https address of the resolver's JSON interface (path /resolve).
  SafeSearchDoHResolver(HttpTransport& transport, std::string endpoint);

  // The A records of `restrictedHost` (a name of SafeSearchAddressPolicy::targets), or an
  // empty list. Blocks the calling thread for at most about kTimeout.
  std::vector<std::string> resolve(const std::string& restrictedHost) const;

  // The addresses in a JSON answer to the A question for `target`, or an empty list when
  // the answer is malformed, for another question, or holds an unacceptable address.
  static std::vector<std::string> parse(std::string_view body, std::string_view target);

 private:
  HttpTransport& transport_;
  std::string endpoint_;
};

}  // namespace brindlecove
