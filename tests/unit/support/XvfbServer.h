#pragma once

#include <unistd.h>

#include <memory>
#include <optional>
#include <random>
#include <string>

#include "support/ChildProcess.h"

namespace brindlecove::testing {

// A private X server for one test suite, on a random display number: numbers given out from
// 0 upwards would go straight to the next test's server once this one stops, and a test of a
// display that went away would find another server there.
class XvfbServer {
 public:
  static constexpr const char* kProgram = "/usr/bin/Xvfb";

  static bool installed() { return ::access(kProgram, X_OK) == 0; }

  XvfbServer() {
    // A number that is taken makes the server exit at once; try a few others.
    for (int attempt = 0; attempt < 5 && display_.empty(); ++attempt) {
      start(":" + std::to_string(100 + std::random_device()() % 30000));
    }
  }

  ~XvfbServer() { stop(); }
  XvfbServer(const XvfbServer&) = delete;
  XvfbServer& operator=(const XvfbServer&) = delete;

  bool running() const { return !display_.empty(); }
  const std::string& display() const { return display_; }
  void stop() {
    if (process_) {
      process_->stop();
      process_.reset();
    }
  }

 private:
  void start(const std::string& display) {
    int numberPipe[2];
    if (::pipe2(numberPipe, O_CLOEXEC) != 0) {
      return;
    }
    // The display number comes back on descriptor 3 once the server is ready. Without
    // -noreset the server starts over whenever its last client leaves, and refuses
    // connections meanwhile.
    process_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{kProgram, display, "-displayfd", "3", "-noreset", "-nolisten",
                                 "tcp", "-screen", "0", "320x240x24"},
        std::vector<std::string>{}, numberPipe[1]);
    ::close(numberPipe[1]);
    std::string number;
    pollfd entry{numberPipe[0], POLLIN, 0};
    char c = 0;
    while (::poll(&entry, 1, 20000) > 0 && ::read(numberPipe[0], &c, 1) == 1 && c != '\n') {
      number += c;
    }
    ::close(numberPipe[0]);
    if (number.empty()) {
      stop();
    } else {
      display_ = ":" + number;
    }
  }

  std::unique_ptr<ChildProcess> process_;
  std::string display_;
};

}  // namespace brindlecove::testing
