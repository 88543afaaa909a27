// The orderly stop of the serving process. SIGTERM and SIGINT are blocked in every thread and
// taken by one watcher thread through sigwait, so no handler runs in signal context and the
// server's own threads never see them. The first signal asks the server to drain; a second one
// ends the process at once with status 128 + the signal's number, as a shell reports a process
// ended by that signal.
//
// Used by main only: blockStopSignals before the first thread starts (threads inherit the mask),
// watchStopSignals once the server exists, finishStop after serving has returned. The watcher is
// detached and touches the server only on the first signal; Server::shutdown is thread-safe.
#pragma once

#include <chrono>

#include "http/server.h"
#include "storage/store.h"

namespace vorlane {

// Blocks SIGTERM and SIGINT in the calling thread, and so in every thread it starts afterwards.
// A signal sent before the watcher runs stays pending and is taken by it.
void blockStopSignals();

// Starts the watcher thread. `server` must outlive the process's serving (the watcher only ends
// with the process).
void watchStopSignals(http::Server& server, std::chrono::milliseconds grace);

// After an orderly stop, with no request left: closes the store (its queue committed, the log
// folded into the database file), then logs the one stop line with what was drained. Returns the
// exit status: 0, or 1 when closing the store failed (the line then says why).
int finishStop(Store& store, const http::Server::DrainReport& drained);

}  // namespace vorlane
