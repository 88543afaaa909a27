#include "language/highlight.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "language/highlight_scan.h"
#include "text/case.h"
#include "text/escape.h"
#include "text/space.h"

namespace vorlane {
namespace {

constexpr std::string_view kGoWords =
    "break case chan const continue default defer else fallthrough for func go goto if import "
    "interface map package range return select struct switch type var nil true false string int "
    "int64 int32 uint byte rune bool float64 float32 error make new len cap append panic recover";
constexpr std::string_view kPythonWords =
    "and as assert async await break class continue def del elif else except False finally for "
    "from global if import in is lambda None nonlocal not or pass raise return True try while with "
    "yield self print len range str int float list dict set tuple open";
constexpr std::string_view kJavascriptWords =
    "async await break case catch class const continue debugger default delete do else export "
    "extends finally for function if import in instanceof let new null of return static super "
    "switch this throw true false try typeof undefined var void while with yield console log "
    "document window Math JSON Array Object String Number Boolean Promise";
constexpr std::string_view kJsonWords = "true false null";
constexpr std::string_view kBashWords =
    "if then else elif fi for while do done case esac function return exit local export echo cd "
    "ls grep awk sed cat curl sudo apt git make echo read shift set unset trap source alias printf "
    "test rm mv cp mkdir chmod chown";
constexpr std::string_view kSqlWords =
    "SELECT FROM WHERE INSERT INTO VALUES UPDATE SET DELETE CREATE TABLE DROP ALTER INDEX JOIN "
    "LEFT RIGHT INNER OUTER ON GROUP BY ORDER HAVING LIMIT OFFSET AND OR NOT NULL IS IN AS "
    "DISTINCT "
    "UNION ALL PRIMARY KEY FOREIGN REFERENCES DEFAULT UNIQUE CHECK VIEW WITH RETURNING EXISTS CASE "
    "WHEN THEN ELSE END COUNT SUM AVG MIN MAX";

// Keywords of the rule sets with a scanner of their own: the reserved words, literals and the
// built-in type names, which read as keywords in code.
constexpr std::string_view kCWords =
    "auto break case char const continue default do double else enum extern float for goto if "
    "inline int long register restrict return short signed sizeof static struct switch typedef "
    "union unsigned void volatile while _Bool _Complex _Atomic _Static_assert _Noreturn "
    "_Thread_local _Alignas _Alignof _Generic bool true false NULL size_t ssize_t int8_t int16_t "
    "int32_t int64_t uint8_t uint16_t uint32_t uint64_t intptr_t uintptr_t FILE";
constexpr std::string_view kCppExtraWords =
    "alignas alignof and and_eq asm catch char8_t char16_t char32_t class co_await co_return "
    "co_yield compl concept consteval constexpr constinit const_cast decltype delete dynamic_cast "
    "explicit export final friend module mutable namespace new noexcept not not_eq nullptr "
    "operator or or_eq override private protected public reinterpret_cast requires static_assert "
    "static_cast template this thread_local throw try typeid typename using virtual wchar_t xor "
    "xor_eq std string vector";
constexpr std::string_view kCsharpWords =
    "abstract as base bool break byte case catch char checked class const continue decimal "
    "default delegate do double else enum event explicit extern false finally fixed float for "
    "foreach goto if implicit in int interface internal is lock long namespace new null object "
    "operator out override params private protected public readonly ref return sbyte sealed short "
    "sizeof stackalloc static string struct switch this throw true try typeof uint ulong "
    "unchecked unsafe ushort using virtual void volatile while add alias async await by dynamic "
    "get global init let nameof notnull partial record remove required select set value var when "
    "where with yield";
constexpr std::string_view kJavaWords =
    "abstract assert boolean break byte case catch char class const continue default do double "
    "else enum extends final finally float for goto if implements import instanceof int "
    "interface long native new package private protected public return short static strictfp "
    "super switch synchronized this throw throws transient try void volatile while var record "
    "sealed permits yield true false null String";
constexpr std::string_view kRustWords =
    "as async await break const continue crate dyn else enum extern false fn for if impl in let "
    "loop match mod move mut pub ref return self Self static struct super trait true type union "
    "unsafe use where while macro_rules i8 i16 i32 i64 i128 isize u8 u16 u32 u64 u128 usize f32 "
    "f64 bool char str String Vec Option Some None Result Ok Err Box";
constexpr std::string_view kTypescriptExtraWords =
    "abstract any as asserts bigint boolean declare enum implements infer interface is keyof "
    "module namespace never number object override private protected public readonly require "
    "satisfies string symbol type unique unknown from get set";
constexpr std::string_view kPhpWords =
    "abstract and array as break callable case catch class clone const continue declare default "
    "do echo else elseif empty enddeclare endfor endforeach endif endswitch endwhile enum extends "
    "final finally fn for foreach function global goto if implements include include_once "
    "instanceof insteadof interface isset list match namespace new or print private protected "
    "public readonly require require_once return static switch throw trait try unset use var "
    "while xor yield true false null TRUE FALSE NULL self parent int float string bool void "
    "mixed";
constexpr std::string_view kRubyWords =
    "BEGIN END alias and begin break case class def defined do else elsif end ensure false for if "
    "in module next nil not or redo rescue retry return self super then true undef unless until "
    "when while yield __FILE__ __LINE__ __method__ require require_relative include extend "
    "attr_reader attr_writer attr_accessor private protected public puts print raise lambda proc "
    "loop";
constexpr std::string_view kLuaWords =
    "and break do else elseif end false for function goto if in local nil not or repeat return "
    "then true until while self require print pairs ipairs type tostring tonumber";
constexpr std::string_view kPerlWords =
    "my our local sub if elsif else unless while until for foreach do last next redo return use "
    "no require package BEGIN END and or not xor eq ne lt gt le ge cmp print printf say die warn "
    "eval defined undef shift push pop unshift splice keys values each exists delete scalar ref "
    "bless open close chomp chop split join map grep sort reverse wantarray qw strict warnings";
constexpr std::string_view kSqlDialectWords =
    "select from where insert into values update set delete create table drop alter index join "
    "left right inner outer full cross natural on using group by order having limit offset and "
    "or not null is in as distinct union all intersect except primary key foreign references "
    "default unique check constraint view with recursive returning exists case when then else "
    "end count sum avg min max begin commit rollback transaction savepoint grant revoke like "
    "between asc desc if replace trigger procedure function return returns declare cast true "
    "false database schema column add rename to temporary temp int integer bigint smallint "
    "varchar char text boolean date time timestamp numeric decimal real float double blob";
constexpr std::string_view kMysqlWords =
    "auto_increment engine charset collate unsigned zerofill show describe explain use "
    "databases tables status duplicate ignore straight_join tinyint mediumint longtext "
    "mediumtext tinytext datetime enum json delimiter";
constexpr std::string_view kPostgresWords =
    "serial bigserial returning ilike similar language plpgsql volatile stable immutable "
    "security definer perform raise notice exception loop foreach array jsonb uuid bytea "
    "interval lateral materialized concurrently extension sequence owner conflict do nothing "
    "excluded vacuum analyze";
constexpr std::string_view kSqliteWords =
    "autoincrement pragma vacuum attach detach without rowid conflict abort fail glob virtual "
    "strict analyze explain query plan";
constexpr std::string_view kTsqlWords =
    "top identity nvarchar nchar go exec execute print try catch throw raiserror output "
    "declare proc nolock merge matched pivot unpivot apply bit datetime2 uniqueidentifier "
    "money while break continue";
constexpr std::string_view kDockerfileWords =
    "from run cmd label maintainer expose env add copy entrypoint volume user workdir arg "
    "onbuild stopsignal healthcheck shell";
constexpr std::string_view kTomlWords = "true false inf nan";

constexpr const char* kTokenPattern =
    R"re(("(?:[^"\\]|\\.)*"?|'(?:[^'\\]|\\.)*'?|`[^`]*`?|//[^\n]*|--[^\n]*|#[^\n]*|/\*.*?(?:\*/|$)|\b(?:[0-9]+\.?[0-9]*|0x[0-9a-fA-F]+)\b|[A-Za-z_][A-Za-z0-9_]*))re";

bool isAsciiSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The words of `text`, split at runs of white space; a repeated word counts once.
std::unordered_set<std::string, HlWordHash, std::equal_to<>> wordSet(std::string_view text) {
  std::unordered_set<std::string, HlWordHash, std::equal_to<>> words;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && isAsciiSpace(text[i])) ++i;
    size_t start = i;
    while (i < text.size() && !isAsciiSpace(text[i])) ++i;
    if (i > start) words.emplace(text.substr(start, i - start));
  }
  return words;
}

