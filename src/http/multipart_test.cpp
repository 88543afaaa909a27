#include "http/multipart.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "http/string_body_source.h"

namespace vorlane::http {
namespace {

using ::testing::TestWithParam;

// Chunk sizes every body is fed in: single bytes, splits around a typical delimiter length, and
// the whole body at once (0).
constexpr size_t kChunkSizes[] = {1, 2, 3, 5, 7, 13, 41, 64, 1000, 0};

// The boundary here is also spelled out as "--XyZ" in part() and in the literal bodies below, so
// they have to change together.
constexpr const char* kType = "multipart/form-data; boundary=XyZ";

// A compact, comparable rendering of a form: text fields as name=value, then files as
// field:filename[content-type]=bytes, each on its own line.
std::string describe(const MultipartForm& form) {
  // Text fields come out before files whatever order the parts were sent in, so an expectation
  // lists them first. In the case of quoted names the file part is sent first, yet "t=v" leads the
  // expected text.
  std::string out;
  for (const auto& [k, v] : form.values()) out += k + "=" + v + "\n";
  for (const FileField& field : form.fileFields()) {
    for (const UploadedFile& f : field.files) {
      auto bytes = f.readAll();
      // A file that cannot be read is rendered as its error message in angle brackets, so the
      // comparison fails with the reason in view instead of dereferencing an error.
      out += field.name + ":" + f.fileName() + "[" + std::string(f.contentType()) +
             "]=" + (bytes ? *bytes : "<" + bytes.error().message + ">") + "\n";
    }
  }
  return out;
}

// The default limits are 1 MiB of file memory and no cap per file. The source is local and gone
// when this returns, so the returned form has to stand without it.
std::expected<MultipartForm, MultipartError> parse(std::string body, size_t chunk,
                                                   MultipartLimits limits = {1 << 20, {}},
                                                   std::string_view type = kType) {
  StringBodySource src(std::move(body), chunk);
  return readMultipartForm(type, src, limits);
}

// The line break after the content belongs to the next delimiter and is not part of the value, so
// a result must be followed by another part or by the close delimiter. Each line in extraHeaders
// brings its own CRLF; the CRLF written after them is the empty line that ends the header block.
std::string part(std::string_view disposition, std::string_view content,
                 std::string_view extraHeaders = "") {
  return "--XyZ\r\nContent-Disposition: " + std::string(disposition) + "\r\n" +
         std::string(extraHeaders) + "\r\n" + std::string(content) + "\r\n";
}

// `want` is the text describe() gives for the parsed form, and `label` appears in failure
// messages.
struct GoodCase {
  const char* label;
  std::string body;
  std::string want;
};

std::vector<GoodCase> goodCases() {
  const std::string close = "--XyZ--\r\n";
  // Just one line break is stripped before a delimiter: content "x\r" sent as "x\r\r\n--XyZ" keeps
  // its CR. With an empty value, the line break that ends the header block can also serve as the
  // one before the delimiter. The length 9 in the binary case counts the literal's own terminating
  // NUL, so that content ends in two NUL bytes; without an explicit length the string would stop
  // at its first NUL.
  return {
      {"text and file",
       part("form-data; name=\"title\"", "hello") +
           part("form-data; name=\"f\"; filename=\"a.txt\"", "file\r\nbytes",
                "Content-Type: text/plain\r\n") +
           close,
       "title=hello\nf:a.txt[text/plain]=file\r\nbytes\n"},
      {"repeated names keep order",
       part("form-data; name=a", "1") + part("form-data; name=b", "2") +
           part("form-data; name=a", "3") + close,
       "a=1\nb=2\na=3\n"},
      {"preamble and epilogue ignored",
       "preamble --XyZ not a delimiter\r\n" + part("form-data; name=a", "x") +
           "--XyZ--\r\nepilogue\r\n--XyZ\r\nmore epilogue",
       "a=x\n"},
      {"close delimiter without final line break", part("form-data; name=a", "x") + "--XyZ--",
       "a=x\n"},
      {"bare LF line endings",
       "--XyZ\nContent-Disposition: form-data; name=a\n\nline1\nline2\n--XyZ--\n",
       "a=line1\nline2\n"},
      {"mixed line endings",
       "--XyZ\r\nContent-Disposition: form-data; name=a\n\r\nv\n--XyZ\r\n"
       "Content-Disposition: form-data; name=b\r\n\r\nw\r\n--XyZ--",
       "a=v\nb=w\n"},
      {"transport padding after delimiters",
       "--XyZ \t\r\nContent-Disposition: form-data; name=a\r\n\r\nv\r\n--XyZ  \r\n"
       "Content-Disposition: form-data; name=b\r\n\r\nw\r\n--XyZ--  trailing",
       "a=v\nb=w\n"},
      {"boundary-like text inside content",
       part("form-data; name=a",
            "--XyZat line start\r\n--XyZz\r\n--XyZ-x\r\nx--XyZ\r\n\r\n--Xy\r\n-\r\n--") +
           close,
       "a=--XyZat line start\r\n--XyZz\r\n--XyZ-x\r\nx--XyZ\r\n\r\n--Xy\r\n-\r\n--\n"},
      {"content ending in CR and LF bytes",
       part("form-data; name=a", "x\r") + part("form-data; name=b", "\n") +
           part("form-data; name=c", "\r\n") + close,
       "a=x\r\nb=\n\nc=\r\n\n"},
      {"empty values, with and without the line break before the delimiter",
       part("form-data; name=a", "") +
           "--XyZ\r\nContent-Disposition: form-data; name=b\r\n\r\n--XyZ--",
       "a=\nb=\n"},
      {"parts without a form-data name are skipped",
       "--XyZ\r\n\r\nno headers\r\n" + part("attachment; name=x", "att") +
           part("form-data", "nameless") + part("form-data; name=\"\"", "empty name") +
           part("form-data; name=\"unterminated", "broken") + part("form-data; name=ok", "kept") +
           close,
       "ok=kept\n"},
      {"quoted names with escapes and separators",
       part(R"(form-data; name="a\"b\\c;d"; filename="x \"y\".bin")", "q") +
           part(R"(FORM-DATA; NAME = "t" ; )", "v") + close,
       "t=v\na\"b\\c;d:x \"y\".bin[]=q\n"},
      {"backslashes in file names stay",
       part(R"(form-data; name=f; filename="C:\dir\a.txt")", "w") + close,
       "f:C:\\dir\\a.txt[]=w\n"},
      {"file names reduced to their last element",
       part("form-data; name=f; filename=\"dir/a.png\"", "p", "Content-Type: image/png\r\n") +
           part("form-data; name=f; filename=\"/abs/b.txt/\"", "b") + close,
       "f:a.png[image/png]=p\nf:b.txt[]=b\n"},
      {"a file name empty after reduction makes a text field",
       part("form-data; name=f; filename=\"\"", "") +
           part("form-data; name=g; filename=\"//\"", "z") + close,
       "f=\ng=z\n"},
      {"extended file name wins over the plain one",
       part("form-data; name=f; filename=\"fallback.txt\"; filename*=UTF-8''%C3%A9t%C3%A9.txt",
            "e") +
           close,
       "f:\xC3\xA9t\xC3\xA9.txt[]=e\n"},
      {"files grouped by field in first-appearance order",
       part("form-data; name=b; filename=1", "one") + part("form-data; name=a; filename=2", "two") +
           part("form-data; name=b; filename=3", "three") + close,
       "b:1[]=one\nb:3[]=three\na:2[]=two\n"},
      {"folded and odd headers",
       "--XyZ\r\nContent-Disposition: form-data;\r\n name=folded\r\nX-Empty:\r\n\r\nv\r\n" + close,
       "folded=v\n"},
      {"empty form", "--XyZ--\r\n", ""},
      {"binary content with NUL and high bytes",
       part("form-data; name=f; filename=bin", std::string("\0\xff\r\n--X\0", 9)) + close,
       "f:bin[]=" + std::string("\0\xff\r\n--X\0", 9) + "\n"},
  };
}

// The result must not depend on where the source splits the body. At small chunk sizes the five
// bytes of "--XyZ", a CRLF pair or a header line arrive over several reads, which the reader has
// to join.
TEST(MultipartRead, WellFormedFormsAtEveryChunkSize) {
  for (const GoodCase& c : goodCases()) {
    for (size_t chunk : kChunkSizes) {
      auto form = parse(c.body, chunk);
      ASSERT_TRUE(form) << c.label << " chunk " << chunk << ": " << form.error().detail;
      EXPECT_EQ(describe(*form), c.want) << c.label << " chunk " << chunk;
    }
  }
}

// Files left in a source that keeps its bytes read back the same at every chunk size (every
// split of a part's header, delimiter and content across chunks), with no copy of their own.
TEST(MultipartFiles, LeftInPlaceReadBackTheSameAtEveryChunkSize) {
  MultipartLimits inPlace{.maxMemory = 1 << 20, .maxFileBytes = {}, .filesInPlace = true};
  for (const GoodCase& c : goodCases()) {
    for (size_t chunk : kChunkSizes) {
      StringBodySource src(c.body, chunk);
      auto form = readMultipartForm(kType, src, inPlace);
      ASSERT_TRUE(form) << c.label << " chunk " << chunk << ": " << form.error().detail;
      EXPECT_EQ(describe(*form), c.want) << c.label << " chunk " << chunk;
      for (const FileField& field : form->fileFields()) {
        for (const UploadedFile& f : field.files) EXPECT_FALSE(f.inMemory()) << c.label;
      }
    }
  }
  // A piece from the middle, the end cut short, and a file over the cap kept as its size only.
  const std::string body = part("form-data; name=f; filename=a", "0123456789") +
                           part("form-data; name=f; filename=b", "much too long") + "--XyZ--\r\n";
  for (size_t chunk : kChunkSizes) {
    StringBodySource src(body, chunk);
    auto form =
        readMultipartForm(kType, src, {.maxMemory = 0, .maxFileBytes = 10, .filesInPlace = true});
    ASSERT_TRUE(form) << form.error().detail;
    auto files = form->files("f");
    ASSERT_EQ(files.size(), 2u);
    std::string out;
    ASSERT_TRUE(files[0].readAt(3, 4, out));
    EXPECT_EQ(out, "3456") << chunk;
    ASSERT_TRUE(files[0].readAt(8, 100, out));
    EXPECT_EQ(out, "89") << chunk;
    EXPECT_TRUE(files[1].exceeded());
    EXPECT_EQ(files[1].size(), 13);
    EXPECT_FALSE(files[1].readAt(0, 1, out));
  }
}

// The failure kind must also be the same at each chunk size. A body that stops where more bytes
// could still have made it valid, such as "--XyZ-", is kUnexpectedEnd; bytes that cannot continue
// a delimiter line, such as "--XyZ junk", are kMalformed.
TEST(MultipartRead, MalformedFormsAtEveryChunkSize) {
  using F = MultipartFailure;
  // A valid first part, so that the cases built on it fail at a later delimiter, after a part has
  // already been read.
  const std::string a = part("form-data; name=a", "x");
  struct Case {
    const char* label;
    std::string body;
    F want;
  } cases[] = {
      {"empty body", "", F::kUnexpectedEnd},
      {"no delimiter at all", "just text\r\n", F::kUnexpectedEnd},
      {"missing close delimiter", a, F::kUnexpectedEnd},
      {"ends inside content", "--XyZ\r\nContent-Disposition: form-data; name=a\r\n\r\nabc",
       F::kUnexpectedEnd},
      {"ends inside headers", "--XyZ\r\nContent-Disposition: form-d", F::kUnexpectedEnd},
      {"ends after a delimiter", a + "--XyZ", F::kUnexpectedEnd},
      {"ends after one close dash", a + "--XyZ-", F::kUnexpectedEnd},
      {"junk after a delimiter", a + "--XyZ junk\r\n", F::kMalformed},
      {"padding before close dashes", a + "--XyZ --\r\n", F::kMalformed},
      {"bare CR after a delimiter", "--XyZ\rContent-Disposition: form-data; name=a\r\n\r\n",
       F::kMalformed},
      {"header line without colon", "--XyZ\r\nnot a header\r\n\r\nx\r\n--XyZ--", F::kMalformed},
      {"space before colon", "--XyZ\r\nContent-Disposition : form-data\r\n\r\nx\r\n--XyZ--",
       F::kMalformed},
      {"continuation first", "--XyZ\r\n folded\r\n\r\nx\r\n--XyZ--", F::kMalformed},
      {"header block too large",
       "--XyZ\r\nX-Big: " + std::string(kMaxPartHeaderBytes, 'h') + "\r\n\r\nx\r\n--XyZ--",
       F::kHeaderTooLarge},
      {"header line without end too large",
       "--XyZ\r\nX-Big: " + std::string(kMaxPartHeaderBytes + 10, 'h'), F::kHeaderTooLarge},
      {"too many header lines",
       [] {
         std::string s = "--XyZ\r\n";
         // The "<=" makes 101 lines, one over the limit. At 8 bytes a line they take 808 bytes,
         // far below the byte limit, so it is the line count that refuses them.
         for (size_t i = 0; i <= kMaxPartHeaderLines; ++i) s += "X-A: 1\r\n";
         return s + "\r\nx\r\n--XyZ--";
       }(),
       F::kHeaderTooLarge},
  };
  for (const Case& c : cases) {
    for (size_t chunk : kChunkSizes) {
      auto form = parse(c.body, chunk);
      ASSERT_FALSE(form) << c.label << " chunk " << chunk;
      EXPECT_EQ(form.error().failure, c.want)
          << c.label << " chunk " << chunk << ": " << form.error().detail;
    }
  }
}

// The limit counts the whole block: header lines, their line endings and the empty line. The fixed
// text is 47 bytes and the last two line endings are 4, so the padding is 10240 - 47 - 4 = 10189
// bytes.
TEST(MultipartRead, HeaderBlockOfExactlyTheLimitIsAccepted) {
  std::string head = "Content-Disposition: form-data; name=a\r\nX-Pad: ";
  // Header lines plus the empty line that ends the block.
  head += std::string(kMaxPartHeaderBytes - head.size() - 4, 'p') + "\r\n";
  std::string body = "--XyZ\r\n" + head + "\r\nv\r\n--XyZ--";
  for (size_t chunk : kChunkSizes) {
    auto form = parse(body, chunk);
    ASSERT_TRUE(form) << chunk << ": " << form.error().detail;
    EXPECT_EQ(form->value("a"), "v");
  }
  // The extra "p" goes at the end of the X-Pad line and makes the block 10241 bytes, the smallest
  // size that is refused.
  body.insert(body.find("\r\n\r\nv"), "p");
  EXPECT_EQ(parse(body, 0).error().failure, MultipartFailure::kHeaderTooLarge);
}

TEST(MultipartBoundary, ContentTypeParameters) {
  struct Case {
    const char* contentType;
    const char* want;  // null: refused
    // Cases that name no failure expect kBadBoundary: the value parsed as form-data, but its
    // boundary is missing or not allowed. That is why a@b differs by quoting. Unquoted, "@" cannot
    // stand in a parameter value and the whole header fails to parse; quoted, it parses and then
    // fails the check of boundary characters.
    MultipartFailure failure = MultipartFailure::kBadBoundary;
  } cases[] = {
      {"multipart/form-data; boundary=abc", "abc"},
      {"Multipart/Form-Data; BOUNDARY=abc", "abc"},
      {"multipart/form-data;boundary=\"a b'()+_,-./:=?\"", "a b'()+_,-./:=?"},
      {"multipart/form-data; charset=utf-8; boundary=\"q\\\"x\"", nullptr},  // '"' not allowed
      {"multipart/form-data; boundary=\"----WebKitFormBoundary7MA4YWxkTrZu0gW\"",
       "----WebKitFormBoundary7MA4YWxkTrZu0gW"},
      {"multipart/form-data; boundary=\"\\a\"", nullptr},  // backslash kept, then refused
      {"multipart/form-data; boundary=\"\"", nullptr},
      {"multipart/form-data; boundary=\"ends in space \"", nullptr},
      {"multipart/form-data; boundary=a@b", nullptr, MultipartFailure::kNotMultipart},
      {"multipart/form-data; boundary=\"a@b\"", nullptr},
      {"multipart/form-data", nullptr},
      {"multipart/form-data; boundary=a; boundary=b", nullptr, MultipartFailure::kNotMultipart},
      {"multipart/form-data; boundary=\"unterminated", nullptr, MultipartFailure::kNotMultipart},
      {"multipart/mixed; boundary=abc", nullptr, MultipartFailure::kNotMultipart},
      {"application/json", nullptr, MultipartFailure::kNotMultipart},
      {"", nullptr, MultipartFailure::kNotMultipart},
  };
  for (const Case& c : cases) {
    auto b = multipartBoundary(c.contentType);
    // A null `want` means refusal, and then the failure kind is compared instead of the boundary.
    if (c.want != nullptr) {
      ASSERT_TRUE(b) << c.contentType << ": " << b.error().detail;
      EXPECT_EQ(*b, c.want);
    } else {
      ASSERT_FALSE(b) << c.contentType << " gave " << *b;
      EXPECT_EQ(b.error().failure, c.failure) << c.contentType;
    }
  }
  // The length limit from both sides: 70 characters pass and 71 do not.
  EXPECT_TRUE(multipartBoundary("multipart/form-data; boundary=" + std::string(70, 'b')));
  EXPECT_FALSE(multipartBoundary("multipart/form-data; boundary=" + std::string(71, 'b')));
}

// The content is the delimiter without its last character, placed where a delimiter could start,
// so the reader has to hold it back and then give it out as content. With 70 dashes as the
// boundary, the content is 71 dashes, the delimiter 72 and the close delimiter 74.
TEST(MultipartRead, LongestBoundaryAndUnusualCharacters) {
  for (std::string boundary : {std::string(70, '-'), std::string("a'()+_,-./:=? z"),
                               std::string("-"), std::string("=?")}) {
    std::string body = "--" + boundary + "\r\nContent-Disposition: form-data; name=a\r\n\r\n" +
                       "--" + boundary.substr(0, boundary.size() - 1) + "\r\n--" + boundary + "--";
    // The value has to be quoted because some of these boundaries hold spaces, slashes or other
    // characters that an unquoted parameter cannot carry. None holds a quote or a backslash, so no
    // escaping is needed.
    std::string type = "multipart/form-data; boundary=\"" + boundary + "\"";
    for (size_t chunk : kChunkSizes) {
      auto form = parse(body, chunk, {1 << 20, {}}, type);
      ASSERT_TRUE(form) << boundary << " chunk " << chunk << ": " << form.error().detail;
      EXPECT_EQ(form->value("a"), "--" + boundary.substr(0, boundary.size() - 1)) << boundary;
    }
  }
}

// Makes n parts of the same name; repeats are kept as separate values, so the caller can count
// them. With n = 0 only the close delimiter is left.
std::string partsForm(int n) {
  std::string body;
  for (int i = 0; i < n; ++i) body += part("form-data; name=p", "v");
  return body + "--XyZ--";
}

TEST(MultipartLimits, PartCount) {
  auto ok = parse(partsForm(kMaxFormParts), 0);
  ASSERT_TRUE(ok) << ok.error().detail;
  EXPECT_EQ(ok->values().size(), static_cast<size_t>(kMaxFormParts));
  EXPECT_EQ(ok->partCount(), kMaxFormParts);
  // One part over the limit fails the whole form; the first 1000 parts are not handed back.
  auto refused = parse(partsForm(kMaxFormParts + 1), 0);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().failure, MultipartFailure::kTooManyParts);
}

TEST(MultipartLimits, TextFieldsAgainstTheBudget) {
  // One part: its header bytes and the fixed overhead are charged with its value.
  const std::string head = "Content-Disposition: form-data; name=t\r\n\r\n";
  const int64_t maxMemory = 1000;
  // The header block is 42 bytes with its empty line, so the largest value is 1000 + 10485760 -
  // 200 - 42 = 10486518 bytes. The line break before the close delimiter is not charged.
  const int64_t allowance =
      maxMemory + kFormTextSlack - kFormPartOverhead - static_cast<int64_t>(head.size());
  auto form = [&](int64_t valueSize) {
    return "--XyZ\r\n" + head + std::string(static_cast<size_t>(valueSize), 'v') + "\r\n--XyZ--";
  };
  auto ok = parse(form(allowance), 64 << 10, {maxMemory, {}});
  ASSERT_TRUE(ok) << ok.error().detail;
  EXPECT_EQ(ok->value("t").size(), static_cast<size_t>(allowance));
  auto over = parse(form(allowance + 1), 64 << 10, {maxMemory, {}});
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().failure, MultipartFailure::kTextTooLarge);
  // File bytes do not count against the text allowance.
  auto files = parse(
      part("form-data; name=f; filename=big", std::string(kFormTextSlack + 5000, 'f')) + "--XyZ--",
      64 << 10, {maxMemory, {}});
  // The file has 10490760 bytes, more than the entire text allowance of 10486760, so this would
  // fail if file bytes were charged to it.
  ASSERT_TRUE(files) << files.error().detail;
}

