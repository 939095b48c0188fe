/*
 * Asks a DNS-over-HTTPS endpoint for the A records of a restricted host and vets the JSON that
 * comes back. resolve checks the host and the endpoint, sends one bounded GET and hands the body
 * to parse, which checks the shape of the answer before followChain walks the aliases to the
 * addresses. Each stage refuses by returning an empty list, so a caller cannot tell a failed
 * transfer from a rejected answer.
 */
#include "core/sites/SafeSearchDoHResolver.h"

#include <optional>
#include <set>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/sites/SafeSearchAddressPolicy.h"

namespace brindlecove {
namespace {

using nlohmann::json;

constexpr int kTypeA = 1;
constexpr int kTypeCname = 5;

// A JSON number (never a boolean) equal to `expected`.
bool numberIs(const json& value, int expected) {
  // Compared as a double, so both 1 and 1.0 match an expected 1, while the string "1" does not.
  return value.is_number() && value.get<double>() == expected;
}

// Null means the key is absent. Otherwise the pointer leads into `object` and lasts no longer than
// it does.
const json* find(const json& object, const char* key) {
  const auto member = object.find(key);
  return member == object.end() ? nullptr : &*member;
}

bool questionIs(const json& answer, const std::string& expectedName) {
  const json* status = find(answer, "Status");
  const json* questions = find(answer, "Question");
  // Status 0 is the DNS code for no error. With exactly one question required, checking the first
  // element checks them all.
  if (status == nullptr || !numberIs(*status, 0) || questions == nullptr ||
      !questions->is_array() || questions->size() != 1) {
    return false;
  }
  const json& question = questions->front();
  if (!question.is_object()) {
    return false;
  }
  const json* name = find(question, "name");
  const json* type = find(question, "type");
  return name != nullptr && name->is_string() && name->get<std::string>() == expectedName &&
         type != nullptr && numberIs(*type, kTypeA);
}

// The records of `type` owned by `name`, compared exactly.
std::vector<const json*> recordsOf(const json& records, int type, const std::string& name) {
  std::vector<const json*> found;
  for (const json& record : records) {
    const json* owner = find(record, "name");
    const json* kind = find(record, "type");
    if (owner != nullptr && owner->is_string() && owner->get<std::string>() == name &&
        kind != nullptr && numberIs(*kind, type)) {
      found.push_back(&record);
    }
  }
  return found;
}

std::optional<std::string> dataOf(const json& record) {
  const json* data = find(record, "data");
  if (data == nullptr || !data->is_string()) {
    return std::nullopt;
  }
  return data->get<std::string>();
}

// Follows the CNAME chain from `target` and returns the A records at its end, all of them
// acceptable for `target` or none at all.
std::vector<std::string> followChain(const json& records, std::string_view target) {
  // Names are matched in absolute form, with the trailing dot, so the dot is added here and to any
  // alias that lacks it below.
  std::string current = std::string(target) + ".";
  std::set<std::string> visited;
  for (int names = 1; names <= SafeSearchDoHResolver::kMaxChainNames; ++names) {
    if (!visited.insert(current).second) {
      return {};  // a loop
    }
    const auto aliases = recordsOf(records, kTypeCname, current);
    // A name can have only one canonical name, so with two aliases there is no single chain to
    // follow.
    if (aliases.size() > 1) {
      return {};
    }
    if (aliases.size() == 1) {
      auto next = dataOf(*aliases.front());
      // The last name allowed may own addresses but not another alias, so with a limit of 9 at
      // most 8 aliases are followed.
      if (!next || names == SafeSearchDoHResolver::kMaxChainNames) {
        return {};
      }
      if (!next->ends_with('.')) {
        next->push_back('.');
      }
      current = std::move(*next);
      continue;
    }
    std::vector<std::string> addresses;
    for (const json* record : recordsOf(records, kTypeA, current)) {
      auto address = dataOf(*record);
      // Checked against the original target rather than the alias reached, because the policy
      // knows only the restricted hosts. One refusal also discards the addresses already
      // collected.
      if (!address || !SafeSearchAddressPolicy::acceptsForTarget(*address, target)) {
        return {};
      }
      addresses.push_back(std::move(*address));
    }
    return addresses;
  }
  return {};
}

}  // namespace

// The transport is kept by reference and must outlive the resolver.
SafeSearchDoHResolver::SafeSearchDoHResolver(HttpTransport& transport, std::string endpoint)
    : transport_(transport), endpoint_(std::move(endpoint)) {}

std::vector<std::string> SafeSearchDoHResolver::resolve(const std::string& restrictedHost) const {
  // Limiting the host to the fixed table is what allows it to go into the query unescaped.
  if (!SafeSearchAddressPolicy::targets().contains(restrictedHost)) {
    return {};
  }
  // The restricted host names need no escaping; an endpoint that is not plain https, or that
  // carries its own query or fragment, cannot form the query address.
  if (!endpoint_.starts_with("https://") ||
      endpoint_.find_first_of("?# \t\r\n") != std::string::npos) {
    return {};
  }
  HttpRequest request;
  request.method = "GET";
  request.url = endpoint_ + "?name=" + restrictedHost + "&type=A";
  request.idleTimeout = kTimeout;
  request.totalTimeout = kTimeout;
  request.maxBodyBytes = kMaxAnswerBytes;

  // Redirects are never followed, so the answer always comes from the address asked.
  const auto response = transport_.send(request);
  // The size is tested here as well as set in the request, so the bound on what gets parsed does
  // not depend on the transport.
  if (!response || response->status != 200 || response->body.size() > kMaxAnswerBytes) {
    return {};
  }
  return parse(response->body, restrictedHost);
}

std::vector<std::string> SafeSearchDoHResolver::parse(std::string_view body,
                                                      std::string_view target) {
  const json answer = json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (!answer.is_object() || !questionIs(answer, std::string(target) + ".")) {
    return {};
  }
  const json* records = find(answer, "Answer");
  if (records == nullptr || !records->is_array()) {
    return {};
  }
  // recordsOf looks up keys in each record, so a single element that is not an object rejects the
  // whole answer first.
  for (const json& record : *records) {
    if (!record.is_object()) {
      return {};
    }
  }
  return followChain(*records, target);
}

}  // namespace brindlecove