hlLang makeLang(std::string_view words, std::vector<std::string> lineComps,
                std::pair<std::string, std::string> blockCom) {
  return hlLang{wordSet(words), std::move(lineComps), std::move(blockCom)};
}

bool containsStr(const std::vector<std::string>& list, std::string_view s) {
  for (const auto& item : list) {
    if (item == s) return true;
  }
  return false;
}

// & < > " ' as references; a carriage return stays a character of the line (the page writes it
// as a reference when it places the fragment).
void appendEscaped(std::string& out, std::string_view s) {
  text::appendEscaped<text::kHtmlEscapes>(out, s);
}

// The bytes at which a match of the token pattern can begin: the first characters of its nine
// alternatives (quotes and backtick, "/", "-", "#", digits, identifier starts).
constexpr std::array<bool, 256> kTokenStart = [] {
  std::array<bool, 256> t{};
  for (unsigned char c : std::string_view("\"'`/-#_")) t[c] = true;
  for (int c = '0'; c <= '9'; ++c) t[c] = true;
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = true;
  for (int c = 'a'; c <= 'z'; ++c) t[c] = true;
  return t;
}();

// The class of a matched token under the rules `h`, or empty for a token written without a span.
std::string_view classify(std::string_view tok, const hlLang& h) {
  char c = tok[0];
  if (tok.starts_with("//") || tok.starts_with("/*")) return "tok-com";
  if (tok.starts_with("#")) return containsStr(h.lineComps, "#") ? "tok-com" : "";
  if (tok.starts_with("--")) return containsStr(h.lineComps, "--") ? "tok-com" : "";
  if (c == '"' || c == '\'' || c == '`') return "tok-str";
  if (c >= '0' && c <= '9') return "tok-num";
  return h.keywords.contains(tok) ? "tok-kw" : "";
}

