#include "platform/CurlHttpTransport.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>

namespace brindlecove {
namespace {

struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct ListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

using HeaderList = std::unique_ptr<curl_slist, ListDeleter>;

bool append(HeaderList& list, const std::string& line) {
  curl_slist* grown = curl_slist_append(list.get(), line.c_str());
  if (grown == nullptr) {
    return false;  // the old list is still whole and still owned
  }
  static_cast<void>(list.release());
  list.reset(grown);
  return true;
}

struct MultiDeleter {
  void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};
using MultiHandle = std::unique_ptr<CURLM, MultiDeleter>;

// Keeps an easy handle in a multi handle; it must leave before either is cleaned up.
class Attached {
 public:
  Attached(CURLM* multi, CURL* easy) : multi_(multi), easy_(easy) {
    ok_ = curl_multi_add_handle(multi_, easy_) == CURLM_OK;
  }
  ~Attached() {
    if (ok_) {
      curl_multi_remove_handle(multi_, easy_);
    }
  }
  Attached(const Attached&) = delete;
  Attached& operator=(const Attached&) = delete;
  bool ok() const { return ok_; }

 private:
  CURLM* multi_;
  CURL* easy_;
  bool ok_ = false;
};

using Steady = std::chrono::steady_clock;

struct Download {
  std::string body;
  std::size_t limit = 0;
  bool tooLarge = false;
  // When the last byte of the answer (status line, header or body) arrived.
  Steady::time_point lastByte = Steady::now();
};

std::size_t noteHeader(char*, std::size_t size, std::size_t count, void* context) {
  static_cast<Download*>(context)->lastByte = Steady::now();
  return size * count;
}

std::size_t collect(char* data, std::size_t size, std::size_t count, void* context) {
  auto* download = static_cast<Download*>(context);
  const std::size_t bytes = size * count;
  download->lastByte = Steady::now();
  if (download->body.size() + bytes > download->limit) {
    download->tooLarge = true;
    return 0;  // makes curl stop with a write error
  }
  download->body.append(data, bytes);
  return bytes;
}

// A header line must stay one line: a value with a line break would smuggle another header.
bool safeHeaderText(std::string_view text) {
  return std::none_of(text.begin(), text.end(),
                      [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

std::string silenceText(std::chrono::milliseconds limit) {
  const auto count = limit.count();
  return "no data arrived for " + (count % 1000 == 0 ? std::to_string(count / 1000) + " seconds"
                                                     : std::to_string(count) + " milliseconds");
}

enum class Outcome { finished, silent, failed };

// Runs the transfer, ending it when no byte has arrived for `limit`. A slow answer that keeps
// moving is not cut off, however slow its average; only silence ends it. `result` is curl's
// result of a finished transfer.
Outcome perform(CURL* easy,
                const Download& download,
                std::chrono::milliseconds limit,
                CURLcode& result) {
  MultiHandle multi(curl_multi_init());
  if (!multi) {
    return Outcome::failed;
  }
  const Attached attached(multi.get(), easy);
  if (!attached.ok()) {
    return Outcome::failed;
  }
  for (;;) {
    int running = 0;
    if (curl_multi_perform(multi.get(), &running) != CURLM_OK) {
      return Outcome::failed;
    }
    if (running == 0) {
      break;
    }
    const auto silence = Steady::now() - download.lastByte;
    if (silence >= limit) {
      return Outcome::silent;
    }
    // Wake up when the limit would be reached; curl wakes earlier for its own timers.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(limit - silence);
    const int wait = static_cast<int>(std::clamp<int64_t>(left.count(), 1, 1000));
    if (curl_multi_poll(multi.get(), nullptr, 0, wait, nullptr) != CURLM_OK) {
      return Outcome::failed;
    }
  }
  int queued = 0;
  while (CURLMsg* message = curl_multi_info_read(multi.get(), &queued)) {
    if (message->msg == CURLMSG_DONE && message->easy_handle == easy) {
      result = message->data.result;
      return Outcome::finished;
    }
  }
  return Outcome::failed;
}

}  // namespace

std::expected<HttpResponse, std::string> CurlHttpTransport::send(const HttpRequest& request) {
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) {
    return std::unexpected("the HTTP client could not be started");
  }
  HeaderList headers;
  for (const auto& [name, value] : request.headers) {
    if (!safeHeaderText(name) || !safeHeaderText(value)) {
      return std::unexpected("a request header holds a line break");
    }
    if (!append(headers, name + ": " + value)) {
      return std::unexpected("out of memory");
    }
  }
  // Without this curl would add "Expect: 100-continue" to larger bodies and wait for it.
  if (!append(headers, "Expect:")) {
    return std::unexpected("out of memory");
  }

  const std::size_t limit =
      std::min(options_.maxBodyBytes, request.maxBodyBytes.value_or(options_.maxBodyBytes));
  Download download{.limit = limit};
  char errorText[CURL_ERROR_SIZE] = {};

  CURL* h = easy.get();
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (options_.caFile) {
    curl_easy_setopt(h, CURLOPT_CAINFO, options_.caFile->c_str());
  }
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.idleTimeout.count()));
  if (request.totalTimeout) {
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(request.totalTimeout->count()));
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &download);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, noteHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &download);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorText);
  if (request.method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    const std::string& body = request.body ? *request.body : std::string();
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(h, CURLOPT_COPYPOSTFIELDS, body.c_str());
  }

  download.lastByte = Steady::now();
  CURLcode code = CURLE_OK;
  const Outcome outcome = perform(h, download, request.idleTimeout, code);
  if (outcome == Outcome::silent) {
    return std::unexpected(silenceText(request.idleTimeout));
  }
  if (outcome == Outcome::failed) {
    return std::unexpected("the HTTP client could not run the request");
  }
  if (download.tooLarge) {
    return std::unexpected("the answer is larger than " + std::to_string(limit) + " bytes");
  }
  if (code != CURLE_OK) {
    return std::unexpected(errorText[0] != '\0' ? std::string(errorText)
                                                : std::string(curl_easy_strerror(code)));
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  if (status <= 0) {
    return std::unexpected("no HTTP response");
  }
  return HttpResponse{static_cast<int>(status), std::move(download.body)};
}

}  // namespace brindlecove
