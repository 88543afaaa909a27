// Detection half of the classifier (see classifier.h): what a file name or the text itself
// declares. Every pattern here runs on a bounded slice (a few first and last lines), except that
// a line may be long; RE2 keeps each scan linear.
#include <re2/re2.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "language/classifier.h"
#include "language/registry.h"
#include "text/case.h"
#include "text/space.h"

namespace vorlane {
namespace {

// A NUL byte past this many bytes no longer marks the text as binary.
constexpr size_t kBinaryProbeBytes = 8000;
constexpr size_t kModelineLines = 5;          // Vim reads this many first and last lines
constexpr size_t kLocalVariablesTail = 3000;  // Emacs looks for the block this near the end

// The detection tables, made from the registry: each word of an entry's lists names the
// entry's classifier name. Emacs major-mode names (without "-mode") and Vim filetypes share one
// table; the two sets do not conflict.
struct Tables {
  using Map = std::map<std::string, std::string_view, std::less<>>;
  Map modes;         // lower case
  Map interpreters;  // base names after version digits are cut ("python3.11" -> "python")
  Map fileNames;     // whole base names
  std::vector<std::pair<std::string_view, std::string_view>> fileNamePrefixes;  // "Dockerfile."
  Map extensions;                                                               // lower case
  std::vector<std::string_view> names;  // every classified language, in byte order