bool isWordByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// The end of the text that `[^\n]*` matches from `from`.
size_t lineRestEnd(std::string_view s, size_t from) {
  size_t nl = s.find('\n', from);
  return nl == std::string_view::npos ? s.size() : nl;
}

constexpr size_t kAskPattern = static_cast<size_t>(-1);

// The length of the token that the pattern matches at s[i] (0 for none) when the byte there
// alone decides which alternative can apply, or kAskPattern for digits, where "\b" and
// backtracking between the two number forms decide. Each branch reads its alternative the way
// RE2 does with the Latin-1 options: classes and "." are bytes, a negated class matches "\n",
// "." does not, and "$" is only the end of `s`.
size_t tokenAt(std::string_view s, size_t i) {
  const size_t n = s.size();
  const char c = s[i];
  auto next = [&](size_t k) { return k < n ? s[k] : '\0'; };
  switch (c) {
    case '"':
    case '\'': {
      // "(?:[^"\\]|\\.)*"? : a backslash takes the next byte unless that is "\n" or missing,
      // in which case the string ends before the backslash.
      size_t k = i + 1;
      while (k < n) {
        if (s[k] == c) return k + 1 - i;
        if (s[k] == '\\') {
          if (k + 1 < n && s[k + 1] != '\n') {
            k += 2;
            continue;
          }
          break;
        }
        ++k;
      }
      return k - i;
    }
    case '`': {
      size_t close = s.find('`', i + 1);
      return close == std::string_view::npos ? n - i : close + 1 - i;
    }
    case '#':
      return lineRestEnd(s, i) - i;
    case '-':
      return next(i + 1) == '-' ? lineRestEnd(s, i) - i : 0;
    case '/':
      if (next(i + 1) == '/') return lineRestEnd(s, i) - i;
      if (next(i + 1) == '*') {
        // /\*.*?(?:\*/|$) : the first "*/" after the opener, else the end of the text; "." cannot
        // step over "\n", so a "\n" before either means no match.
        for (size_t k = i + 2;; ++k) {
          if (k == n) return n - i;
          if (s[k] == '*' && next(k + 1) == '/') return k + 2 - i;
          if (s[k] == '\n') return 0;
        }
      }
      return 0;
    default:
      if (c >= '0' && c <= '9') return kAskPattern;
      // [A-Za-z_][A-Za-z0-9_]* ; no other alternative starts with a letter or "_".
      size_t k = i + 1;
      while (k < n && isWordByte(s[k])) ++k;
      return k - i;
  }
}

