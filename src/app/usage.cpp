#include "app/usage.h"

#include <fmt/format.h>

#include <array>

namespace vorlane {
namespace {

constexpr std::string_view kServing = "Serving";
constexpr std::string_view kPages = "Pages and links";
constexpr std::string_view kLimits =
    "Rate limits, each N per minute (a burst of N, refilled evenly over the minute; below 1: the "
    "default)";
constexpr std::string_view kEdge =
    "Connections and time limits (whole seconds and bytes per second; 0 switches a limit off)";
constexpr std::string_view kThreads = "Handler threads and password checks";
constexpr std::string_view kLogs = "Logs and metrics";
constexpr std::string_view kSystem = "Read from the system's environment";

// A number that does not read as a whole decimal integer takes the default, as an unset or empty
// variable does (config.h); the meanings below therefore only say what a valid value does.
constexpr std::array kSettings = {
    SettingDoc{kServing, "VORLANE_ADDR", ":8080",
               "listen address, host:port; an empty host listens on every interface, port 0 takes "
               "any free port"},
    SettingDoc{kServing, "VORLANE_DB", "vorlane.db",
               "the SQLite database file, relative to the working directory unless absolute (the "
               "packaged service sets /var/lib/vorlane/vorlane.db), or a postgres:// or "
               "postgresql:// URL of a PostgreSQL database"},
    SettingDoc{kServing, "VORLANE_DB_CONNECTIONS", "the handler threads, at most 20",
               "connections to PostgreSQL at most"},
    SettingDoc{kServing, "VORLANE_SWEEP_SECONDS", "60", "seconds between sweeps of expired rows"},
    SettingDoc{kServing, "VORLANE_MAX_TEXT", "5242880", "largest paste content in bytes"},
    SettingDoc{kServing, "VORLANE_MAX_ITEM", "26214400",
               "largest can item in bytes, and the memory budget of an upload's text fields"},
    SettingDoc{kServing, "VORLANE_SHUTDOWN_TIMEOUT", "30",
               "seconds a stop lets requests under way finish (0: none; at most 86400)"},
    SettingDoc{kServing, "VORLANE_TRUSTED_PROXIES", "none",
               "reverse proxies whose X-Forwarded-For names the client: addresses and CIDR "
               "ranges, separated by commas or spaces"},
    SettingDoc{kPages, "VORLANE_PAGE_FULL_MAX_BYTES", "1048576",
               "a paste page shows the content whole up to this many bytes, else its first lines "
               "within a quarter of this bound, with links to the whole text (0: no bound)"},
    SettingDoc{kPages, "VORLANE_PAGE_FULL_MAX_LINES", "20000",
               "the same bound in lines (0: no bound)"},
    SettingDoc{kPages, "VORLANE_BASE_URL", "from the request's Host",
               "where absolute links begin, http(s)://host[:port][/path]; X-Forwarded-Proto and "
               "X-Forwarded-Host are believed from trusted proxies only"},
    SettingDoc{kPages, "VORLANE_GIT_URL", "https://example.com/vorlane",
               "the target of the pages' link to the source code"},
    SettingDoc{kLimits, "VORLANE_CANS_PER_MINUTE", "3",
               "can uploads per client, by the API or from the terminal"},
    SettingDoc{kLimits, "VORLANE_PASSWORD_TRIES_PER_MINUTE", "5",
               "password attempts on one paste or can per client (every unlock form post; wrong "
               "passwords through the API)"},
    SettingDoc{kLimits, "VORLANE_RECORD_PASSWORD_TRIES_PER_MINUTE", "20",
               "wrong passwords on one paste or can from all clients together"},
    SettingDoc{kLimits, "VORLANE_MISSES_PER_MINUTE", "600",
               "lookups of ids that name no paste or can, per client; beyond it every lookup is "
               "answered 429"},
    SettingDoc{kEdge, "VORLANE_HEADER_TIMEOUT", "10", "seconds the whole request header may take"},
    SettingDoc{kEdge, "VORLANE_IDLE_TIMEOUT", "60", "seconds a keep-alive connection may wait"},
    SettingDoc{kEdge, "VORLANE_BODY_GRACE", "10", "seconds before a body is held to its rate"},
    SettingDoc{kEdge, "VORLANE_BODY_MIN_RATE", "1024", "body bytes per second after the grace"},
    SettingDoc{kEdge, "VORLANE_BODY_TIMEOUT", "300",
               "seconds a whole request body may take; beyond it 408 (0: no limit)"},
    SettingDoc{kEdge, "VORLANE_SPOOL_BYTES", "2147483648, at most half of TMPDIR's free space",
               "bytes request bodies may hold at once while they arrive, a quarter of it per "
               "client; beyond it 503 (0: no bound)"},
    SettingDoc{kEdge, "VORLANE_WRITE_GRACE", "10", "seconds before an answer is held to its rate"},
    SettingDoc{kEdge, "VORLANE_WRITE_MIN_RATE", "1024", "answer bytes per second after the grace"},
    SettingDoc{kEdge, "VORLANE_MAX_CONNS_PER_IP", "64",
               "open connections per peer address; trusted proxies are exempt"},
    SettingDoc{kEdge, "VORLANE_MAX_CONNS", "the descriptor limit less an eighth, at least 256",
               "open connections in all"},
    SettingDoc{kEdge, "VORLANE_HEADER_BUDGET", "16777216",
               "bytes unfinished headers may hold in all beyond 16 KiB each; beyond it 503"},
    SettingDoc{kEdge, "VORLANE_ANSWER_BUDGET", "1073741824",
               "bytes answers not yet taken by their readers may hold in all, each shared part "
               "counted once; while they hold it every request is answered 503 (0: no bound)"},
    SettingDoc{kEdge, "VORLANE_MAX_PARAMS", "1000",
               "pairs read from a query or form; the rest are ignored"},
    SettingDoc{kThreads, "VORLANE_WORKERS", "4 per core, at least 64", "handler threads at most"},
    SettingDoc{kThreads, "VORLANE_WORKER_QUEUE", "8192",
               "requests waiting for a handler thread; beyond it 503"},
    SettingDoc{kThreads, "VORLANE_PASSWORD_QUEUE", "half the handler threads",
               "password checks waiting for room; beyond it 503"},
    SettingDoc{kThreads, "VORLANE_PASSWORD_WAIT", "5",
               "seconds a password check may wait for room (0: no limit)"},
    SettingDoc{kLogs, "VORLANE_ACCESS_LOG", "on",
               "on or off: one line per request on standard output"},
    SettingDoc{kLogs, "VORLANE_LOG_FORMAT", "plain", "the access log's format, plain or json"},
    SettingDoc{kLogs, "VORLANE_METRICS_ADDR", "none",
               "address of the Prometheus metrics listener, host:port; unset: nothing else "
               "listens"},
    SettingDoc{kSystem, "TMPDIR", "/tmp",
               "an absolute path: where request bodies too large for memory are spooled, in "
               "files that have no name or are removed at once"},
    SettingDoc{kSystem, "NOTIFY_SOCKET", "none",
               "set by systemd for a Type=notify service: the socket told READY=1 once the server "
               "listens and STOPPING=1 when a stop begins"},
};

constexpr std::array kSignals = {
    TermDoc{"SIGTERM, SIGINT",
            "orderly stop: no new connections, idle ones closed, requests under way finish for up "
            "to VORLANE_SHUTDOWN_TIMEOUT seconds, then the database commits what is queued and "
            "closes; exit status 0 (1 when the database could not be closed cleanly). A second "
            "signal during the stop ends the process at once with status 128 + its number. Under "
            "systemd the stop is reported with STOPPING=1 first"},
    TermDoc{"SIGPIPE", "ignored: a client that goes away mid-answer ends only its connection"},
};

constexpr std::array kFiles = {
    TermDoc{"vorlane.db, vorlane.db-wal, vorlane.db-shm",
            "the database (VORLANE_DB) and, while a server runs, its write-ahead log and shared "
            "memory beside it; after an orderly stop the database file alone is whole"},
    TermDoc{"/var/lib/vorlane/vorlane.db",
            "the database of the packaged service, in its systemd state directory"},
    TermDoc{"/etc/default/vorlane",
            "the packaged service's settings, one VAR=value a line (read by systemd, optional)"},
    TermDoc{"/lib/systemd/system/vorlane.service", "the packaged service's systemd unit"},
};

constexpr std::string_view kIntro =
    "Without a command, vorlane serves HTTP until it is stopped. A command works on the database "
    "named by VORLANE_DB, also while a server is using it, and never creates it.";
constexpr std::string_view kSettingsIntro =
    "Environment variables, read once at start. An unset or empty variable takes the default, and "
    "so does a number that does not read as a whole decimal integer.";
constexpr std::string_view kExit =
    "0 on success, 1 when the command failed (check: the database is not intact), 2 on wrong "
    "usage.";

constexpr size_t kWidth = 80;
constexpr size_t kColumn = 28;  // where the text after a command or setting name begins

// A name and its text in two columns: the text starts at kColumn, or on the next line when the
// name leaves no room for it.
void appendTerm(std::string& out, std::string_view name, std::string_view text) {
  std::string head = fmt::format("  {}", name);
  if (head.size() + 1 > kColumn) {
    out += head;
    out += '\n';
    head.clear();
  }
  out += fmt::format("{:<{}}{}\n", head, kColumn, wrapText(text, kWidth, kColumn));
}

// Text for man(7): backslashes written as the escape that prints one, hyphens as minus signs
// (so option names can be searched for and copied), and a line that would begin with a control
// character protected by a zero-width escape.
std::string roff(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '\\') {
      out += "\\e";
    } else if (c == '-') {
      out += "\\-";
    } else {
      out += c;
    }
  }
  if (!out.empty() && (out.front() == '.' || out.front() == '\'')) out.insert(0, "\\&");
  return out;
}

}  // namespace

