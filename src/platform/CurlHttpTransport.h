#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/server/HttpTransport.h"

namespace brindlecove {

class CurlClientPool;

// HttpTransport over libcurl: http and https only, TLS verification always on, redirects never
// followed, the answer capped while it is read, and the request ended once no byte of the answer
// has arrived for the request's idle timeout. As an HttpStreamer it follows only the redirects
// the request allows, one hop at a time, under the same silence limit.
// One transport keeps its connections open between requests, so that a sync's requests share one
// connection and one TLS session. Safe to use from several threads at once: each request takes a
// handle of its own from a pool, reset before every request so that no header, credential or
// other setting of an earlier request is ever sent again; TLS sessions and resolved names are
// shared between the handles.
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

  CurlHttpTransport();
  explicit CurlHttpTransport(Options options);
  ~CurlHttpTransport() override;
  CurlHttpTransport(const CurlHttpTransport&) = delete;
  CurlHttpTransport& operator=(const CurlHttpTransport&) = delete;

  std::expected<HttpResponse, std::string> send(const HttpRequest& request) override;
  std::expected<void, std::string> stream(const HttpStreamRequest& request,
                                          HttpStreamReceiver& receiver) override;

 private:
  Options options_;
  std::unique_ptr<CurlClientPool> pool_;
};

}  // namespace brindlecove
