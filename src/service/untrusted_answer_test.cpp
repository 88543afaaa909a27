#include "service/untrusted_answer.h"

#include <gtest/gtest.h>

#include <string>

namespace vorlane {
namespace {

TEST(ServedContentType, TextWithoutCharsetSaysUtf8) {
  struct Case {
    std::string stored;
    std::string_view body;
    std::string want;
  } cases[] = {
      {"text/plain", "hello", "text/plain; charset=utf-8"},
      {"TEXT/Plain", "hello", "TEXT/Plain; charset=utf-8"},  // the stored spelling is kept
      {"text/x-go", "package main", "text/x-go; charset=utf-8"},
      {"text/markdown; variant=GFM", "# a", "text/markdown; variant=GFM; charset=utf-8"},
      {"text/plain;", "", "text/plain; charset=utf-8"},
      {"text/plain ; ", "", "text/plain; charset=utf-8"},
      {"text/plain",
       "Gr\xC3\xBC\xC3\x9F"
       "e",
       "text/plain; charset=utf-8"},
      // An uploaded file that is not UTF-8 gets no claim about its encoding.
      {"text/plain", "caf\xE9", "text/plain"},
      {"text/plain", "\xED\xA0\x80", "text/plain"},  // an encoded surrogate
      // A charset already named, in any spelling, stands.
      {"text/html; charset=iso-8859-1", "x", "text/html; charset=iso-8859-1"},
      {"text/plain; CHARSET=\"UTF-8\"", "x", "text/plain; CHARSET=\"UTF-8\""},
      {"text/plain; charset*=utf-8''latin1", "x", "text/plain; charset*=utf-8''latin1"},
      // Not text.
      {"application/json", "{}", "application/json"},
      {"image/png", "\x89PNG", "image/png"},
      {"textual/plain", "x", "textual/plain"},
      {"text", "x", "text"},
      // Values that do not parse are sent as stored.
      {"garbage here", "x", "garbage here"},
      {"text/", "x", "text/"},
      {"text/plain; a", "x", "text/plain; a"},
      {"text/plain; a=\"b", "x", "text/plain; a=\"b"},
      {"text/plain; a=1; a=2", "x", "text/plain; a=1; a=2"},
      {"", "x", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(servedContentType(c.stored, c.body), c.want) << c.stored;
  }
}

TEST(ContentDisposition, NamesTheFileSafely) {
  struct Case {
    std::string name;
    std::string want;
  } cases[] = {
      {"changelog.Debian.gz",
       "filename=\"changelog.Debian.gz\"; filename*=UTF-8''changelog.Debian.gz"},
      {"my notes.txt", "filename=\"my notes.txt\"; filename*=UTF-8''my%20notes.txt"},
      {"say \"hi\".txt", "filename=\"say _hi_.txt\"; filename*=UTF-8''say%20%22hi%22.txt"},
      {"a\\b", "filename=\"b\"; filename*=UTF-8''b"},  // a backslash ends a Windows directory
      {"Gr\xC3\xBC\xC3\x9F"
       "e.txt",
       "filename=\"Gr__e.txt\"; filename*=UTF-8''Gr%C3%BC%C3%9Fe.txt"},
      {"100%;a=b,c'd.txt",
       "filename=\"100_;a=b,c'd.txt\"; filename*=UTF-8''100%25%3Ba%3Db%2Cc%27d.txt"},
      {"dir/sub/a.png", "filename=\"a.png\"; filename*=UTF-8''a.png"},
      {"C:\\Users\\me\\a.png", "filename=\"a.png\"; filename*=UTF-8''a.png"},
      {"a\r\nX-Evil: 1\t\x7f.txt",
       "filename=\"aX-Evil: 1.txt\"; filename*=UTF-8''aX-Evil%3A%201.txt"},
      // A C1 control and the right-to-left override, which could hide an extension, go too.
      {"a\xC2\x85"
       "b\xE2\x80\xAEtxt.exe",
       "filename=\"abtxt.exe\"; filename*=UTF-8''abtxt.exe"},
      {"bad\xFF.txt", "filename=\"bad_.txt\"; filename*=UTF-8''bad%EF%BF%BD.txt"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(contentDisposition(c.name, false), "inline; " + c.want) << c.name;
    EXPECT_EQ(contentDisposition(c.name, true), "attachment; " + c.want) << c.name;
  }
  for (std::string_view nothing : {"", "dir/", "..", "\x01\x02", "a\\."}) {
    EXPECT_EQ(contentDisposition(nothing, false), "inline") << nothing;
    EXPECT_EQ(contentDisposition(nothing, true), "attachment") << nothing;
  }
}

}  // namespace
}  // namespace vorlane
