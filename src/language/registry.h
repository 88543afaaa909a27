// The language registry: one entry per language this system knows, from which every other list
// of languages is made: the highlighter's rule sets and aliases (highlight.h), the guesser's
// answers (guess.h), the classifier's detection tables and language list (classifier.h), the
// new-paste page's options and default titles, and the training script's language list
// (scripts/train-classifier.py reads this file's table in registry.cpp). Code and data name a
// language by its key; the display name is the spelling of the classifier's trained model and
// its training data, kept so that the generated model stays valid.
//
// Synchronisation: the table is a constant and the lookups keep no state; any number of threads
// may read them at once.
#pragma once

#include <span>
#include <string_view>

namespace vorlane {

struct hlLang;

// What the classifier knows of a language.
enum class Classified {
  kNo,        // nothing: the classifier never names it
  kDetected,  // detection only (file names, mode lines), not the ranking model
  kRanked,    // detection and the ranking model, which is trained on it
};

struct LanguageEntry {
  // The one spelling in code and data: lower case ASCII, unique, the page's option value.
  std::string_view key = {};
  // The name in people's spelling; the classifier's model and its training data use it.
  std::string_view name = {};
  // Lists of words separated by single spaces; a word stands in one entry's list of its kind only.
  std::string_view aliases = {};       // other names the highlighter resolves to the key
  std::string_view extensions = {};    // file name extensions detection reads (lower case, no dot)
  std::string_view fileNames = {};     // base names detection reads; "X*": any starting with X
  std::string_view modes = {};         // Emacs major modes (without "-mode") and Vim filetypes
  std::string_view interpreters = {};  // interpreter base names of a "#!" line, version cut off
  // The new page's title for a text guessed to be this language, or empty for none.
  std::string_view title = {};
  // Whether the new page offers the language in its picker (in table order).
  bool onPage = false;
  Classified classified = Classified::kNo;
  // What guessLang answers for the language when it differs from the key: the endpoint has
  // always answered "c++" for C++ (the highlighter resolves it as an alias).
  std::string_view guessed = {};
  // The highlighter's rule set (highlight_rules.h), or null for plain text.
  hlLang (*rules)() = nullptr;

  // guessed, or the key.
  std::string_view guessAnswer() const { return guessed.empty() ? key : guessed; }
};

// Every entry, in the new page's order.
std::span<const LanguageEntry> languages();

// The entry with the key / the classifier name, or null.
const LanguageEntry* languageByKey(std::string_view key);
const LanguageEntry* languageByName(std::string_view name);

// The entry a paste's language name stands for, as the highlighter resolves names: a key or an
// alias, white space around it trimmed and ASCII case ignored; null for any other name.
const LanguageEntry* languageNamed(std::string_view name);

// The entry a file's name tells, or null: its base name (after the last "/") among an entry's
// file names (exactly, or by a "X*" prefix: "Dockerfile.dev"), else its extension after the last
// dot (ASCII case ignored; a leading dot alone is no extension: ".bashrc") among an entry's
// extensions. Every entry counts, whether or not the classifier knows it.
const LanguageEntry* languageByFileName(std::string_view fileName);

// Calls f(word) for each word of a registry list.
template <typename F>
void forEachWord(std::string_view list, F&& f) {
  while (!list.empty()) {
    const size_t space = list.find(' ');
    f(list.substr(0, space));
    if (space == std::string_view::npos) break;
    list.remove_prefix(space + 1);
  }
}

}  // namespace vorlane
