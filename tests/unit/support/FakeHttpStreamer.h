/*
 * Plays the HTTP server for code that downloads through an HttpStreamer. stream() notes the
 * address, looks it up in a map and loops while redirects are approved, then passes the receiver
 * the head first and the body after it. A receiver that returns false for the head gets no body.
 */
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/server/HttpTransport.h"

namespace brindlecove::testing {

// Serves answers from memory, following a redirect only when the request approves it.
class FakeStreamer final : public HttpStreamer {
 public:
  struct Answer {
    int status = 200;
    std::optional<std::string> location;
    std::string body;
    std::optional<std::uint64_t> announced;
    bool endless = false;
  };

  std::expected<void, std::string> stream(const HttpStreamRequest& request,
                                          HttpStreamReceiver& receiver) override {
    EXPECT_TRUE(request.httpsOnly);
    std::string url = request.url;
    for (;;) {
      // Noted before the lookup, so unknown addresses and every redirect hop are listed too. The
      // hook also runs first and can still change the answer.
      requested.push_back(url);
      if (onRequest) {
        onRequest();
      }
      const auto found = answers.find(url);
      const Answer answer = found == answers.end() ? Answer{404} : found->second;
      // A redirect that is not approved, or has no location, reaches the receiver as an ordinary
      // answer with its 3xx status.
      if (answer.status / 100 == 3 && answer.location && request.followRedirect &&
          request.followRedirect(*answer.location)) {
        url = *answer.location;
        continue;
      }
      // A set size wins even when it contradicts the body; an endless answer announces none;
      // otherwise the body "abc" announces 3.
      const auto announced = answer.announced ? answer.announced
                             : answer.endless ? std::nullopt
                                              : std::optional<std::uint64_t>(answer.body.size());
      if (!receiver.head({answer.status, announced, url})) {
        return {};
      }
      if (!answer.endless) {
        receiver.body(answer.body);
        return {};
      }
      const std::string chunk(4096, 'x');
      // At most 10,000 chunks of 4096 bytes, 40,960,000 in all: a receiver that has not refused by
      // then gets an error instead of a test that hangs.
      for (int sent = 0; sent < 10'000; ++sent) {
        if (!receiver.body(chunk)) {
          return {};
        }
      }
      return std::unexpected("the receiver never stopped an endless answer");
    }
  }

  std::map<std::string, Answer> answers;
  std::vector<std::string> requested;
  std::function<void()> onRequest;
};

}  // namespace brindlecove::testing
