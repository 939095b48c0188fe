/*
 * Addresses are checked and split on their written text before libcurl parses them. authorityOf
 * finds the part both writtenHost and parseUrl start from, and urlPart reads pieces out of the
 * parsed handle.
 */
#include "core/base/Url.h"

namespace brindlecove {

std::optional<std::string> urlPart(CURLU* url, CURLUPart part) {
  char* value = nullptr;
  if (curl_url_get(url, part, &value, 0) != CURLUE_OK || value == nullptr) {
    return std::nullopt;
  }
  std::string out(value);
  // libcurl allocated `value`, so it is released with curl_free, after the copy is made.
  curl_free(value);
  return out;
}

std::string_view authorityOf(std::string_view address) {
  const std::size_t start = address.find("://");
  if (start == std::string_view::npos) {
    return {};
  }
  const std::string_view rest = address.substr(start + 3);
  return rest.substr(0, rest.find_first_of("/?#"));
}

std::string_view writtenHost(std::string_view address) {
  std::string_view host = authorityOf(address);
  // The last "@" ends the user part, and brackets are handled before the colon search because an
  // IPv6 host contains colons: "u:p@[::1]:80" gives "[::1]".
  if (const std::size_t at = host.rfind('@'); at != std::string_view::npos) {
    host.remove_prefix(at + 1);
  }
  if (host.starts_with('[')) {
    const std::size_t close = host.find(']');
    return close == std::string_view::npos ? host : host.substr(0, close + 1);
  }
  return host.substr(0, host.find(':'));
}

UrlHandle parseUrl(std::string_view address) {
  // A NUL would cut the text short at c_str(), so libcurl would parse less than the caller passed.
  if (address.find('\0') != std::string_view::npos || authorityOf(address).empty()) {
    return nullptr;
  }
  UrlHandle url(curl_url());
  const std::string text(address);
  if (!url ||
      curl_url_set(url.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return nullptr;
  }
  return url;
}

}  // namespace brindlecove
