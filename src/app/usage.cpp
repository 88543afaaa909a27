#include "app/usage.h"

#include <fmt/format.h>

#include <array>

#include "app/config.h"

namespace vorlane {
namespace {

// The exit statuses and the STOPPING=1 report described here are produced in stop.cpp, so a change
// there has to be repeated in this text.
constexpr std::array kSignals = {
    TermDoc{"SIGTERM, SIGINT",
            "orderly stop: no new connections, idle ones closed, requests under way finish for up "
            "to VORLANE_SHUTDOWN_TIMEOUT seconds, then the database commits what is queued and "
            "closes; exit status 0 (1 when the database could not be closed cleanly). A second "
            "signal during the stop ends the process at once with status 128 + its number. Under "
            "systemd the stop is reported with STOPPING=1 first"},
    TermDoc{"SIGPIPE", "ignored: a client that goes away mid-answer ends only its connection"},
};

// In the help only /etc/default/vorlane is short enough to share a line with its text; the other
// terms get a line of their own.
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
    "so does a value that does not read (a number, a size, a word among choices), which the start "
    "names in one warning line. Sizes in bytes may carry a unit: B; K, M, G, T (powers of 1000) or "
    "Ki, Mi, Gi, Ti (powers of 1024), with or without B, in any case (512KiB, 25MiB, 1MB, 2G).";
// The help puts "Exit status: " in front of this, while the man page prints it under its own
// heading, so it has to read well both ways.
constexpr std::string_view kExit =
    "0 on success, 1 when the command failed (check: the database is not intact), 2 on wrong "
    "usage.";

// With these two values the text column of an entry is 80 - 28 = 52 columns wide.
constexpr size_t kWidth = 80;
constexpr size_t kColumn = 28;  // where the text after a command or setting name begins

// A name and its text in two columns: the text starts at kColumn, or on the next line when the
// name leaves no room for it.
void appendTerm(std::string& out, std::string_view name, std::string_view text) {
  std::string head = fmt::format("  {}", name);
  // The extra one keeps at least one space between name and text. A name of 25 bytes makes a head
  // of 27 and stays on the line; one of 26 makes 28 and is written on a line of its own.
  if (head.size() + 1 > kColumn) {
    out += head;
    out += '\n';
    // The emptied head is padded to 28 blanks below, so the text starts in the same column either
    // way.
    head.clear();
  }
  // wrapText indents only the lines after the first, so the padded head has to supply the first
  // line's indent. The inner braces take their width from the second argument, which fixes the
  // order of the three.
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
  // This comes after the loop because inside it the backslash of the escape would itself be
  // escaped. Testing only the first character is enough as long as the text holds no newline. The
  // text .B becomes \&.B and prints as written.
  if (!out.empty() && (out.front() == '.' || out.front() == '\'')) out.insert(0, "\\&");
  return out;
}

}  // namespace

std::span<const TermDoc> signalDocs() { return kSignals; }
std::span<const TermDoc> fileDocs() { return kFiles; }

// Fills each line with as many words as fit. Runs of spaces shrink to one, and blanks at either
// end vanish. The first line gets no indent and the last no newline; callers add both where they
// need them.
std::string wrapText(std::string_view text, size_t width, size_t indent) {
  // The sizes are unsigned, so an indent beyond the width would wrap round to a huge room. One
  // column instead puts every word on its own line.
  const size_t room = width > indent ? width - indent : 1;
  std::string out;
  size_t line = 0;  // columns used on the current line, after the indent
  while (!text.empty()) {
    size_t start = text.find_first_not_of(' ');
    if (start == std::string_view::npos) break;
    text.remove_prefix(start);
    // For the last word find returns npos, and substr then takes all that is left.
    size_t end = text.find(' ');
    std::string_view word = text.substr(0, end);
    text.remove_prefix(word.size());
    // The 1 is the space before the word. With a room of 52 and 45 columns used, a word of 6 still
    // fits (45 + 1 + 6 = 52) and one of 7 moves down. A word longer than the room is never split:
    // it gets its own line and runs past the edge.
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
  for (const Setting& s : kSettings) {
    if (s.group != group) {
      group = s.group;
      out += fmt::format("\n  {}:\n", wrapText(group, kWidth, 4));
    }
    appendTerm(out, s.name, fmt::format("{} (default: {})", s.meaning, settingDefault(s)));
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
  out +=
      ".\\\" Generated from src/app/usage.cpp and src/app/config.h at build time; edit those "
      "instead.\n";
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
  for (const Setting& s : kSettings) {
    if (s.group != group) {
      group = s.group;
      out += fmt::format(".SS {}\n", roff(group));
    }
    out += fmt::format(".TP\n.B {}\n{}\n(default: {})\n", roff(s.name), roff(s.meaning),
                       roff(settingDefault(s)));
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
