#include "http/middleware.h"

#include <boost/stacktrace.hpp>
#include <exception>
#include <sstream>
#include <string>
#include <utility>

namespace vorlane::http {

Middleware recoverer(Reporter report) {
  return [report = std::move(report)](ResponseWriter& w, Request& r, const Handler& next) {
    std::string what;
    try {
      next(w, r);
      return;
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
      what = "unknown exception";
    }
    std::ostringstream trace;
    trace << boost::stacktrace::stacktrace();
    // Bold red heading, then the trace, so the failure stands out in a terminal.
    report("\x1b[1;31mpanic: " + what + "\x1b[0m\n" + r.method + " " + r.target + "\n" +
           trace.str());
    if (r.headers.value("Connection") != "Upgrade") w.writeHeader(500);
  };
}

Middleware timeout(std::chrono::steady_clock::duration limit, Reporter report) {
  return [limit, report = std::move(report)](ResponseWriter& w, Request& r, const Handler& next) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    next(w, r);
    if (std::chrono::steady_clock::now() >= deadline) {
      if (w.wroteHeader()) {
        report("superfluous status write: 504 after the answer to " + r.method + " " + r.target);
      } else {
        w.writeHeader(504);
      }
    }
  };
}

}  // namespace vorlane::http
