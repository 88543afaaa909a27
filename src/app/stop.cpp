#include "app/stop.h"

#include <signal.h>
#include <unistd.h>

#include <thread>

#include "app/service_notify.h"
#include "base/log.h"

namespace vorlane {
namespace {

sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

}  // namespace

void blockStopSignals() {
  sigset_t set = stopSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void watchStopSignals(http::Server& server, std::chrono::milliseconds grace) {
  std::thread([&server, grace] {
    sigset_t set = stopSignals();
    // Only the watcher thread uses this flag, so it needs no lock.
    bool stopping = false;
    while (true) {
      int sig = 0;
      if (sigwait(&set, &sig) != 0) continue;
      if (stopping) {
        logf("stop cut short by a second signal ({})", sig == SIGINT ? "SIGINT" : "SIGTERM");
        // _exit runs no destructors or atexit handlers that could delay the end; SIGINT gives 130,
        // SIGTERM 143.
        _exit(128 + sig);
      }
      stopping = true;
      notifyServiceManager("STOPPING=1");
      server.shutdown(grace);
    }
  }).detach();
}

int finishStop(Store& store, const http::Server::DrainReport& drained) {
  auto closed = store.close();
  if (!closed) {
    logf("stopped: {} requests drained, {} connections closed at the deadline; closing {}: {}",
         drained.answered, drained.closedAtDeadline, store.path(), closed.error().message);
    return 1;
  }
  logf("stopped: {} requests drained, {} connections closed at the deadline", drained.answered,
       drained.closedAtDeadline);
  return 0;
}

}  // namespace vorlane