/*
 * The hot loop. Each step must find the leftmost match of the token pattern in `rest` (the line
 * after the previous token), the earliest alternative winning at that position. An unanchored
 * RE2 search would answer that with a forward and a reverse DFA pass and their set-up cost for
 * every token. Instead we walk the bytes ourselves and, only at bytes that can begin a token
 * (kTokenStart), find the match anchored there. The first position where an anchored match
 * succeeds is by definition the leftmost match, and anchored leftmost-first matching picks the
 * same alternative, so the result is the same token; positions skipped over cannot begin a
 * match because no alternative matches the empty text.
 *
 * At most bytes the byte itself names the only alternative that can apply (a quote, "/", "-",
 * "#", a letter), and tokenAt measures that alternative's match directly: an RE2 call costs more
 * than the scan, and identifiers are most tokens. Only at digits is RE2 asked, for a match
 * anchored there; failed attempts (a digit inside "123abc") cost one short DFA run each.
 *
 * The text handed to RE2 is `rest` itself, as if it were searched on its own, so "\b" at its
 * first byte sees no word character before it and "$" is the end of the line. Tokens never end
 * between two word characters, so this agrees with looking at the whole line anyway.
 */
void appendLine(std::string& out, std::string_view line, const hlLang& h, const RE2& re) {
  const size_t n = line.size();
  size_t restStart = 0;  // start of `rest`: everything before it has been written
  size_t i = 0;          // next position that may begin a token
  while (true) {
    while (i < n && !kTokenStart[static_cast<uint8_t>(line[i])]) ++i;
    if (i == n) break;
    size_t len = tokenAt(line, i);
    if (len == kAskPattern) {
      re2::StringPiece rest(line.data() + restStart, n - restStart);
      re2::StringPiece tok;
      len = re.Match(rest, i - restStart, rest.size(), RE2::ANCHOR_START, &tok, 1) ? tok.size() : 0;
    }
    if (len == 0) {
      ++i;
      continue;
    }
    appendEscaped(out, line.substr(restStart, i - restStart));
    std::string_view token = line.substr(i, len);
    std::string_view cls = classify(token, h);
    if (cls.empty()) {
      appendEscaped(out, token);
    } else {
      out.append("<span class=\"").append(cls).append("\">");
      appendEscaped(out, token);
      out.append("</span>");
    }
    i = restStart = i + token.size();
  }
  appendEscaped(out, line.substr(restStart));
}

}  // namespace

