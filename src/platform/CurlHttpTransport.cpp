#include "platform/CurlHttpTransport.h"

#include <curl/curl.h>

#include <algorithm>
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

struct Download {
  std::string body;
  std::size_t limit = 0;
  bool tooLarge = false;
};

std::size_t collect(char* data, std::size_t size, std::size_t count, void* context) {
  auto* download = static_cast<Download*>(context);
  const std::size_t bytes = size * count;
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
  const long idleSeconds =
      std::max<long>(1, static_cast<long>((request.idleTimeout.count() + 999) / 1000));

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
  // "No data for this long" ends the request; a slow but moving answer does not.
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, idleSeconds);
  if (request.totalTimeout) {
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(request.totalTimeout->count()));
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &download);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorText);
  if (request.method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    const std::string& body = request.body ? *request.body : std::string();
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(h, CURLOPT_COPYPOSTFIELDS, body.c_str());
  }

  const CURLcode code = curl_easy_perform(h);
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
