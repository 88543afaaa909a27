// The registry against every list made from it: each key and word stands once, and the
// highlighter, the guesser and the classifier know exactly the registry's languages, so that a
// language cannot be half added. The new page's options are checked in web/page_handlers_test.
#include "language/registry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "language/classifier.h"
#include "language/guess.h"
#include "language/highlight.h"
#include "text/case.h"

namespace vorlane {
namespace {

std::vector<std::string> words(std::string_view list) {
  std::vector<std::string> out;
  forEachWord(list, [&](std::string_view w) { out.emplace_back(w); });
  return out;
}

std::string upper(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

bool isKeyByte(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

TEST(Registry, KeysNamesAndWordsStandOnce) {
  std::set<std::string_view> keys, names;
  using Owner = std::map<std::string, std::string_view>;  // word -> key of its entry
  std::map<std::string, Owner> owners;                    // list -> its words
  for (const LanguageEntry& e : languages()) {
    EXPECT_FALSE(e.key.empty());
    EXPECT_TRUE(std::ranges::all_of(e.key, isKeyByte)) << e.key;
    EXPECT_TRUE(keys.insert(e.key).second) << "key twice: " << e.key;
    EXPECT_TRUE(names.insert(e.name).second) << "name twice: " << e.name;
    const std::pair<const char*, std::string_view> lists[] = {
        {"alias", e.aliases}, {"extension", e.extensions},     {"file name", e.fileNames},
        {"mode", e.modes},    {"interpreter", e.interpreters},
    };
    for (const auto& [list, text] : lists) {
      for (const std::string& w : words(text)) {
        EXPECT_FALSE(w.empty()) << e.key << " " << list << " list: \"" << text << "\"";
        const auto [it, fresh] = owners[list].emplace(w, e.key);
        EXPECT_TRUE(fresh) << list << " " << w << " in " << it->second << " and " << e.key;
        if (std::string_view(list) != "file name") {
          EXPECT_EQ(w, text::asciiLowered(w)) << list << " " << w;
        }
      }
    }
    // What no classifier knows, it cannot detect.
    if (e.classified == Classified::kNo) {
      EXPECT_TRUE(e.extensions.empty() && e.fileNames.empty() && e.modes.empty() &&
                  e.interpreters.empty())
          << e.key;
    }
  }
  // An alias that were another language's key would hide that language from the highlighter.
  for (const auto& [alias, key] : owners["alias"]) EXPECT_FALSE(keys.contains(alias)) << alias;
}

TEST(Registry, HighlighterHasExactlyItsRuleSetsAndAliases) {
  std::set<std::string_view> withRules;
  std::map<std::string, std::string, std::less<>> aliases;
  for (const LanguageEntry& e : languages()) {
    if (e.rules != nullptr) withRules.insert(e.key);
    for (const std::string& a : words(e.aliases)) aliases.emplace(a, e.key);
    // Every key and alias resolves to the entry, in any case; plain text to nothing.
    std::vector<std::string> names = words(e.aliases);
    names.emplace_back(e.key);
    for (std::string name : names) {
      std::ranges::transform(name, name.begin(), [](char c) {
        return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
      });
      const auto resolved = resolveLang(name);
      if (e.rules == nullptr) {
        EXPECT_FALSE(resolved) << name;
      } else {
        ASSERT_TRUE(resolved) << name;
        EXPECT_EQ(resolved->key, e.key) << name;
      }
    }
  }
  std::set<std::string_view> highlighted;
  for (const auto& [key, rules] : hlLangs()) highlighted.insert(key);
  EXPECT_EQ(highlighted, withRules);
  EXPECT_EQ(hlAliases(), aliases);
}

// The classifier names the registry's classified languages, detects each by every word of their
// lists, and its model holds exactly the ranked ones (a ranked language added to the registry
// needs the model trained again); the guesser's hint rules name ranked languages and its answers
// are the registry's.
TEST(Registry, ClassifierAndGuesserKnowExactlyItsLanguages) {
  std::vector<std::string_view> classified, ranked;
  for (const LanguageEntry& e : languages()) {
    if (e.classified == Classified::kNo) {
      EXPECT_EQ(normalizeLang(e.name), text::asciiLowered(e.name)) << e.key;
      continue;
    }
    classified.push_back(e.name);
    if (e.classified == Classified::kRanked) ranked.push_back(e.name);
    EXPECT_EQ(normalizeLang(e.name), e.guessAnswer()) << e.key;
    const auto answered = resolveLang(e.guessAnswer());
    ASSERT_TRUE(answered) << e.key;
    EXPECT_EQ(answered->key, e.key);
    for (const std::string& ext : words(e.extensions)) {
      EXPECT_EQ(detectLanguage("dir/file." + ext, "x"), e.name) << ext;
    }
    for (const std::string& file : words(e.fileNames)) {
      EXPECT_EQ(detectLanguage("dir/" + file, "x"), e.name) << file;
    }
    for (const std::string& mode : words(e.modes)) {
      EXPECT_EQ(detectLanguage("", "x -*- mode: " + mode + " -*-\n"), e.name) << mode;
      EXPECT_EQ(detectLanguage("", "x\n# vim: ft=" + mode + "\n"), e.name) << mode;
    }
    for (const std::string& interpreter : words(e.interpreters)) {
      EXPECT_EQ(detectLanguage("", "#!/usr/bin/env " + interpreter + "3\nx\n"), e.name)
          << interpreter;
    }
  }
  std::ranges::sort(classified);
  std::ranges::sort(ranked);
  EXPECT_TRUE(std::ranges::equal(kClassifierLanguages, classified));
  const auto model = classifier_internal::modelLanguages();
  EXPECT_TRUE(std::ranges::equal(
      model, ranked, [](const char* a, std::string_view b) { return std::string_view(a) == b; }));
  for (const hintRule& rule : hintRules()) {
    EXPECT_TRUE(std::ranges::binary_search(ranked, rule.lang)) << rule.lang;
  }
}

// Every key, alias, file name and extension leads back to its own entry, whatever another entry's
// lists hold (a prefix such as "Dockerfile.*" must not take another language's extension).
TEST(Registry, NamesAndFileNamesLeadToTheirEntry) {
  for (const LanguageEntry& e : languages()) {
    std::vector<std::string> names = words(e.aliases);
    names.emplace_back(e.key);
    for (const std::string& name : names) {
      EXPECT_EQ(languageNamed(" " + upper(name) + "\t"), &e) << name;
    }
    for (const std::string& ext : words(e.extensions)) {
      EXPECT_EQ(languageByFileName("dir/file." + ext), &e) << ext;
      EXPECT_EQ(languageByFileName("FILE." + upper(ext)), &e) << ext;
    }
    for (std::string name : words(e.fileNames)) {
      if (name.ends_with('*')) name.back() = 'x';
      EXPECT_EQ(languageByFileName("a/b/" + name), &e) << name;
    }
  }
  for (std::string_view none : {"", "cobol", "auto"}) EXPECT_EQ(languageNamed(none), nullptr);
  for (std::string_view none : {"", "noext", ".py", "a.", "a.py/", "py", "x.zzz"}) {
    EXPECT_EQ(languageByFileName(none), nullptr) << none;
  }
}

}  // namespace
}  // namespace vorlane
