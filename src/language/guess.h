// Language guessing: names the language of a text as a lower-case key ("go", "python", "json",
// "bash", "text", ...) for the guess-language endpoint and the new-paste page. It combines, in a
// fixed order, a strict whole-text JSON check, the classifier's detection (classifier.h), a table
// of regular-expression hints whose matches become the candidates, and the classifier's ranking
// among those candidates.
//
// Synchronisation: guessLang keeps no state. The hint table, its compiled patterns and the
// classifier's model are built once (on first use, or by loadGuesser() at start) and
// only read afterwards; RE2 objects are safe to match from any number of threads at once.
#pragma once

#include <re2/re2.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vorlane {

// One heuristic: the language's classifier name (its registry name, which the classifier's model
// uses) and its pattern.
struct hintRule {
  std::string_view lang;
  std::unique_ptr<const RE2> re;
};

// The 23 heuristics in table order, which is the order of the candidate list and decides the
// fallback. The table in guess.cpp names each rule's language by its registry key. Built on first
// call (with the one-pass matcher behind candidates); a pattern that fails to compile aborts the
// process (the patterns are constants, so that is a build defect, caught by the unit tests).
const std::vector<hintRule>& hintRules();

// What guessLang answers for a classifier language name: its registry entry's guess answer (the
// key, but "c++" for C++), else the name in ASCII lower case (classifier names are ASCII). Never
// fails.
std::string normalizeLang(std::string_view lang);

// The key of the language of s: "" when s is only Unicode white space; "json" when the text
// without surrounding white space starts with "{" or "[" and is exactly one JSON value of any
// depth (json::isValid); the key of what the text declares about
// itself (classifier detection); else "text" when no hint rule matches, the classifier's choice
// among the matching rules' languages, or the first of them in table order. Keys are the hint
// table's names through normalizeLang, plus whatever detection names ("csharp", "json").
// Any bytes are accepted (invalid UTF-8 included); the whole text is examined, in time linear in
// its size.
std::string guessLang(std::string_view s);

// Builds the hint table and the classifier's model now, so that the first request does not pay.
void loadGuesser();

namespace guess_internal {

// The languages of the hint rules that match text, in table order, found in one pass over the
// text: the candidates among which guessLang lets the classifier choose.
std::vector<std::string_view> candidates(std::string_view text);

// The same, by matching each rule on its own: the fallback of candidates() and its reference.
std::vector<std::string_view> candidatesByEachRule(std::string_view text);

}  // namespace guess_internal

}  // namespace vorlane
