#pragma once

#include <curl/curl.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace brindlecove {

struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

// One part of a parsed URL as libcurl gives it back; none when the URL has no such part.
std::optional<std::string> urlPart(CURLU* url, CURLUPart part);

// The authority between "scheme://" and the path, query or fragment, as written.
std::string_view authorityOf(std::string_view address);

// The host exactly as the address writes it, before libcurl normalises it: after any user
// part, before any port, an IPv6 host with its brackets.
std::string_view writtenHost(std::string_view address);

// Parses an absolute URL of any scheme with a host; none for text that is not one. libcurl
// alone would read "https:///x" as having the host "x".
UrlHandle parseUrl(std::string_view address);

}  // namespace brindlecove