TEST(MultipartLimits, SkippedContentIsNotKept) {
  std::string body;
  // 200 fillers of 102400 bytes make 20480000 bytes, about twice the text allowance, so the form
  // would be refused if skipped content were charged.
  std::string filler(100 << 10, 'x');
  // The empty line directly after the delimiter gives the part no headers at all, hence no
  // form-data name, and it is read and dropped.
  for (int i = 0; i < 200; ++i) body += "--XyZ\r\n\r\n" + filler + "\r\n";  // skipped parts
  body += "--XyZ--";
  // Skipped content is not kept, so only headers and overheads count: far below the allowance.
  ASSERT_TRUE(parse(body, 0, {0, {}}));
}

// Names of the files that the process holds open and that no longer have a path.
int openDeletedFiles() {
  // Returns a count, or -1 when /proc/self/fd cannot be opened. Callers compare it with a count
  // taken earlier in the same test, since the process may hold other deleted files open.
  int n = 0;
  DIR* d = opendir("/proc/self/fd");
  if (d == nullptr) return -1;
  while (dirent* e = readdir(d)) {
    char target[4096];
    std::string link = std::string("/proc/self/fd/") + e->d_name;
    // readlink adds no terminating NUL, so the text is bounded by the returned length. The entries
    // "." and ".." are not links; readlink fails on them and they are passed over.
    ssize_t len = readlink(link.c_str(), target, sizeof target - 1);
    if (len <= 0) continue;
    std::string_view t(target, static_cast<size_t>(len));
    // Linux shows an unlinked file's target with "(deleted)" at its end, and a file created
    // without a name as "/#" followed by its inode number. A target that matches both is still
    // counted once.
    if (t.find("(deleted)") != std::string_view::npos || t.find("/#") != std::string_view::npos)
      ++n;
  }
  closedir(d);
  return n;
}