namespace {

using highlight_internal::CodeRules;

std::string words(std::initializer_list<std::string_view> texts) {
  std::string all;
  for (auto t : texts) all.append(t).append(" ");
  return all;
}

// A rule set with a scanner of its own. The syntax lives as long as the program, like the tables.
hlLang makeScanned(std::string_view kw, std::vector<std::string> lineComps,
                   std::pair<std::string, std::string> blockCom, highlight_internal::ScanFn scan,
                   CodeRules code = {}) {
  hlLang lang = makeLang(kw, std::move(lineComps), std::move(blockCom));
  code.finish(lang.keywords);
  lang.syntax = new HlSyntax{scan, std::move(code)};
  return lang;
}

hlLang makeCode(std::string_view kw, CodeRules code) {
  std::vector<std::string> lineComps(code.lineComments.begin(), code.lineComments.end());
  std::pair<std::string, std::string> block =
      code.blockComments.empty() ? std::pair<std::string, std::string>{} : code.blockComments[0];
  return makeScanned(kw, std::move(lineComps), std::move(block), highlight_internal::scanCode,
                     std::move(code));
}

CodeRules cLike(bool directives) {
  CodeRules r;
  r.lineComments = {"//"};
  r.blockComments = {{"/*", "*/"}};
  r.directives = directives;
  return r;
}

CodeRules sqlDialect(std::string_view quotes, bool backslashEscapes) {
  CodeRules r;
  r.lineComments = {"--"};
  r.blockComments = {{"/*", "*/"}};
  r.quotes = quotes;
  r.multiLineQuotes = quotes;
  r.backslashEscapes = backslashEscapes;
  r.foldCase = true;
  return r;
}

std::map<std::string, hlLang, std::less<>> buildLangs() {
  namespace hi = highlight_internal;
  std::map<std::string, hlLang, std::less<>> m;
  m.emplace("go", makeLang(kGoWords, {"//"}, {"/*", "*/"}));
  m.emplace("python", makeLang(kPythonWords, {"#"}, {}));
  m.emplace("javascript", makeLang(kJavascriptWords, {"//"}, {"/*", "*/"}));
  m.emplace("json", makeLang(kJsonWords, {}, {}));
  m.emplace("bash", makeLang(kBashWords, {"#"}, {}));
  m.emplace("sql", makeLang(kSqlWords, {"--"}, {"/*", "*/"}));

  m.emplace("c", makeCode(kCWords, cLike(true)));
  {
    CodeRules r = cLike(true);
    r.cppRaw = true;
    m.emplace("cpp", makeCode(words({kCWords, kCppExtraWords}), r));
  }
  {
    CodeRules r = cLike(true);
    r.csStrings = true;
    r.tripleQuotes = true;
    m.emplace("csharp", makeCode(kCsharpWords, r));
  }
  {
    CodeRules r = cLike(false);
    r.tripleQuotes = true;
    m.emplace("java", makeCode(kJavaWords, r));
  }
  {
    CodeRules r = cLike(false);
    r.nestedBlocks = true;
    r.multiLineQuotes = "\"";
    r.rustStrings = true;
    m.emplace("rust", makeCode(kRustWords, r));
  }
  {
    CodeRules r = cLike(false);
    r.quotes = "\"'`";
    r.multiLineQuotes = "`";
    r.dollarIdent = true;
    m.emplace("typescript", makeCode(words({kJavascriptWords, kTypescriptExtraWords}), r));
  }
  {
    CodeRules r = cLike(false);
    r.lineComments = {"//", "#"};
    r.quotes = r.multiLineQuotes = "\"'`";
    r.phpHeredocs = true;
    r.dollarIdent = true;
    m.emplace("php", makeCode(kPhpWords, r));
  }
  {
    CodeRules r;
    r.lineComments = {"#"};
    r.docOpen = "=begin";
    r.docClose = "=end";
    r.quotes = r.multiLineQuotes = "\"'`";
    r.heredocs = true;
    m.emplace("ruby", makeCode(kRubyWords, r));
  }
  {
    CodeRules r;
    r.lineComments = {"#"};
    r.docOpen = "=pod";
    r.docClose = "=cut";
    r.docAnyCommand = true;
    r.quotes = r.multiLineQuotes = "\"'`";
    r.heredocs = true;
    r.dollarIdent = true;
    r.perlVars = true;
    m.emplace("perl", makeCode(kPerlWords, r));
  }
  {
    CodeRules r;
    r.lineComments = {"--"};
    r.luaLong = true;
    m.emplace("lua", makeCode(kLuaWords, r));
  }
  {
    CodeRules r = sqlDialect("'\"`", true);
    r.lineComments = {"--", "#"};
    m.emplace("mysql", makeCode(words({kSqlDialectWords, kMysqlWords}), r));
  }
  {
    CodeRules r = sqlDialect("'\"", false);
    r.nestedBlocks = true;
    r.dollarQuotes = true;
    m.emplace("postgresql", makeCode(words({kSqlDialectWords, kPostgresWords}), r));
  }
  m.emplace("sqlite", makeCode(words({kSqlDialectWords, kSqliteWords}), sqlDialect("'\"`", false)));
  m.emplace("tsql", makeCode(words({kSqlDialectWords, kTsqlWords}), sqlDialect("'\"", false)));

  m.emplace("css", makeScanned("", {}, {"/*", "*/"}, hi::scanCss));
  m.emplace("html", makeScanned("", {}, {"<!--", "-->"}, hi::scanHtml));
  m.emplace("xml", makeScanned("", {}, {"<!--", "-->"}, hi::scanXml));
  m.emplace("markdown", makeScanned("", {}, {}, hi::scanMarkdown));
  m.emplace("yaml", makeScanned("", {"#"}, {}, hi::scanYaml));
  m.emplace("toml", makeScanned(kTomlWords, {"#"}, {}, hi::scanToml));
  m.emplace("ini", makeScanned("", {";", "#"}, {}, hi::scanIni));
  m.emplace("diff", makeScanned("", {}, {}, hi::scanDiff));
  m.emplace("dockerfile", makeScanned(kDockerfileWords, {"#"}, {}, hi::scanDockerfile));
  return m;
}

}  // namespace

