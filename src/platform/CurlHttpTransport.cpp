#include "platform/CurlHttpTransport.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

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
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;

struct ShareDeleter {
  void operator()(CURLSH* share) const { curl_share_cleanup(share); }
};

// An easy handle with a multi handle of its own, whose connection cache keeps the handle's
// connections open from one request to the next.
struct Client {
  MultiHandle multi{curl_multi_init()};
  EasyHandle easy{curl_easy_init()};
};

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

// Header bytes count as answer bytes for the silence limit; `context` is the time to move on.
std::size_t noteHeader(char*, std::size_t size, std::size_t count, void* context) {
  *static_cast<Steady::time_point*>(context) = Steady::now();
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

// Redirects a stream may take before it gives up following them.
constexpr int kMaxRedirects = 10;

struct Timeouts {
  std::chrono::milliseconds idle;
  std::optional<std::chrono::milliseconds> total;
};

// What every request shares: the address, the schemes, TLS verification always on, no
// redirect followed by curl itself, the connect and total time limits and the fixed addresses
// of the options.
void configure(CURL* h,
               const std::string& url,
               const char* protocols,
               const Timeouts& timeouts,
               const CurlHttpTransport::Options& options,
               curl_slist* resolve,
               char* errorText) {
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, protocols);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (options.caFile) {
    curl_easy_setopt(h, CURLOPT_CAINFO, options.caFile->c_str());
  }
  if (resolve != nullptr) {
    curl_easy_setopt(h, CURLOPT_RESOLVE, resolve);
  }
  // Silence after the connection is ended by `perform`, never by an average-speed rule.
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeouts.idle.count()));
  if (timeouts.total) {
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeouts.total->count()));
  }
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorText);
}

std::expected<HeaderList, std::string> resolveList(const CurlHttpTransport::Options& options) {
  HeaderList list;
  for (const auto& entry : options.resolve) {
    if (!append(list, entry)) {
      return std::unexpected("out of memory");
    }
  }
  return list;
}

std::string failureText(CURLcode code, const char* errorText) {
  return errorText[0] != '\0' ? std::string(errorText) : std::string(curl_easy_strerror(code));
}

// One hop of a stream: hands the answer on, or holds it back while it is a redirect the
// request follows.
struct StreamHop {
  const HttpStreamRequest& request;
  HttpStreamReceiver& receiver;
  CURL* easy;
  bool mayRedirect;
  bool started = false;
  bool stopped = false;
  std::optional<std::string> next;
  // When the last byte of this hop's answer arrived.
  Steady::time_point lastByte = Steady::now();

  // The address to go on to when this answer is a redirect the request follows.
  std::optional<std::string> redirectTarget() const {
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    char* location = nullptr;
    if (!mayRedirect || status < 300 || status > 399 ||
        curl_easy_getinfo(easy, CURLINFO_REDIRECT_URL, &location) != CURLE_OK ||
        location == nullptr || !request.followRedirect) {
      return std::nullopt;
    }
    std::string target(location);
    return request.followRedirect(target) ? std::optional(target) : std::nullopt;
  }

  // Decides, once the headers are in, whether this answer is the final one.
  bool begin() {
    started = true;
    next = redirectTarget();
    if (next) {
      return true;
    }
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    curl_off_t length = -1;
    curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    char* url = nullptr;
    curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &url);
    HttpStreamHead head{static_cast<int>(status),
                        length >= 0 ? std::optional<std::uint64_t>(length) : std::nullopt,
                        url != nullptr ? url : ""};
    stopped = !receiver.head(head);
    return !stopped;
  }
};

std::size_t streamBody(char* data, std::size_t size, std::size_t count, void* context) {
  auto* hop = static_cast<StreamHop*>(context);
  const std::size_t bytes = size * count;
  hop->lastByte = Steady::now();
  if (!hop->started && !hop->begin()) {
    return 0;  // makes curl stop with a write error
  }
  if (hop->next) {
    return bytes;  // the body of a redirect that is followed is not the answer
  }
  if (!hop->receiver.body(std::string_view(data, bytes))) {
    hop->stopped = true;
    return 0;
  }
  return bytes;
}

