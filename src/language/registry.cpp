#include "language/registry.h"

#include "language/highlight_rules.h"
#include "text/case.h"
#include "text/space.h"

namespace vorlane {
namespace {

namespace hr = highlight_rules;
using enum Classified;

// One entry a language, in the new page's order. scripts/train-classifier.py reads the keys,
// names and `classified` of this table, so each entry stays between its own braces and holds
// none.
constexpr LanguageEntry kLanguages[] = {
    {.key = "go",
     .name = "Go",
     .aliases = "golang",
     .extensions = "go",
     .modes = "go",
     .title = "main.go",
     .onPage = true,
     .classified = kRanked,
     .rules = &hr::go},
    {.key = "python",
     .name = "Python",
     .aliases = "py python3",
     .extensions = "py pyi pyw",
     .modes = "python",
     .interpreters = "jython pypy python",
     .title = "Python.py",
     .onPage = true,
     .classified = kRanked,
     .rules = &hr::python},
    {.key = "javascript",
     .name = "JavaScript",
     .aliases = "js node",
     .extensions = "cjs js jsx mjs",
     .modes = "javascript js js2 rjsx",
     .interpreters = "node nodejs rhino",
     .title = "script.js",
     .onPage = true,
     .classified = kRanked,
     .rules = &hr::javascript},
    {.key = "typescript",
     .name = "TypeScript",
     .aliases = "ts",
     .extensions = "cts mts ts tsx",
     .modes = "typescript",
     .interpreters = "ts-node tsx",
     .title = "index.ts",
     .onPage = true,
     .classified = kRanked,
     .rules = &hr::typescript},
    {.key = "rust",
     .name = "Rust",
     .aliases = "rs",
     .extensions = "rs",
     .modes = "rust rustic",
     .title = "main.rs",
     .onPage = true,
     .classified = kRanked,
     .rules = &hr::rust},
    {.key = "c",
     .name = "C",
     .extensions = "c h",
     .modes = "c",
     .title = "main.c",
     .onPage = true,
     .classified = kRanked,
     .rules = &hr::c},
    {.key = "cpp",
     .name = "C++",
     .aliases = "c++ cxx cc hpp",
     .extensions = "cc cpp cxx hh hpp hxx",
     .modes = "c++ cpp",
     .title = "main.cpp",
     .onPage = true,
     .classified = kRanked,
     .guessed = "c++",
     .rules = &hr::cpp},
    {.key = "java",
     .name = "Java",
     .extensions = "java",
     .modes = "java",
     .interpreters = "java",
     .title = "Main.java",
     .onPage = true,
     .classified = kRanked,
     .rules = &hr::java},
    {.key = "csharp",
     .name = "C#",
     .aliases = "c# cs",
     .extensions = "cs",
     .modes = "cs csharp",
     .interpreters = "dotnet-script",
     .onPage = true,
     .classified = kRanked,
     .rules = &hr::csharp},
    {.key = "bash",
     .name = "Shell",
     .aliases = "sh shell zsh",
     .extensions = "bash ksh sh zsh",
     .modes = "bash ksh sh shell-script zsh",
     .interpreters = "ash bash dash ksh mksh pdksh posh rbash sh yash zsh",
     .title = "script.sh",
     .onPage = true,
     .classified = kRanked,
     .rules = &hr::bash},
    {.key = "sql",
     .name = "SQL",
     .extensions = "sql",
     .modes = "sql",
     .title = "query.sql",
     .onPage = true,
     .classified = kRanked,
     .rules = &hr::sql},
    {.key = "mysql", .name = "MySQL", .aliases = "mariadb", .rules = &hr::mysql},
    {.key = "postgresql",
     .name = "PostgreSQL",
     .aliases = "postgres pgsql plpgsql",
     .rules = &hr::postgresql},
    {.key = "sqlite", .name = "SQLite", .aliases = "sqlite3", .rules = &hr::sqlite},
    {.key = "tsql", .name = "T-SQL", .aliases = "mssql t-sql", .rules = &hr::tsql},
    {.key = "yaml",
     .name = "YAML",
     .aliases = "yml",
     .extensions = "yaml yml",
     .modes = "yaml",
     .title = "config.yaml",
     .onPage = true,
     .classified = kRanked,
     .rules = &hr::yaml},
    {.key = "json",
     .name = "JSON",
     .extensions = "json",
     .modes = "json",
     .title = "data.json",
     .onPage = true,
     .classified = kDetected,
     .rules = &hr::json},
    {.key = "html",
     .name = "HTML",
     .aliases = "htm xhtml",
     .extensions = "htm html xhtml",
     .modes = "html mhtml xhtml",
     .title = "index.html",
     .onPage = true,
     .classified = kRanked,
     .rules = &hr::html},
    {.key = "css",
     .name = "CSS",
     .extensions = "css",
     .modes = "css",
     .title = "style.css",
     .onPage = true,
     .classified = kRanked,
     .rules = &hr::css},
    {.key = "xml",
     .name = "XML",
     .aliases = "svg xsl",
     .extensions = "svg xml xsd xsl xslt",
     .modes = "nxml xml",
     .title = "doc.xml",
     .onPage = true,
     .classified = kRanked,
     .rules = &hr::xml},
    {.key = "php",
     .name = "PHP",
     .extensions = "php",
     .modes = "php",
     .interpreters = "php",
     .title = "index.php",
     .onPage = true,
     .classified = kRanked,
     .rules = &hr::php},
    {.key = "ruby",
     .name = "Ruby",
     .aliases = "rb",
     .extensions = "rake rb",
     .fileNames = "Gemfile Rakefile",
     .modes = "enh-ruby ruby",
     .interpreters = "jruby ruby truffleruby",
     .title = "main.rb",
     .onPage = true,
     .classified = kRanked,
     .rules = &hr::ruby},
    {.key = "perl",
     .name = "Perl",
     .aliases = "pl",
     .extensions = "pl pm",
     .modes = "cperl perl",
     .interpreters = "perl",
     .title = "main.pl",
     .onPage = true,
     .classified = kRanked,
     .rules = &hr::perl},
    {.key = "lua",
     .name = "Lua",
     .extensions = "lua",
     .modes = "lua",
     .interpreters = "lua luajit",
     .title = "main.lua",
     .onPage = true,
     .classified = kRanked,
     .rules = &hr::lua},
    {.key = "dockerfile",
     .name = "Dockerfile",
     .aliases = "docker containerfile",
     .extensions = "dockerfile",
     .fileNames = "Containerfile Dockerfile Dockerfile.*",
     .modes = "dockerfile",
     .title = "Dockerfile",
     .onPage = true,
     .classified = kRanked,
     .rules = &hr::dockerfile},
    {.key = "toml",
     .name = "TOML",
     .extensions = "toml",
     .fileNames = "Cargo.lock",
     .modes = "conf-toml toml",
     .title = "config.toml",
     .onPage = true,
     .classified = kRanked,
     .rules = &hr::toml},
    {.key = "ini",
     .name = "INI",
     .aliases = "cfg conf properties",
     .extensions = "ini",
     .modes = "conf-windows dosini ini",
     .title = "config.ini",
     .onPage = true,
     .classified = kRanked,
     .rules = &hr::ini},
    {.key = "diff",
     .name = "Diff",
     .aliases = "patch",
     .extensions = "diff patch",
     .modes = "diff",
     .title = "changes.diff",
     .onPage = true,
     .classified = kRanked,
     .rules = &hr::diff},
    {.key = "markdown",
     .name = "Markdown",
     .aliases = "md",
     .extensions = "markdown md",
     .modes = "gfm markdown",
     .title = "notes.md",
     .onPage = true,
     .classified = kRanked,
     .rules = &hr::markdown},
    // Plain text: offered and guessed, never highlighted.
    {.key = "text", .name = "Text", .title = "Text.txt", .onPage = true},
};

}  // namespace

std::span<const LanguageEntry> languages() { return kLanguages; }

const LanguageEntry* languageByKey(std::string_view key) {
  for (const LanguageEntry& e : kLanguages) {
    if (e.key == key) return &e;
  }
  return nullptr;
}

const LanguageEntry* languageByName(std::string_view name) {
  for (const LanguageEntry& e : kLanguages) {
    if (e.name == name) return &e;
  }
  return nullptr;
}

namespace {

bool inList(std::string_view list, std::string_view word) {
  bool found = false;
  forEachWord(list, [&](std::string_view w) { found = found || w == word; });
  return found;
}

}  // namespace

const LanguageEntry* languageNamed(std::string_view name) {
  const std::string lowered = text::lowerForAsciiMatch(text::trimSpace(name));
  if (lowered.empty()) return nullptr;
  if (const LanguageEntry* e = languageByKey(lowered)) return e;
  for (const LanguageEntry& e : kLanguages) {
    if (inList(e.aliases, lowered)) return &e;
  }
  return nullptr;
}

const LanguageEntry* languageByFileName(std::string_view fileName) {
  const size_t slash = fileName.rfind('/');
  const std::string_view base =
      slash == std::string_view::npos ? fileName : fileName.substr(slash + 1);
  if (base.empty()) return nullptr;
  for (const LanguageEntry& e : kLanguages) {
    bool named = false;
    forEachWord(e.fileNames, [&](std::string_view w) {
      named = named || (w.ends_with('*') ? base.starts_with(w.substr(0, w.size() - 1)) : w == base);
    });
    if (named) return &e;
  }
  const size_t dot = base.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == base.size()) return nullptr;
  const std::string extension = text::asciiLowered(base.substr(dot + 1));
  for (const LanguageEntry& e : kLanguages) {
    if (inList(e.extensions, extension)) return &e;
  }
  return nullptr;
}

}  // namespace vorlane