const std::map<std::string, hlLang, std::less<>>& hlLangs() {
  static const auto* langs = new std::map<std::string, hlLang, std::less<>>(buildLangs());
  return *langs;
}

const std::map<std::string, std::string, std::less<>>& hlAliases() {
  static const auto* aliases = new std::map<std::string, std::string, std::less<>>{
      {"py", "python"},
      {"python3", "python"},
      {"js", "javascript"},
      {"node", "javascript"},
      {"sh", "bash"},
      {"shell", "bash"},
      {"zsh", "bash"},
      {"golang", "go"},
      {"c++", "cpp"},
      {"cxx", "cpp"},
      {"cc", "cpp"},
      {"hpp", "cpp"},
      {"c#", "csharp"},
      {"cs", "csharp"},
      {"rs", "rust"},
      {"ts", "typescript"},
      {"rb", "ruby"},
      {"pl", "perl"},
      {"htm", "html"},
      {"xhtml", "html"},
      {"svg", "xml"},
      {"xsl", "xml"},
      {"yml", "yaml"},
      {"cfg", "ini"},
      {"conf", "ini"},
      {"properties", "ini"},
      {"patch", "diff"},
      {"docker", "dockerfile"},
      {"containerfile", "dockerfile"},
      {"md", "markdown"},
      {"mariadb", "mysql"},
      {"postgres", "postgresql"},
      {"pgsql", "postgresql"},
      {"plpgsql", "postgresql"},
      {"sqlite3", "sqlite"},
      {"mssql", "tsql"},
      {"t-sql", "tsql"},
  };
  return *aliases;
}