std::string silenceText(std::chrono::milliseconds limit) {
  const auto count = limit.count();
  return "no data arrived for " + (count % 1000 == 0 ? std::to_string(count / 1000) + " seconds"
                                                     : std::to_string(count) + " milliseconds");
}

enum class Outcome { finished, silent, failed };

// Runs the transfer, ending it when no byte has arrived for `limit`. A slow answer that keeps
// moving is not cut off, however slow its average; only silence ends it. Header bytes are
// noted here; the write callback must set `lastByte` for body bytes. `result` is curl's
// result of a finished transfer.
Outcome perform(Client& client,
                Steady::time_point& lastByte,
                std::chrono::milliseconds limit,
                CURLcode& result) {
  CURL* easy = client.easy.get();
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, noteHeader);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &lastByte);
  lastByte = Steady::now();
  const MultiHandle& multi = client.multi;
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
    const auto silence = Steady::now() - lastByte;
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

// Why a transfer that did not finish failed; none for one that finished.
std::optional<std::string> unfinished(Outcome outcome, std::chrono::milliseconds limit) {
  switch (outcome) {
    case Outcome::finished:
      return std::nullopt;
    case Outcome::silent:
      return silenceText(limit);
    case Outcome::failed:
      break;
  }
  return "the HTTP client could not run the request";
}

// Clients kept between requests; more than this many idle ones are let go.
constexpr std::size_t kIdleClients = 4;

}  // namespace

// The idle clients and what they share. The pool's lock is held only to take or give back a
// client, never across the network; the share's locks only while curl reads or writes the
// TLS session and name caches.
class CurlClientPool {
 public:
  CurlClientPool() : share_(curl_share_init()) {
    if (share_) {
      curl_share_setopt(share_.get(), CURLSHOPT_LOCKFUNC, lock);
      curl_share_setopt(share_.get(), CURLSHOPT_UNLOCKFUNC, unlock);
      curl_share_setopt(share_.get(), CURLSHOPT_USERDATA, this);
      // Connections are not shared: libcurl does not support that across threads.
      curl_share_setopt(share_.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
      curl_share_setopt(share_.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    }
  }
  CurlClientPool(const CurlClientPool&) = delete;
  CurlClientPool& operator=(const CurlClientPool&) = delete;

  // A client reset to curl's defaults, or null when curl could not make one.
  std::unique_ptr<Client> take() {
    std::unique_ptr<Client> client;
    {
      const std::scoped_lock hold(mutex_);
      if (!idle_.empty()) {
        client = std::move(idle_.back());
        idle_.pop_back();
      }
    }
    if (!client) {
      client = std::make_unique<Client>();
      if (!client->multi || !client->easy) {
        return nullptr;
      }
    }
    reset(*client);
    return client;
  }

  void give(std::unique_ptr<Client> client) {
    // Drops what pointed into the finished request (headers, buffers) before it waits.
    reset(*client);
    const std::scoped_lock hold(mutex_);
    if (idle_.size() < kIdleClients) {
      idle_.push_back(std::move(client));
    }
  }

 private:
  // Leaves the live connections, the TLS sessions and the name cache; every option goes.
  void reset(Client& client) const {
    curl_easy_reset(client.easy.get());
    if (share_) {
      curl_easy_setopt(client.easy.get(), CURLOPT_SHARE, share_.get());
    }
  }

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<CurlClientPool*>(self)->locks_.at(data).lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<CurlClientPool*>(self)->locks_.at(data).unlock();
  }

  // Declared in this order so that the clients go before the share and the share before its
  // locks.
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks_;
  std::unique_ptr<CURLSH, ShareDeleter> share_;
  std::mutex mutex_;
  std::vector<std::unique_ptr<Client>> idle_;
};

namespace {

// A client for one request, given back to the pool only when its transfer ended normally.
class Lease {
 public:
  explicit Lease(CurlClientPool& pool) : pool_(pool), client_(pool.take()) {}
  ~Lease() {
    if (client_ && keep_) {
      pool_.give(std::move(client_));
    }
  }
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;

