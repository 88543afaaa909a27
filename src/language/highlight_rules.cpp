// The rule sets of the highlighter (highlight_rules.h): the keyword lists and each language's
// configuration of the shared token pattern or of its scanner.
#include "language/highlight_rules.h"

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "language/highlight_scan.h"

namespace vorlane::highlight_rules {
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

}  // namespace

hlLang go() { return makeLang(kGoWords, {"//"}, {"/*", "*/"}); }

hlLang python() { return makeLang(kPythonWords, {"#"}, {}); }

hlLang javascript() { return makeLang(kJavascriptWords, {"//"}, {"/*", "*/"}); }

hlLang json() { return makeLang(kJsonWords, {}, {}); }

hlLang bash() { return makeLang(kBashWords, {"#"}, {}); }

hlLang sql() { return makeLang(kSqlWords, {"--"}, {"/*", "*/"}); }

hlLang c() { return makeCode(kCWords, cLike(true)); }

hlLang cpp() {
  CodeRules r = cLike(true);
  r.cppRaw = true;
  return makeCode(words({kCWords, kCppExtraWords}), r);
}

hlLang csharp() {
  CodeRules r = cLike(true);
  r.csStrings = true;
  r.tripleQuotes = true;
  return makeCode(kCsharpWords, r);
}

hlLang java() {
  CodeRules r = cLike(false);
  r.tripleQuotes = true;
  return makeCode(kJavaWords, r);
}

hlLang rust() {
  CodeRules r = cLike(false);
  r.nestedBlocks = true;
  r.multiLineQuotes = "\"";
  r.rustStrings = true;
  return makeCode(kRustWords, r);
}

hlLang typescript() {
  CodeRules r = cLike(false);
  r.quotes = "\"'`";
  r.multiLineQuotes = "`";
  r.dollarIdent = true;
  return makeCode(words({kJavascriptWords, kTypescriptExtraWords}), r);
}

hlLang php() {
  CodeRules r = cLike(false);
  r.lineComments = {"//", "#"};
  r.quotes = r.multiLineQuotes = "\"'`";
  r.phpHeredocs = true;
  r.dollarIdent = true;
  return makeCode(kPhpWords, r);
}

hlLang ruby() {
  CodeRules r;
  r.lineComments = {"#"};
  r.docOpen = "=begin";
  r.docClose = "=end";
  r.quotes = r.multiLineQuotes = "\"'`";
  r.heredocs = true;
  return makeCode(kRubyWords, r);
}

hlLang perl() {
  CodeRules r;
  r.lineComments = {"#"};
  r.docOpen = "=pod";
  r.docClose = "=cut";
  r.docAnyCommand = true;
  r.quotes = r.multiLineQuotes = "\"'`";
  r.heredocs = true;
  r.dollarIdent = true;
  r.perlVars = true;
  return makeCode(kPerlWords, r);
}

hlLang lua() {
  CodeRules r;
  r.lineComments = {"--"};
  r.luaLong = true;
  return makeCode(kLuaWords, r);
}

hlLang mysql() {
  CodeRules r = sqlDialect("'\"`", true);
  r.lineComments = {"--", "#"};
  return makeCode(words({kSqlDialectWords, kMysqlWords}), r);
}

hlLang postgresql() {
  CodeRules r = sqlDialect("'\"", false);
  r.nestedBlocks = true;
  r.dollarQuotes = true;
  return makeCode(words({kSqlDialectWords, kPostgresWords}), r);
}

hlLang sqlite() {
  return makeCode(words({kSqlDialectWords, kSqliteWords}), sqlDialect("'\"`", false));
}

hlLang tsql() { return makeCode(words({kSqlDialectWords, kTsqlWords}), sqlDialect("'\"", false)); }

hlLang css() { return makeScanned("", {}, {"/*", "*/"}, highlight_internal::scanCss); }

hlLang html() { return makeScanned("", {}, {"<!--", "-->"}, highlight_internal::scanHtml); }

hlLang xml() { return makeScanned("", {}, {"<!--", "-->"}, highlight_internal::scanXml); }

hlLang markdown() { return makeScanned("", {}, {}, highlight_internal::scanMarkdown); }

hlLang yaml() { return makeScanned("", {"#"}, {}, highlight_internal::scanYaml); }

hlLang toml() { return makeScanned(kTomlWords, {"#"}, {}, highlight_internal::scanToml); }

hlLang ini() { return makeScanned("", {";", "#"}, {}, highlight_internal::scanIni); }

hlLang diff() { return makeScanned("", {}, {}, highlight_internal::scanDiff); }

hlLang dockerfile() {
  return makeScanned(kDockerfileWords, {"#"}, {}, highlight_internal::scanDockerfile);
}

}  // namespace vorlane::highlight_rules