// The same seed gives the same bytes on every platform, because the standard fixes the output of
// mt19937. The bytes take in NUL, CR and LF, and a different seed per file makes swapped contents
// show up.
std::string patterned(size_t n, unsigned seed) {
  std::string s(n, '\0');
  std::mt19937 rng(seed);
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

TEST(MultipartFiles, SpillToTemporaryFilesBeyondTheMemoryBudget) {
  const std::string a = patterned(3000, 1), b = patterned(5000, 2), c = patterned(100, 3);
  std::string body = part("form-data; name=f; filename=a", a) +
                     part("form-data; name=f; filename=b", b) +
                     part("form-data; name=g; filename=c", c) + "--XyZ--\r\n";
  const int before = openDeletedFiles();
  for (size_t chunk : {size_t{1}, size_t{7}, size_t{4096}, size_t{0}}) {
    {
      // a fits the budget of 4000; b does not and spills; c fits in what a left over.
      auto form = parse(body, chunk, {4000, {}});
      ASSERT_TRUE(form) << form.error().detail;
      // With a budget of 4000, a takes 3000 and leaves 1000. The 5000 bytes of b do not fit and go
      // to disk without using up that remainder, so the 100 bytes of c still stay in memory.
      auto f = form->files("f");
      ASSERT_EQ(f.size(), 2u);
      EXPECT_TRUE(f[0].inMemory());
      EXPECT_FALSE(f[1].inMemory());
      ASSERT_EQ(form->files("g").size(), 1u);
      EXPECT_TRUE(form->files("g")[0].inMemory());
      EXPECT_EQ(f[0].readAll().value(), a);
      EXPECT_EQ(f[1].size(), 5000);
      // For a file on disk, contents() returns a view into `scratch`, so `scratch` has to outlive
      // the comparison.
      std::string scratch;
      EXPECT_EQ(f[1].contents(scratch).value(), b);
      EXPECT_EQ(form->files("g")[0].readAll().value(), c);
      EXPECT_EQ(openDeletedFiles(), before + 1) << chunk;
    }
    // The inner block has ended, so the form is destroyed and its temporary file must be closed by
    // now.
    EXPECT_EQ(openDeletedFiles(), before) << "temporary file outlived the form, chunk " << chunk;
  }
  // With no memory budget every non-empty file goes to disk.
  auto form = parse(body, 0, {0, {}});
  ASSERT_TRUE(form);
  for (const FileField& ff : form->fileFields()) {
    for (const UploadedFile& f : ff.files) EXPECT_FALSE(f.inMemory());
  }
  EXPECT_EQ(form->files("f")[1].readAll().value(), b);
}

TEST(MultipartFiles, TemporaryFilesReleasedWhenTheFormFails) {
  const int before = openDeletedFiles();
  // Both files are larger than the budget of 10 bytes, so temporary files are in use when the
  // missing close delimiter makes the read fail.
  std::string body = part("form-data; name=f; filename=a", patterned(10000, 4)) +
                     part("form-data; name=f; filename=b", patterned(100, 5));  // no close
  auto form = parse(body, 100, {10, {}});
  ASSERT_FALSE(form);
  EXPECT_EQ(form.error().failure, MultipartFailure::kUnexpectedEnd);
  // `form` is still in scope here and holds just the error, so the files must have been released
  // by the failing read itself, not by a later destructor.
  EXPECT_EQ(openDeletedFiles(), before);
}

TEST(MultipartFiles, TemporaryFileCreationFailure) {
  const char* old = std::getenv("TMPDIR");
  // The value is copied before setenv, which may invalidate the pointer that getenv returned.
  std::string saved = old != nullptr ? old : "";
  setenv("TMPDIR", "/nonexistent-dir-for-test", 1);
  auto form = parse(part("form-data; name=f; filename=a", "spill me") + "--XyZ--", 0, {0, {}});
  // The environment is restored before the first ASSERT, because a failing ASSERT leaves the test
  // at once and later tests would inherit the bad directory. A variable that was unset is unset
  // again rather than set to an empty value.
  if (old != nullptr)
    setenv("TMPDIR", saved.c_str(), 1);
  else
    unsetenv("TMPDIR");
  ASSERT_FALSE(form);
  EXPECT_EQ(form.error().failure, MultipartFailure::kTempFile);
  EXPECT_EQ(form.error().toError().kind, Error::Kind::kInternal);
}

TEST(MultipartFiles, PerFileCapKeepsNameAndSizeOnly) {
  const int64_t cap = 1000;
  // One file exactly at the cap, one a single byte over it and one far over: 1000 bytes are kept,
  // 1001 are not.
  std::string exact = patterned(cap, 6), over = patterned(cap + 1, 7), huge = patterned(50000, 8);
  std::string body = part("form-data; name=f; filename=exact", exact) +
                     part("form-data; name=f; filename=\"dir/over.bin\"", over) +
                     part("form-data; name=g; filename=huge", huge) +
                     part("form-data; name=after", "still read") + "--XyZ--";
  const int before = openDeletedFiles();
  // The cap has to work the same whether file bytes go to disk, with no memory budget, or stay in
  // memory.
  for (int64_t memory : {int64_t{0}, int64_t{1} << 20}) {
    for (size_t chunk : {size_t{1}, size_t{333}, size_t{0}}) {
      auto form = parse(body, chunk, {memory, cap});
      ASSERT_TRUE(form) << form.error().detail;
      auto f = form->files("f");
      ASSERT_EQ(f.size(), 2u);
      EXPECT_FALSE(f[0].exceeded());
      EXPECT_EQ(f[0].readAll().value(), exact);
      EXPECT_TRUE(f[1].exceeded());
      EXPECT_EQ(f[1].fileName(), "over.bin");
      EXPECT_EQ(f[1].size(), cap + 1);
      EXPECT_FALSE(f[1].readAll());
      ASSERT_EQ(form->files("g").size(), 1u);
      EXPECT_TRUE(form->files("g")[0].exceeded());
      EXPECT_EQ(form->files("g")[0].size(), 50000);
      // The dropped bytes of the large files were still read through, so the part after them is
      // found as usual.
      EXPECT_EQ(form->value("after"), "still read");
      // Only the file within the cap may hold a temporary file.
      EXPECT_LE(openDeletedFiles(), before + 1);
    }
  }
}

TEST(MultipartFiles, NegativeCapRefusesEvenEmptyFiles) {
  // The cap is compared even with a size of 0, and 0 is greater than -1, so the empty file counts
  // as exceeded. The negative memory budget is taken as 0.
  auto form = parse(part("form-data; name=f; filename=empty", "") + "--XyZ--", 0, {-1, -1});
  ASSERT_TRUE(form) << form.error().detail;
  ASSERT_EQ(form->files("f").size(), 1u);
  EXPECT_TRUE(form->files("f")[0].exceeded());
  EXPECT_EQ(form->files("f")[0].size(), 0);
}

TEST(MultipartRead, BodySourceFailure) {
  class Failing : public BodySource {
   public:
    std::expected<std::string_view, std::string> next() override {
      // The first read delivers a delimiter and one header line but no empty line, so the second
      // read fails in the middle of a header block.
      if (calls_++ == 0)
        return std::string_view("--XyZ\r\nContent-Disposition: form-data; name=a\r\n");
      return std::unexpected(std::string("connection reset"));
    }

   private:
    int calls_ = 0;
  } src;
  auto form = readMultipartForm(kType, src, {});
  ASSERT_FALSE(form);
  EXPECT_EQ(form.error().failure, MultipartFailure::kBodyUnreadable);
  // The source's own message must be carried into the detail, so that logs show why the body could
  // not be read.
  EXPECT_NE(form.error().detail.find("connection reset"), std::string::npos);
}

TEST(MultipartRead, FromRequestBufferedOrStreamed) {
  std::string body = part("form-data; name=title", "from body") + "--XyZ--";
  Request r;
  // The lower-case name checks that the request's Content-Type is found regardless of case.
  r.headers.add("content-type", kType);
  r.body = body;
  auto buffered = readMultipartForm(r, {});
  ASSERT_TRUE(buffered);
  EXPECT_EQ(buffered->value("title"), "from body");

  StringBodySource stream(body, 3);
  // The buffered body is emptied, so the value can come only from the stream. `stream` is held by
  // pointer and has to outlive the read.
  r.body.clear();
  r.bodyStream = &stream;
  auto streamed = readMultipartForm(r, {});
  ASSERT_TRUE(streamed);
  EXPECT_EQ(streamed->value("title"), "from body");

  Request json;
  json.headers.add("Content-Type", "application/json");
  json.body = "{}";
  EXPECT_EQ(readMultipartForm(json, {}).error().failure, MultipartFailure::kNotMultipart);
}

TEST(MultipartForm, QueryBeforeBodyValues) {
  auto form = parse(part("form-data; name=title", "body title") +
                        part("form-data; name=visibility", "unlisted") +
                        part("form-data; name=title", "second") + "--XyZ--",
                    0);
  ASSERT_TRUE(form);
  // "+" in a query decodes to a space, hence "query title" below. "title" is in both the query and
  // the form, "visibility" only in the form, and "only" and "empty" only in the query.
  auto q = QueryParams::parse("title=query+title&empty=&only=q");
  EXPECT_EQ(formValue(q, *form, "title"), "query title");
  EXPECT_EQ(formValue(q, *form, "visibility"), "unlisted");
  EXPECT_EQ(formValue(q, *form, "empty"), "");
  EXPECT_EQ(formValue(q, *form, "only"), "q");
  EXPECT_EQ(formValue(q, *form, "missing"), "");
  // The form has two titles, and the first one in request order is returned.
  EXPECT_EQ(formValue(q, *form, "title", FormPrecedence::kBodyFirst), "body title");
  // Body first still falls back to the query when the form lacks the name.
  EXPECT_EQ(formValue(q, *form, "only", FormPrecedence::kBodyFirst), "q");
}

TEST(MultipartForm, ReduceFileName) {
  // Trailing slashes are dropped before the last element is taken, so "dir/" gives "dir" and not
  // an empty name. A name without a slash comes back unchanged, which includes "..".
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"a.png", "a.png"}, {"dir/a.png", "a.png"}, {"/a/b/c.txt", "c.txt"},
      {"dir/", "dir"},    {"a//", "a"},           {"/", ""},
      {"", ""},           {"..", ".."},           {"C:\\x\\y.txt", "C:\\x\\y.txt"},
  };
  for (const Case& c : cases) EXPECT_EQ(reduceFileName(c.in), c.want) << c.in;
}