  explicit operator bool() const { return client_ != nullptr; }
  Client& client() { return *client_; }
  void keep() { keep_ = true; }

 private:
  CurlClientPool& pool_;
  std::unique_ptr<Client> client_;
  bool keep_ = false;
};

}  // namespace

CurlHttpTransport::CurlHttpTransport() : CurlHttpTransport(Options{}) {}

CurlHttpTransport::CurlHttpTransport(Options options)
    : options_(std::move(options)), pool_(std::make_unique<CurlClientPool>()) {}

CurlHttpTransport::~CurlHttpTransport() = default;

std::expected<HttpResponse, std::string> CurlHttpTransport::send(const HttpRequest& request) {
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
  auto resolve = resolveList(options_);
  if (!resolve) {
    return std::unexpected(resolve.error());
  }

  Lease lease(*pool_);
  if (!lease) {
    return std::unexpected("the HTTP client could not be started");
  }
  CURL* h = lease.client().easy.get();
  configure(h, request.url, "http,https", {request.idleTimeout, request.totalTimeout}, options_,
            resolve->get(), errorText);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &download);
  if (request.method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    const std::string& body = request.body ? *request.body : std::string();
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(h, CURLOPT_COPYPOSTFIELDS, body.c_str());
  }

  CURLcode code = CURLE_OK;
  const Outcome outcome = perform(lease.client(), download.lastByte, request.idleTimeout, code);
  if (outcome == Outcome::finished) {
    lease.keep();
  }
  if (auto failure = unfinished(outcome, request.idleTimeout)) {
    return std::unexpected(*failure);
  }
  if (download.tooLarge) {
    return std::unexpected("the answer is larger than " + std::to_string(limit) + " bytes");
  }
  if (code != CURLE_OK) {
    return std::unexpected(failureText(code, errorText));
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  if (status <= 0) {
    return std::unexpected("no HTTP response");
  }
  return HttpResponse{static_cast<int>(status), std::move(download.body)};
}

std::expected<void, std::string> CurlHttpTransport::stream(const HttpStreamRequest& request,
                                                           HttpStreamReceiver& receiver) {
  auto resolve = resolveList(options_);
  if (!resolve) {
    return std::unexpected(resolve.error());
  }
  std::string url = request.url;
  for (int hop = 0;; ++hop) {
    // A lease per hop: each starts from curl's defaults, with nothing of the hop before.
    Lease lease(*pool_);
    if (!lease) {
      return std::unexpected("the HTTP client could not be started");
    }
    char errorText[CURL_ERROR_SIZE] = {};
    CURL* h = lease.client().easy.get();
    configure(h, url, request.httpsOnly ? "https" : "http,https",
              {request.idleTimeout, request.totalTimeout}, options_, resolve->get(), errorText);
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    StreamHop state{request, receiver, h, hop < kMaxRedirects};
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, streamBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &state);

    CURLcode code = CURLE_OK;
    const Outcome outcome = perform(lease.client(), state.lastByte, request.idleTimeout, code);
    if (outcome == Outcome::finished) {
      lease.keep();
    }
    if (auto failure = unfinished(outcome, request.idleTimeout)) {
      return std::unexpected(*failure);
    }
    if (state.stopped) {
      return {};
    }
    if (code != CURLE_OK) {
      return std::unexpected(failureText(code, errorText));
    }
    if (!state.started) {
      long status = 0;
      curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
      if (status <= 0) {
        return std::unexpected("no HTTP response");
      }
      state.begin();  // an answer without a body
      if (state.stopped) {
        return {};
      }
    }
    if (!state.next) {
      return {};
    }
    url = *state.next;
  }
}

}  // namespace brindlecove
