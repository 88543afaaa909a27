// Readiness and stopping reports to the service manager. When systemd starts the process with
// Type=notify it names a datagram socket in NOTIFY_SOCKET; the process sends "READY=1" once it
// listens and "STOPPING=1" when an orderly stop begins, so `systemctl start` returns only when
// requests can be served and dependants are ordered after that. Without NOTIFY_SOCKET every call
// does nothing.
//
// The protocol is one datagram of "KEY=value" lines to a Unix socket (a path, or an abstract name
// written with a leading '@'); a few lines of our own instead of linking libsystemd for them.
// Used by main (ready) and the stop watcher (stopping). Each call opens, sends on and closes its
// own socket, so calls from different threads need no lock.
#pragma once

#include <string_view>

namespace vorlane {

// Sends `state` ("READY=1", "STOPPING=1", or several such lines) to the socket NOTIFY_SOCKET
// names. Returns true when it was sent, false when the variable is unset or empty (nothing to
// do), names no usable socket, or the send failed; a failure is not worth stopping for, since a
// manager that waits for readiness reports its own timeout.
bool notifyServiceManager(std::string_view state);

}  // namespace vorlane