std::span<const SettingDoc> settingDocs() { return kSettings; }
std::span<const TermDoc> signalDocs() { return kSignals; }
std::span<const TermDoc> fileDocs() { return kFiles; }

std::string wrapText(std::string_view text, size_t width, size_t indent) {
  const size_t room = width > indent ? width - indent : 1;
  std::string out;
  size_t line = 0;  // columns used on the current line, after the indent
  while (!text.empty()) {
    size_t start = text.find_first_not_of(' ');
    if (start == std::string_view::npos) break;
    text.remove_prefix(start);
    size_t end = text.find(' ');
    std::string_view word = text.substr(0, end);
    text.remove_prefix(word.size());
    if (line > 0 && line + 1 + word.size() > room) {
      out += '\n';
      out.append(indent, ' ');
      line = 0;
    } else if (line > 0) {
      out += ' ';
      ++line;
    }
    out += word;
    line += word.size();
  }
  return out;
}

std::string helpText(std::span<const CommandDoc> commands) {
  std::string out = "usage: vorlane [COMMAND [ARGUMENTS]]\n\n";
  out += wrapText(kIntro, kWidth, 0);
  out += "\n\nCommands:\n";
  for (const CommandDoc& c : commands) {
    appendTerm(out, fmt::format("{} {}", c.name, c.synopsis), c.summary);
  }
  out += "\n";
  out += wrapText(fmt::format("Settings. {}", kSettingsIntro), kWidth, 0);
  out += '\n';
  std::string_view group;
  for (const SettingDoc& s : kSettings) {
    if (s.group != group) {
      group = s.group;
      out += fmt::format("\n  {}:\n", wrapText(group, kWidth, 4));
    }
    appendTerm(out, s.name, fmt::format("{} (default: {})", s.meaning, s.fallback));
  }
  out += "\nSignals:\n";
  for (const TermDoc& t : kSignals) appendTerm(out, t.term, t.meaning);
  out += "\nFiles:\n";
  for (const TermDoc& t : kFiles) appendTerm(out, t.term, t.meaning);
  out += "\n";
  out += wrapText(fmt::format("Exit status: {}", kExit), kWidth, 0);
  out += '\n';
  return out;
}

