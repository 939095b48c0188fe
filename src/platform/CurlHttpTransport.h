#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "core/HttpTransport.h"

namespace brindlecove {

// HttpTransport over libcurl: one easy handle per request, http and https only, TLS
// verification always on, redirects never followed, the answer capped while it is read, and
// the request ended once no byte of the answer has arrived for the request's idle timeout.
// As an HttpStreamer it follows only the redirects the request allows, one hop at a time, under
// the same silence limit.
class CurlHttpTransport final : public HttpTransport, public HttpStreamer {
 public:
  struct Options {
    // Certificate authorities to trust instead of the system's (tests use a throwaway CA).
    std::optional<std::string> caFile;
    // An answer larger than this is a failure, not a truncated body.
    std::size_t maxBodyBytes = 16 * 1024 * 1024;
    // Fixed addresses for host names, as "host:port:address" (tests map a name to 127.0.0.1).
    std::vector<std::string> resolve;
  };

  CurlHttpTransport() = default;
  explicit CurlHttpTransport(Options options) : options_(std::move(options)) {}

  std::expected<HttpResponse, std::string> send(const HttpRequest& request) override;
  std::expected<void, std::string> stream(const HttpStreamRequest& request,
                                          HttpStreamReceiver& receiver) override;

 private:
  Options options_;
};

}  // namespace brindlecove
