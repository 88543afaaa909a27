#include "http/middleware.h"

#include <boost/stacktrace.hpp>
#include <exception>
#include <sstream>
#include <string>
#include <utility>

#include "text/log_text.h"

namespace vorlane::http {
namespace {

// The request as a report names it: the method and the path, without the query, whose values
// may be passwords or tokens. Both are the client's text, so they are cut short (the original
// length noted) and every byte outside printable ASCII is written as %XX: a request cannot fill
// the log or forge its lines.
std::string describe(const Request& r, const RequestIdFormatter& formatId) {
  std::string_view target = r.target;
  std::string out = text::forLog(r.method, 32);
  out.push_back(' ');
  out += text::forLog(target.substr(0, target.find('?')));
  if (r.id != 0) out += " (request " + (formatId ? formatId(r.id) : std::to_string(r.id)) + ")";
  return out;
}

}  // namespace

Middleware recoverer(Reporter report, RequestIdFormatter formatId) {
  return [report = std::move(report), formatId = std::move(formatId)](ResponseWriter& w, Request& r,
                                                                      const Handler& next) {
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
    report("\x1b[1;31mpanic: " + text::forLog(what) + "\x1b[0m\n" + describe(r, formatId) + "\n" +
           trace.str());
    if (r.headers.value("Connection") != "Upgrade") w.writeHeader(500);
  };
}

Middleware timeout(std::chrono::steady_clock::duration limit, Reporter report,
                   RequestIdFormatter formatId) {
  return [limit, report = std::move(report), formatId = std::move(formatId)](
             ResponseWriter& w, Request& r, const Handler& next) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    next(w, r);
    if (std::chrono::steady_clock::now() >= deadline) {
      if (w.wroteHeader()) {
        report("superfluous status write: 504 after the answer to " + describe(r, formatId));
      } else {
        report("deadline passed: " + describe(r, formatId) + ": answered 504");
        w.writeHeader(504);
      }
    }
  };
}

}  // namespace vorlane::http