std::string manPage(std::span<const CommandDoc> commands, std::string_view version) {
  std::string out;
  out += ".\\\" Generated from src/app/usage.cpp at build time; edit that file instead.\n";
  out +=
      fmt::format(".TH VORLANE 8 \"\" \"vorlane {}\" \"System Administration\"\n", roff(version));
  out += ".SH NAME\nvorlane \\- self\\-hosted paste service\n";
  out += ".SH SYNOPSIS\n.B vorlane\n.br\n.B vorlane\n.I COMMAND\n[\n.I ARGUMENTS\n]\n";
  out += ".SH DESCRIPTION\n";
  out += roff(
      "vorlane stores pieces of text (pastes) and multi-file bundles (cans) and serves them as "
      "highlighted pages, JSON and raw text over HTTP/1.1. It is configured by environment "
      "variables and keeps all state in one SQLite file.");
  out += "\n.PP\n";
  out += roff(kIntro);
  out += "\n.SH COMMANDS\n";
  for (const CommandDoc& c : commands) {
    out += fmt::format(".TP\n\\fB{}\\fR", roff(c.name));
    if (!c.synopsis.empty()) out += fmt::format(" {}", roff(c.synopsis));
    out += fmt::format("\n{}\n", roff(c.summary));
  }
  out += ".SH ENVIRONMENT\n";
  out += roff(kSettingsIntro);
  out += '\n';
  std::string_view group;
  for (const SettingDoc& s : kSettings) {
    if (s.group != group) {
      group = s.group;
      out += fmt::format(".SS {}\n", roff(group));
    }
    out += fmt::format(".TP\n.B {}\n{}\n(default: {})\n", roff(s.name), roff(s.meaning),
                       roff(s.fallback));
  }
  out += ".SH SIGNALS\n";
  for (const TermDoc& t : kSignals) {
    out += fmt::format(".TP\n.B {}\n{}\n", roff(t.term), roff(t.meaning));
  }
  out += ".SH FILES\n";
  for (const TermDoc& t : kFiles) {
    out += fmt::format(".TP\n.I {}\n{}\n", roff(t.term), roff(t.meaning));
  }
  out += ".SH EXIT STATUS\n";
  out += roff(kExit);
  out += "\n.SH SEE ALSO\n";
  out += roff(
      "The HTTP API is described in /usr/share/doc/vorlane/: api.md for people, openapi.yaml "
      "(OpenAPI 3.1) for tools.");
  out += '\n';
  return out;
}

}  // namespace vorlane
