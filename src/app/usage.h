// The one description of the binary's interface to operators: its settings (every environment
// variable the process reads, from the settings table of app/config.h), its commands, the signals
// it handles and the files it keeps. `vorlane --help` and the manual page vorlane(8) are both
// rendered from these tables, so the two cannot tell different stories; tools/man_page.cpp writes
// the page at build time.
//
// Used by app/cli (help) and the man page generator. The tables are constants built on first
// use; the renderers are pure functions, safe from any thread.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vorlane {

// One command as the usage line shows it: `vorlane NAME SYNOPSIS`.
struct CommandDoc {
  std::string_view name;
  std::string_view synopsis;
  std::string_view summary;
};

// A signal or a file, with what it means to the process.
struct TermDoc {
  std::string_view term;
  std::string_view meaning;
};

// The signals the serving process reacts to.
std::span<const TermDoc> signalDocs();

// Where the process and the packaged service keep their data and configuration.
std::span<const TermDoc> fileDocs();

// The text of `vorlane --help` for the given commands, lines at most 80 columns wide except where
// a single word is longer.
std::string helpText(std::span<const CommandDoc> commands);

// vorlane(8) in man(7) roff for the given commands; `version` goes into the page's footer.
std::string manPage(std::span<const CommandDoc> commands, std::string_view version);

// `text` broken at spaces into lines of at most `width` columns (a longer word stands alone),
// each but the first prefixed by `indent` spaces; the first line is not indented. Exposed for
// its unit test.
std::string wrapText(std::string_view text, size_t width, size_t indent);

}  // namespace vorlane
