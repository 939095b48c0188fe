#include "agent/TerminationSignal.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <thread>

namespace brindlecove {
namespace {

sigset_t terminationSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

void TerminationSignal::block() {
  const sigset_t set = terminationSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void TerminationSignal::waitInBackground(std::function<void()> onTerminate) {
  std::thread([onTerminate = std::move(onTerminate)] {
    const sigset_t set = terminationSet();
    int signal = 0;
    while (sigwait(&set, &signal) != 0) {
    }
    if (onTerminate) {
      onTerminate();
    }
    // Other threads may be mid-sync: end at once, without running destructors under them.
    _exit(0);
  }).detach();
}

}  // namespace brindlecove
