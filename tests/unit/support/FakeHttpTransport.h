/*
 * Takes the place of the network for code that sends through an HttpTransport. Answers are used up
 * in the order they were queued, and a queued one may be an error instead of a response.
 */
#pragma once

#include <cstddef>
#include <deque>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "core/server/HttpTransport.h"

namespace brindlecove::testing {

// Records each request and answers from a queue; an empty queue answers 200 with "{}".
class FakeTransport : public HttpTransport {
 public:
  std::expected<HttpResponse, std::string> send(const HttpRequest& request) override {
    requests.push_back(request);
    if (answers.empty()) {
      return HttpResponse{200, "{}"};
    }
    auto answer = answers.front();
    answers.pop_front();
    return answer;
  }

  // Names must match exactly, case included. at() throws when there was no such request, so a
  // missing request is not mistaken for a missing header.
  std::optional<std::string> header(std::size_t at, const std::string& name) const {
    for (const auto& [key, value] : requests.at(at).headers) {
      if (key == name) {
        return value;
      }
    }
    return std::nullopt;
  }

  std::vector<HttpRequest> requests;
  std::deque<std::expected<HttpResponse, std::string>> answers;
};

}  // namespace brindlecove::testing