// Random forms whose contents are made of delimiter fragments, checked at random chunk sizes
// against the values they were built from.
TEST(MultipartRead, RandomFormsRoundTrip) {
  // The fixed seed makes a failing iteration repeat on the next run.
  std::mt19937 rng(20240601);
  const std::vector<std::string> atoms = {"--XyZ", "\r\n", "\n", "\r",   "-",          "--", "XyZ",
                                          "a",     " ",    "\t", "--Xy", "\r\n--XyZ-", "\0"};
  for (int iter = 0; iter < 300; ++iter) {
    std::string body, want;
    // From 0 to 4 parts; with none, the body is a lone close delimiter and the expected text is
    // empty.
    int parts = static_cast<int>(rng() % 5);
    bool lf = rng() % 2 == 0;
    // One form uses the same line ending throughout, in delimiter lines, headers and the break
    // after each value.
    const char* nl = lf ? "\n" : "\r\n";
    for (int p = 0; p < parts; ++p) {
      std::string value;
      int n = static_cast<int>(rng() % 12);
      for (int i = 0; i < n; ++i) value += atoms[rng() % atoms.size()];
      // A line that is a real delimiter cannot appear in content; drop such values.
      if (value.find("\n--XyZ") != std::string::npos || value.starts_with("--XyZ")) {
        // The start of a value counts as a line start too, since it follows the empty line of the
        // headers. The test is broader than the reader's rule: "--XyZa" at a line start is plain
        // content, but it is replaced here as well.
        value = "x";
      }
      // With bare LF endings a final CR would read as part of the delimiter's line break.
      if (lf && value.ends_with('\r')) value += "x";
      // Numbered names make a lost or reordered part visible in the comparison.
      std::string name = "n" + std::to_string(p);
      body += std::string("--XyZ") + nl + "Content-Disposition: form-data; name=" + name + nl + nl +
              value + nl;
      want += name + "=" + value + "\n";
    }
    body += "--XyZ--";
    // Sizes run from 1 to 20, so 0, which would feed the whole body at once, does not occur here.
    size_t chunk = 1 + rng() % 20;
    auto form = parse(body, chunk);
    ASSERT_TRUE(form) << "iteration " << iter << ": " << form.error().detail;
    EXPECT_EQ(describe(*form), want) << "iteration " << iter << " chunk " << chunk;
  }
}

}  // namespace
}  // namespace vorlane::http
