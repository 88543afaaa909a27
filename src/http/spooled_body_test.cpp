#include "http/spooled_body.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>

namespace vorlane::http {
namespace {

// Appends `body` in pieces of `piece` bytes, reads it back, and returns what came out.
std::string roundTrip(SpooledBody& s, const std::string& body, size_t piece) {
  for (size_t i = 0; i < body.size(); i += piece) {
    EXPECT_TRUE(s.append(std::string_view(body).substr(i, piece)));
  }
  EXPECT_EQ(s.size(), static_cast<int64_t>(body.size()));
  std::string out;
  for (int guard = 0; guard < 100000; ++guard) {
    auto c = s.next();
    EXPECT_TRUE(c) << c.error();
    if (!c || c->empty()) break;
    out += *c;
  }
  return out;
}

TEST(SpooledBody, GivesBackEveryByteFromMemoryAndTheFile) {
  std::string body;
  for (int i = 0; i < 5000; ++i) body += static_cast<char>('a' + i % 26);
  // memory bytes, chunk bytes, append piece: within memory, across the edge, file only.
  const size_t cases[][3] = {{8192, 100, 333}, {1000, 700, 333}, {1000, 1, 4999}, {0, 4096, 1}};
  for (const auto& c : cases) {
    SpooledBody s(c[0], c[1]);
    EXPECT_EQ(roundTrip(s, body, c[2]), body) << c[0] << " " << c[1] << " " << c[2];
  }
  SpooledBody empty;
  EXPECT_EQ(roundTrip(empty, "", 1), "");
}

// Entries of directory `path` other than "." and "..".
int entries(const std::string& path) {
  int n = 0;
  DIR* d = opendir(path.c_str());
  if (d == nullptr) return -1;
  while (dirent* e = readdir(d)) {
    if (std::string_view(e->d_name) != "." && std::string_view(e->d_name) != "..") ++n;
  }
  closedir(d);
  return n;
}

// A body spooled to disk leaves no name in TMPDIR while it is held, and its descriptor is
// closed the moment the spool is dropped, read or not.
TEST(SpooledBody, ItsFileHasNoNameAndClosesWithTheSpool) {
  char dir[] = "/tmp/spooled-body-test-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const char* old = std::getenv("TMPDIR");
  const std::string saved = old ? old : "";
  setenv("TMPDIR", dir, 1);
  const int before = entries("/proc/self/fd");
  for (bool readBack : {false, true}) {
    auto s = std::make_unique<SpooledBody>(1024, 4096);
    ASSERT_TRUE(s->append(std::string(100'000, 'x')));
    EXPECT_EQ(entries(dir), 0);
    EXPECT_EQ(entries("/proc/self/fd"), before + 1);
    if (readBack) {
      auto whole = s->take();
      ASSERT_TRUE(whole);
      EXPECT_EQ(whole->size(), 100'000u);
    }
    s.reset();
    EXPECT_EQ(entries("/proc/self/fd"), before) << readBack;
  }
  if (old) {
    setenv("TMPDIR", saved.c_str(), 1);
  } else {
    unsetenv("TMPDIR");
  }
  rmdir(dir);
}

// Ranges read again after the body was read, from memory, the file and across the two; a range
// past the end fails.
TEST(SpooledBody, ReadsRangesAgainFromMemoryAndTheFile) {
  std::string body;
  for (int i = 0; i < 3000; ++i) body += static_cast<char>('a' + i % 26);
  SpooledBody s(1000, 256);
  EXPECT_EQ(roundTrip(s, body, 333), body);
  EXPECT_TRUE(s.keepsBytes());
  const size_t ranges[][2] = {{0, 10}, {990, 20}, {1000, 1}, {2500, 500}, {0, 3000}, {3000, 0}};
  std::string out;
  for (const auto& r : ranges) {
    ASSERT_TRUE(s.readAt(static_cast<int64_t>(r[0]), r[1], out)) << r[0];
    EXPECT_EQ(out, body.substr(r[0], r[1])) << r[0] << " " << r[1];
  }
  EXPECT_FALSE(s.readAt(2999, 2, out));
  EXPECT_FALSE(s.readAt(-1, 1, out));
}

}  // namespace
}  // namespace vorlane::http