const RE2& hlTokenRe() {
  // Latin-1 makes RE2 match bytes: every literal and class of the pattern is ASCII and the
  // negated classes and "." accept every other byte, so on valid UTF-8 the tokens are exactly
  // those of UTF-8 matching, while a byte that is not valid UTF-8 counts as one ordinary
  // character instead of ending a string or comment where it stands.
  static const RE2* re = [] {
    RE2::Options opts;
    opts.set_encoding(RE2::Options::EncodingLatin1);
    opts.set_longest_match(false);
    opts.set_log_errors(false);
    auto* r = new RE2(kTokenPattern, opts);
    if (!r->ok()) std::abort();  // a constant pattern; reached only if it is edited badly
    return r;
  }();
  return *re;
}

namespace {

// This thread's own compilation of the token pattern. RE2 objects are thread-safe, but every
// match takes a reader lock on the object's DFA cache; with one shared object that lock's cache
// line bounces between cores on every token, and measured here eight threads highlighted no
// faster than one. A copy per thread (compiled once, on the thread's first page) scales.
const RE2& threadTokenRe() {
  thread_local const RE2 re(hlTokenRe().pattern(), hlTokenRe().options());
  return re;
}

}  // namespace

std::optional<ResolvedLang> resolveLang(std::string_view lang) {
  std::string name = text::lowerForAsciiMatch(text::trimSpace(lang));
  if (name.empty() || name == "text") return std::nullopt;
  std::string_view key = name;
  if (auto a = hlAliases().find(key); a != hlAliases().end()) key = a->second;
  auto it = hlLangs().find(key);
  if (it == hlLangs().end()) return std::nullopt;
  return ResolvedLang{it->first, &it->second};
}

std::string highlightLine(std::string_view line, const hlLang& h) {
  std::string out;
  out.reserve(line.size() + line.size() / 2 + 32);
  if (h.syntax != nullptr) {
    highlight_internal::LineState st;
    highlight_internal::LineWriter w(out, line);
    h.syntax->scan(w, h, st);
  } else {
    appendLine(out, line, h, threadTokenRe());
  }
  return out;
}

std::string highlightCode(std::string_view content, std::string_view lang) {
  std::string out;
  auto resolved = resolveLang(lang);
  if (!resolved) {
    out.reserve(content.size() + content.size() / 16 + 16);
    appendEscaped(out, content);
    return out;
  }
  // Spans add about thirty bytes per classified token; half the input again covers typical code
  // without a reallocation. Larger markup is made in blocks of a few MiB, joined once at the end
  // with each block freed as it is copied: a single string growing by doubling held up to three
  // times its final size while it moved (the 72 MB markup of 5 MiB of one-token lines peaked near
  // 180 MB), the blocks about the final size and one block. Blocks of at least 4 MiB are mapped
  // apart from the heap by the process's allocator settings, so freeing one returns it.
  constexpr size_t kBlock = size_t{4} << 20;
  std::vector<std::string> blocks;
  std::string cur;
  cur.reserve(std::min(content.size() + content.size() / 2 + 32, kBlock + kBlock / 4));
  const RE2& re = threadTokenRe();
  const hlLang& h = *resolved->rules;
  highlight_internal::LineState state;  // what a scanner's line leaves open for the next
  size_t start = 0;
  while (true) {
    const void* nl = start < content.size()
                         ? std::memchr(content.data() + start, '\n', content.size() - start)
                         : nullptr;
    size_t end = nl ? static_cast<const char*>(nl) - content.data() : content.size();
    if (h.syntax != nullptr) {
      highlight_internal::LineWriter w(cur, content.substr(start, end - start));
      h.syntax->scan(w, h, state);
    } else {
      appendLine(cur, content.substr(start, end - start), h, re);
    }
    if (!nl) break;
    cur += '\n';
    start = end + 1;
    if (cur.size() >= kBlock) {
      blocks.push_back(std::move(cur));
      cur = std::string();
      cur.reserve(kBlock + kBlock / 4);
    }
  }
  if (blocks.empty()) return cur;
  size_t total = cur.size();
  for (const auto& b : blocks) total += b.size();
  out.reserve(total);
  for (auto& b : blocks) {
    out += b;
    std::string().swap(b);
  }
  out += cur;
  return out;
}

}  // namespace vorlane
