/*
 * Starts a named server script as a child process and gives tests its address once it listens. The
 * base class does all the work: it spawns the script, polls the port file and stops the child. The
 * derived classes only choose the script and whether it uses TLS.
 */
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/TempDir.h"

extern char** environ;

namespace brindlecove::testing {

// A server script of tests/support (family_server.py, doh_server.py), run as a child
// process on 127.0.0.1; with `tls` it serves HTTPS with a throwaway CA of its own.
class LocalTestServer {
 public:
  // Returns only once the port is known, so a test can connect right away; otherwise it throws.
  LocalTestServer(const std::string& scriptName,
                  bool tls,
                  const std::vector<std::string>& extraArgs = {}) {
    const char* source = std::getenv("BRINDLECOVE_SOURCE_DIR");
    const std::string script = std::string(source ? source : ".") + "/tests/support/" + scriptName;
    const std::string portFile = (dir_ / "port").string();
    std::vector<std::string> args = {"/usr/bin/python3", script,  "--port", "0",
                                     "--port-file",      portFile};
    if (tls) {
      args.push_back("--tls-dir");
      args.push_back((dir_ / "tls").string());
    }
    // Extra arguments must be in place before the pointers below are taken, since growing args
    // could move its strings.
    args.insert(args.end(), extraArgs.begin(), extraArgs.end());
    std::vector<char*> argv;
    for (auto& arg : args) {
      argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    if (::posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
      // No child was started here, so there is none to stop.
      throw std::runtime_error("could not start " + scriptName);
    }
    // The port file doubles as the sign that the server is up: it is read every 50 ms, for about
    // 15 s at most, until it yields a number other than 0.
    for (int i = 0; i < 300 && port_ == 0; ++i) {
      std::ifstream(portFile) >> port_;
      if (port_ == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    }
    if (port_ == 0) {
      stop();  // the destructor does not run for a constructor that throws
      throw std::runtime_error(scriptName + " did not start listening");
    }
    baseUrl_ = std::string(tls ? "https" : "http") + "://" + (tls ? "localhost" : "127.0.0.1") +
               ":" + std::to_string(port_);
  }

  ~LocalTestServer() { stop(); }

  // A copy would hold the same process id and signal that process a second time.
  LocalTestServer(const LocalTestServer&) = delete;
  LocalTestServer& operator=(const LocalTestServer&) = delete;

  const std::string& baseUrl() const { return baseUrl_; }
  // Meaningful only with TLS, since the script is not given this folder otherwise.
  std::filesystem::path caFile() const { return dir_ / "tls" / "ca.pem"; }
  int port() const { return port_; }

 private:
  // Runs once per started child, from the failing constructor or from the destructor. It blocks
  // until the process has exited, so a script that ignored SIGTERM would hang the test here.
  void stop() {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }

  // Declared first and so destroyed last; the constructor needs it for the port file before the
  // child starts.
  TempDir dir_;
  pid_t pid_ = 0;
  int port_ = 0;
  std::string baseUrl_;
};

// The local family server.
class LocalFamilyServer : public LocalTestServer {
 public:
  explicit LocalFamilyServer(bool tls = false) : LocalTestServer("family_server.py", tls) {}
};

// The local DNS-over-HTTPS JSON server, always over TLS.
class LocalDohServer : public LocalTestServer {
 public:
  LocalDohServer() : LocalTestServer("doh_server.py", /*tls=*/true) {}
};

}  // namespace brindlecove::testing
