/*
 * Runs a Python server for as long as one object lives. The constructor starts the script, waits
 * until a port number appears in a file in the temporary folder and builds the base address from
 * it; the destructor ends the process.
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

// The local family server of tests/support, run as a child process on 127.0.0.1.
class LocalFamilyServer {
 public:
  explicit LocalFamilyServer(bool tls = false) {
    // Without the variable the script is looked up from the current folder.
    const char* source = std::getenv("BRINDLECOVE_SOURCE_DIR");
    const std::string script =
        std::string(source ? source : ".") + "/tests/support/family_server.py";
    const std::string portFile = (dir_ / "port").string();
    // Port 0 asks for any free port, which is why the real one is read back from the file.
    std::vector<std::string> args = {"/usr/bin/python3", script,  "--port", "0",
                                     "--port-file",      portFile};
    if (tls) {
      args.push_back("--tls-dir");
      args.push_back((dir_ / "tls").string());
    }
    // These pointers lead into the strings of args, so args must not change between here and the
    // spawn. The list has to end with a null pointer.
    std::vector<char*> argv;
    for (auto& arg : args) {
      argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    if (::posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
      throw std::runtime_error("could not start the family server");
    }
    // Up to 300 looks 50 ms apart, about 15 s. A file that is missing or still empty leaves the
    // port at 0, and the loop goes on.
    for (int i = 0; i < 300 && port_ == 0; ++i) {
      std::ifstream(portFile) >> port_;
      if (port_ == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    }
    if (port_ == 0) {
      throw std::runtime_error("the family server did not start listening");
    }
    baseUrl_ = std::string(tls ? "https" : "http") + "://" + (tls ? "localhost" : "127.0.0.1") +
               ":" + std::to_string(port_);
  }

  // Waiting reaps the child, and members are destroyed after this body, so the server has ended
  // before its folder object goes.
  ~LocalFamilyServer() {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }

  LocalFamilyServer(const LocalFamilyServer&) = delete;
  LocalFamilyServer& operator=(const LocalFamilyServer&) = delete;

  const std::string& baseUrl() const { return baseUrl_; }
  std::filesystem::path caFile() const { return dir_ / "tls" / "ca.pem"; }

 private:
  TempDir dir_;
  pid_t pid_ = 0;
  int port_ = 0;
  std::string baseUrl_;
};

}  // namespace brindlecove::testing