  Tables() {
    for (const LanguageEntry& e : languages()) {
      if (e.classified == Classified::kNo) continue;
      names.push_back(e.name);
      auto into = [&](Map& m, std::string_view list) {
        forEachWord(list, [&](std::string_view w) { m.emplace(w, e.name); });
      };
      into(modes, e.modes);
      into(interpreters, e.interpreters);
      forEachWord(e.fileNames, [&](std::string_view w) {
        if (w.ends_with('*')) {
          fileNamePrefixes.emplace_back(w.substr(0, w.size() - 1), e.name);
        } else {
          fileNames.emplace(w, e.name);
        }
      });
      into(extensions, e.extensions);
    }
    std::sort(names.begin(), names.end());
  }
};

const Tables& tables() {
  static const Tables* t = new Tables();
  return *t;
}

std::string_view lookup(const Tables::Map& table, std::string_view key) {
  const auto it = table.find(key);
  return it == table.end() ? std::string_view{} : it->second;
}

// White space within a line: everything ASCII calls white space except the line feed.
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; }

// Because '\r' counts as blank, this also drops the carriage return left on lines that end in
// "\r\n".
std::string_view trimBlank(std::string_view s) { return text::trimBytes(s, isBlank); }

struct Patterns {
  // Text after a Vim modeline marker: "vi:", "vim:", "Vim:", "ex:", "vim700:", "vim>700:".
  RE2 vimMarker{R"((?:^|\s)(?:vi|vim|Vim|ex|vim[<=>]?\d+):(.*))"};
  // The option name must start the text or follow white space or a colon, so "soft=4" does not
  // count as "ft=4". The value stops at the first other character: " set ft=html.django: #}"
  // captures "html.django".
  RE2 vimFiletype{R"((?:^|[\s:])(?:ft|filetype|syn|syntax)=([\w+#.-]+))"};
  // The character before "mode" may be neither a word character nor a hyphen, which keeps out
  // names such as "minor-mode:". Only spaces and tabs may separate the colon from the value, so
  // the value is never taken from the next line.
  RE2 emacsMode{R"((?i)(?:^|[^\w-])mode:[ \t]*([^\s;]+))"};
};

const Patterns& patterns() {
  static const Patterns kPatterns;
  return kPatterns;
}

// Language of an Emacs mode or Vim filetype name, matched without regard to case.
std::string_view modeLanguage(std::string_view mode) {
  std::string key = text::asciiLowered(trimBlank(mode));
  if (key.size() > 5 && key.ends_with("-mode")) key.resize(key.size() - 5);
  return lookup(tables().modes, key);
}

// The first n lines, or the last n lines, of s (without their line feeds).
std::vector<std::string_view> firstLines(std::string_view s, size_t n) {
  std::vector<std::string_view> out;
  // A final line feed does not add an empty last line: "a\nb\n" gives "a", "b". The views point
  // into s, which must outlive them.
  while (out.size() < n && !s.empty()) {
    const size_t nl = s.find('\n');
    out.push_back(s.substr(0, nl));
    if (nl == std::string_view::npos) break;
    s.remove_prefix(nl + 1);
  }
  return out;
}

std::vector<std::string_view> lastLines(std::string_view s, size_t n) {
  std::vector<std::string_view> out;
  // Without this, the empty piece after a final line feed would use up one of the n places.
  if (!s.empty() && s.back() == '\n') s.remove_suffix(1);
  while (out.size() < n && !s.empty()) {
    const size_t nl = s.rfind('\n');
    if (nl == std::string_view::npos) {
      out.push_back(s);
      break;
    }
    // Lines are collected from the end, so "a\nb\n" gives "b", "a", and the modeline nearest the
    // end is tried first.
    out.push_back(s.substr(nl + 1));
    // Removes the line together with the line feed before it: for "a\nb", nl is 1 and two bytes
    // go, leaving "a".
    s.remove_suffix(s.size() - nl);
  }
  return out;
}

// "-*- C++ -*-" or "-*- mode: python; coding: utf-8 -*-" on the given line.
std::string_view emacsFirstLine(std::string_view line) {
  const size_t open = line.find("-*-");
  if (open == std::string_view::npos) return {};
  // Searching from open + 3 keeps the closing marker from sharing characters with the opening one,
  // as it would in "-*-*-".
  const size_t close = line.find("-*-", open + 3);
  if (close == std::string_view::npos) return {};
  const std::string_view inner = line.substr(open + 3, close - open - 3);
  // Without a colon the whole inner text is the mode name, as in "-*- C++ -*-"; otherwise it is a
  // list of "key: value" items separated by semicolons.
  if (inner.find(':') == std::string_view::npos) return modeLanguage(inner);
  std::string_view rest = inner;
  while (!rest.empty()) {
    const size_t semi = rest.find(';');
    const std::string_view item = rest.substr(0, semi);
    const size_t colon = item.find(':');
    if (colon != std::string_view::npos &&
        text::asciiLowered(trimBlank(item.substr(0, colon))) == "mode") {
      // The first "mode" item decides, even when its name is unknown and the result is empty.
      return modeLanguage(item.substr(colon + 1));
    }
    if (semi == std::string_view::npos) break;
    rest.remove_prefix(semi + 1);
  }
  return {};
}

// Offset of needle in hay with ASCII case ignored, or npos, so that the result can go straight
// into substr().
size_t findNoCase(std::string_view hay, std::string_view needle) {
  const auto it =
      std::search(hay.begin(), hay.end(), needle.begin(), needle.end(),
                  [](char a, char b) { return text::asciiLower(a) == text::asciiLower(b); });
  return it == hay.end() ? std::string_view::npos : static_cast<size_t>(it - hay.begin());
}

// "Local Variables:" ... "mode: X" ... "End:" near the end of the text.
std::string_view emacsLocalVariables(std::string_view s) {
  // The size test keeps the unsigned subtraction from wrapping round on texts shorter than the
  // tail.
  const std::string_view tail =
      s.substr(s.size() > kLocalVariablesTail ? s.size() - kLocalVariablesTail : 0);
  const size_t start = findNoCase(tail, "Local Variables:");
  if (start == std::string_view::npos) return {};
  // 16 is the length of "Local Variables:"; the two must change together.
  std::string_view block = tail.substr(start + 16);
  // Without an "End:" the length is npos and the block runs to the end of the text.
  block = block.substr(0, findNoCase(block, "End:"));
  re2::StringPiece mode;
  // The pattern needs no start of line, so comment prefixes are passed over: " * mode: c++" gives
  // "c++".
  if (RE2::PartialMatch(block, patterns().emacsMode, &mode)) {
    return modeLanguage({mode.data(), mode.size()});
  }
  return {};
}

// Tries the lines in the order given and returns the first known language. A line whose filetype
// is missing or unknown does not end the search.
std::string_view vimModeline(const std::vector<std::string_view>& lines) {
  const Patterns& p = patterns();
  for (std::string_view line : lines) {
    re2::StringPiece options;
    if (!RE2::PartialMatch(line, p.vimMarker, &options)) continue;
    re2::StringPiece ft;
    if (!RE2::PartialMatch(options, p.vimFiletype, &ft)) continue;
    // "python.django" combines filetypes; the first names the language.
    const std::string_view name(ft.data(), ft.size());
    // Without a dot, find() gives npos and the whole name is kept.
    const std::string_view lang = modeLanguage(name.substr(0, name.find('.')));
    if (!lang.empty()) return lang;
  }
  return {};
}

// Serves both file names and interpreter paths. Just '/' separates parts, and a path ending in '/'
// gives an empty name.
std::string_view baseName(std::string_view path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// "#!/usr/bin/python3.11 -u", "#! /bin/sh", "#!/usr/bin/env -S node --flag", "#!/usr/bin/env
// VAR=1 ruby". An inner Rust attribute "#![...]" names no interpreter and gives "".
std::string_view interpreterLine(std::string_view s) {
  if (!s.starts_with("#!")) return {};
  std::string_view line = s.substr(
      2, s.find('\n') == std::string_view::npos ? std::string_view::npos : s.find('\n') - 2);
  std::vector<std::string_view> words;
  while (true) {
    line = trimBlank(line);
    if (line.empty()) break;
    size_t end = 0;
    while (end < line.size() && !isBlank(line[end])) ++end;
    words.push_back(line.substr(0, end));
    line.remove_prefix(end);
  }
  if (words.empty()) return {};
  size_t i = 0;
  std::string_view name = baseName(words[0]);
  if (name == "env") {
    name = {};
    for (i = 1; i < words.size(); ++i) {
      const std::string_view w = words[i];
      if (w == "-u" || w == "-C" || w == "--unset" || w == "--chdir") {
        ++i;  // option with an argument
        continue;
      }
      if (w.starts_with("-S") && w.size() > 2) {  // "-Spython3": the split string follows -S
        name = baseName(w.substr(2));
        break;
      }
      if (w.starts_with("-") || w.find('=') != std::string_view::npos) continue;
      name = baseName(w);
      break;
    }
  }
  std::string key = text::asciiLowered(name);
  while (!key.empty() && ((key.back() >= '0' && key.back() <= '9') || key.back() == '.')) {
    key.pop_back();
  }
  return lookup(tables().interpreters, key);
}

bool xmlDeclaration(std::string_view s) {
  // The UTF-8 byte order mark goes first, since it would hide both the white space and the
  // declaration after it.
  if (s.starts_with("\xEF\xBB\xBF")) s.remove_prefix(3);
  while (!s.empty() && (isBlank(s.front()) || s.front() == '\n')) s.remove_prefix(1);
  // White space must follow "<?xml", otherwise "<?xml-stylesheet" would pass as a declaration. The
  // size test comes first because it guards s[5].
  return s.size() > 5 && s.starts_with("<?xml") && (isBlank(s[5]) || s[5] == '\n');
}

std::string_view byFileName(std::string_view filename) {
  const std::string_view base = baseName(filename);
  if (const std::string_view lang = lookup(tables().fileNames, base); !lang.empty()) return lang;
  for (const auto& [prefix, lang] : tables().fileNamePrefixes) {
    if (base.starts_with(prefix)) return lang;
  }
  const size_t dot = base.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  return lookup(tables().extensions, text::asciiLowered(base.substr(dot + 1)));
}

}  // namespace

const std::span<const std::string_view> kClassifierLanguages{tables().names};

namespace classifier_internal {
void loadDetection() {
  tables();
  patterns();
}
}  // namespace classifier_internal

// Sources are tried in a fixed order and the first known language wins: file name, Emacs mode
// line, Vim modelines, Emacs local variables, interpreter line, XML declaration. An empty result
// means that none of them named a known language, or that the text looks binary.
std::string detectLanguage(std::string_view filename, std::string_view content) {
  // Runs before the name test, so "main.go" with an early NUL byte gives "" and not "Go".
  if (content.substr(0, kBinaryProbeBytes).find('\0') != std::string_view::npos) return "";
  if (!filename.empty()) {
    if (const std::string_view lang = byFileName(filename); !lang.empty()) return std::string(lang);
  }
  const std::vector<std::string_view> head = firstLines(content, kModelineLines);
  // Emacs reads its mode line from the first line, or the second after an interpreter line.
  if (!head.empty()) {
    std::string_view lang = emacsFirstLine(head[0]);
    // The second line is read just when the first starts with "#!" and named no known mode itself.
    if (lang.empty() && head.size() > 1 && head[0].starts_with("#!"))
      lang = emacsFirstLine(head[1]);
    if (!lang.empty()) return std::string(lang);
  }
  if (const std::string_view lang = vimModeline(head); !lang.empty()) return std::string(lang);
  // In a text of fewer than ten lines the two ranges overlap; scanning a line twice changes
  // nothing, as it found no language the first time.
  if (const std::string_view lang = vimModeline(lastLines(content, kModelineLines));
      !lang.empty()) {
    return std::string(lang);
  }
  if (const std::string_view lang = emacsLocalVariables(content); !lang.empty()) {
    return std::string(lang);
  }
  // Comes after the editor declarations, so "#!/bin/sh" followed by "# -*- mode: ruby -*-" gives
  // Ruby.
  if (const std::string_view lang = interpreterLine(content); !lang.empty()) {
    return std::string(lang);
  }
  if (xmlDeclaration(content)) return "XML";
  return "";
}

}  // namespace vorlane
