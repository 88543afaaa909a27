#include "http/compression.h"

#include <brotli/decode.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <memory>
#include <string>

#include "http/decode_for_tests.h"
#include "http/static_files.h"

namespace vorlane::http {
namespace {

using testing::gunzip;
using testing::unbrotli;

// Takes the Content-Encoding value as it stands in the answer; an empty one means identity and
// returns the body unchanged, so callers can compare coded and uncoded answers in the same way.
std::string decode(std::string_view coding, std::string_view body) {
  if (coding == "gzip") return gunzip(body);
  if (coding == "br") return unbrotli(body);
  return std::string(body);
}

// Text that compresses, larger than the threshold.
std::string sampleText(size_t lines) {
  // A line is 29 bytes plus the digits of its number. So 100 lines make 10*30 + 90*31 = 3090
  // bytes, above the default minSize of 1024, and 40000 lines make 1348890, above the 1 MiB
  // largeBody limit. Shortening the line could move a test to the other side of a limit.
  std::string s;
  for (size_t i = 0; i < lines; ++i) s += "line " + std::to_string(i) + ": some text to compress\n";
  return s;
}

// Each row is one header value and the coding it must lead to. In "*;q=0.9, gzip;q=0.5" the star
// gives br and identity 0.9 each while gzip keeps its own 0.5, and the tie at 0.9 goes to br. In
// "*;q=0.5, gzip" the named gzip has no q and so counts as 1, which beats the 0.5 of the others.
TEST(Negotiation, QValuesStarAndIdentity) {
  struct Case {
    const char* header;  // nullptr: no header at all
    Coding want;
  } cases[] = {
      {nullptr, Coding::kIdentity},
      {"", Coding::kIdentity},
      {"gzip", Coding::kGzip},
      {"x-gzip", Coding::kGzip},
      {"GZIP", Coding::kGzip},
      {"br", Coding::kBrotli},
      {"gzip, deflate, br", Coding::kBrotli},  // a tie goes to br
      {"gzip;q=1.0, br;q=0.8", Coding::kGzip},
      {"br;q=0, gzip", Coding::kGzip},  // q=0 refuses
      {"gzip;q=0", Coding::kIdentity},
      {"gzip;q=0.000, br;q=0.0", Coding::kIdentity},
      {"*", Coding::kBrotli},
      {"*;q=0.5, gzip", Coding::kGzip},
      {"*;q=0, gzip;q=0.2", Coding::kGzip},                   // identity refused by *, gzip named
      {"br;q=0, gzip;q=0, identity;q=0", Coding::kIdentity},  // nothing acceptable: identity
      {"identity;q=0", Coding::kIdentity},
      {"gzip;q=0.5, identity", Coding::kIdentity},  // identity preferred
      {"gzip;q=0.5, identity;q=0.5", Coding::kGzip},
      {"deflate, compress, zstd", Coding::kIdentity},  // unknown codings
      {"gzip;q=2", Coding::kIdentity},                 // malformed q: element ignored
      {"gzip;q=abc, br;q=0.1", Coding::kBrotli},
      {"gzip;q=0.8", Coding::kGzip},  // unnamed identity is the last choice
      {"*;q=0.9, gzip;q=0.5", Coding::kBrotli},
      {"gzip ; Q=0.9 ; foo=bar", Coding::kGzip},
      {"gzip;q=1.001", Coding::kIdentity},
  };
  for (const auto& c : cases) {
    // Keeps a missing header apart from an empty one: nullptr becomes nullopt, while "" is passed
    // as a header with no elements. Both must end in identity.
    auto header = c.header ? std::optional<std::string_view>(c.header) : std::nullopt;
    EXPECT_EQ(negotiateCoding(header), c.want) << (c.header ? c.header : "(none)");
  }
}

// The flag changes only the order between equal q-values. "gzip, br" is 1 against 1 and turns to
// gzip, but "gzip;q=0.5, br" stays br, and br still comes before identity when both have 0.1.
TEST(Negotiation, GzipCanBeMadeToWinTies) {
  struct Case {
    const char* header;
    Coding want;
  } cases[] = {
      {"gzip, br", Coding::kGzip},
      {"br, gzip", Coding::kGzip},
      {"*", Coding::kGzip},
      {"br", Coding::kBrotli},              // br alone is still br
      {"gzip;q=0.5, br", Coding::kBrotli},  // a strict preference still wins
      {"gzip;q=0, br", Coding::kBrotli},
      {"gzip, br;q=0.9", Coding::kGzip},
      {"br;q=0.5, identity", Coding::kIdentity},
      {"identity;q=0.1, br;q=0.1", Coding::kBrotli},
  };
  for (const auto& c : cases) EXPECT_EQ(negotiateCoding(c.header, true), c.want) << c.header;
}

// Builds each list of parts twice, once with pieces copied and once with pieces shared, and
// requires both to be the same valid gzip member.
TEST(GzipSplice, PiecesFreshAndStoredBytesMakeOneMember) {
  const std::string big = sampleText(3000);
  const std::string other = sampleText(50) + "\r\n\x01 tail";
  // The same 4000 bytes that open the big piece. In the "repeats" case they come before and after
  // it, so a compressor that remembered the first copy would see the second at distance 4000; in
  // the decoded stream that distance lands in the last 4000 bytes of the piece, and the text would
  // come out wrong.
  const std::string head = big.substr(0, 4000);
  // A stored block has a 16-bit length and holds at most 65535 bytes, so these 70000 need at least
  // two blocks.
  const std::string long_ = big.substr(0, 70000);  // more than one stored block holds
  auto a = deflatePiece(big, 9);
  auto b = deflatePiece(other, 9);
  // An empty piece is a valid result here, unlike compressBody, which returns none for empty input
  // because nothing can get smaller.
  auto empty = deflatePiece("", 9);
  ASSERT_TRUE(a && b && empty);
  EXPECT_LT(a->deflated.size(), big.size() / 10);
  // The size counts the bytes before compression, not the deflated ones. Combining CRCs needs that
  // length, and so does the length field of the gzip trailer.
  EXPECT_EQ(a->size, big.size());
  // Each part: 'p' a piece, 'b' bytes compressed now, 's' bytes stored.
  struct Case {
    const char* what;
    // The parts are views into the strings above and into literals, so those strings must stay
    // unchanged for as long as the cases are used.
    std::vector<std::pair<char, std::string_view>> parts;
  } cases[] = {
      {"nothing", {}},
      {"bytes only", {{'b', "head "}, {'b', "more"}}},
      {"a piece only", {{'p', big}}},
      {"between bytes",
       {{'b', "<html>"}, {'p', big}, {'b', "mid"}, {'p', other}, {'b', "</html>"}}},
      {"pieces back to back", {{'p', big}, {'p', other}, {'p', ""}, {'p', big}}},
      // Repeats across a piece boundary must not be referred to across it.
      {"repeats", {{'b', head}, {'p', big}, {'b', head}}},
      {"stored among the rest",
       {{'s', "12"}, {'p', big}, {'s', ""}, {'b', "mid"}, {'s', "3 minutes ago"}, {'p', other}}},
      {"stored, long", {{'p', other}, {'s', long_}, {'b', "end"}}},
  };
  for (const auto& c : cases) {
    GzipSplice z;
    std::string want;
    // Finds the piece by comparing contents, and anything that is neither big nor other gets the
    // empty piece. A new 'p' text in the cases therefore needs its own piece and a branch here, or
    // the decoded bytes will not match.
    auto pieceOf = [&](std::string_view bytes) -> const DeflatePiece& {
      return bytes == big ? *a : bytes == other ? *b : *empty;
    };
    for (auto [kind, bytes] : c.parts) {
      if (kind == 'p') {
        z.addPiece(pieceOf(bytes));
      } else if (kind == 's') {
        z.addStored(bytes);
      } else {
        z.addBytes(bytes);
      }
      // The expected text is simply the parts in order; how a part was added must not show after
      // decoding.
      want += bytes;
    }
    auto out = z.finish();
    // Holds for the case without parts too: a splice that was given nothing must still finish as a
    // complete member that decodes to an empty string.
    ASSERT_TRUE(out) << c.what;
    EXPECT_EQ(gunzip(*out), want) << c.what;
    // The same member with the pieces shared into an answer: equal bytes, pieces uncopied.
    GzipSplice shared;
    for (auto [kind, bytes] : c.parts) {
      if (kind == 'p') {
        // The owner is a placeholder that keeps nothing alive. The views stay valid because the
        // pieces are locals of the test and outlive the writer.
        shared.addSharedPiece(pieceOf(bytes), std::make_shared<int>(0));
      } else if (kind == 's') {
        shared.addStored(bytes);
      } else {
        shared.addBytes(bytes);
      }
    }
    // seal has to succeed before writeInto, since it ends the member that writeInto then hands to
    // the answer.
    ASSERT_TRUE(shared.seal()) << c.what;
    ResponseWriter w;
    shared.writeInto(w);
    bool sharesBig = false;
    // Comparing addresses shows that the piece was not copied, which equal contents could not
    // show. This must come before w.body() below, which flattens the runs into one copy.
    for (std::string_view run : w.bodyRuns()) sharesBig |= run.data() == a->deflated.data();
    EXPECT_EQ(sharesBig,
              std::count(c.parts.begin(), c.parts.end(), std::pair('p', std::string_view(big))) > 0)
        << c.what;
    // Both splices get the same parts at the same default level, so sharing may change where the
    // bytes live but not a single byte of them.
    EXPECT_EQ(w.body(), *out) << c.what;
  }
}

TEST(ResponseWriter, SharedRunsGoOutUncopiedUntilFlattened) {
  auto owner = std::make_shared<const std::string>("shared bytes");
  ResponseWriter w;
  w.write("head ");
  w.writeShared(*owner, owner);
  w.write(std::string(" tail"));
  w.writeShared(std::string_view(*owner).substr(0, 6), owner);
  // The parts are "head " (5), "shared bytes" (12), " tail" (5) and "shared" (6), 28 bytes in all,
  // counted without flattening.
  EXPECT_EQ(w.bodySize(), 5 + 12 + 5 + 6);
  EXPECT_TRUE(w.bodyShared());
  auto runs = w.bodyRuns();
  ASSERT_EQ(runs.size(), 4u);
  EXPECT_EQ(runs[1].data(), owner->data());
  // One reference is the test's own and each of the two shared runs holds another, although both
  // runs point into the same string.
  EXPECT_EQ(owner.use_count(), 3);  // the answer holds it
  // This call does the flattening: the bytes are copied into one string and the owners let go,
  // which the two checks after it observe. The checks on runs and owners above would fail if moved
  // below it.
  EXPECT_EQ(w.body(), "head shared bytes tailshared");
  EXPECT_FALSE(w.bodyShared());
  EXPECT_EQ(owner.use_count(), 1);  // released once copied
  w.clearBody();
  EXPECT_EQ(w.bodySize(), 0u);
}

TEST(Negotiation, WhichTypesCompress) {
  for (const char* t : {"text/html; charset=utf-8", "text/plain", "TEXT/CSS", "application/json",
                        "application/javascript", "image/svg+xml", "application/ld+json",
                        "application/atom+xml", " text/x-python ; charset=utf-8"}) {
    EXPECT_TRUE(isCompressibleType(t)) << t;
  }
  for (const char* t : {"image/png", "image/jpeg", "application/gzip", "application/zip",
                        "application/octet-stream", "font/woff2", "video/mp4", "audio/ogg",
                        "application/pdf", "application/x-7z-compressed", "", "text"}) {
    EXPECT_FALSE(isCompressibleType(t)) << t;
  }
}

TEST(Compressor, RoundTripsAndGivesUpWhenNothingIsGained) {
  std::string text = sampleText(200);
  for (Coding c : {Coding::kGzip, Coding::kBrotli}) {
    // Both libraries accept these three levels, so one list serves for gzip and brotli.
    for (int level : {1, 5, 9}) {
      auto packed = compressBody(c, text, level);
      ASSERT_TRUE(packed) << codingToken(c) << level;
      EXPECT_LT(packed->size(), text.size() / 4);
      EXPECT_EQ(decode(codingToken(c), *packed), text);
    }
    // Bytes without redundancy do not shrink: nothing to send but the original.
    std::string noise;
    // A generator modulo 2^32 has weak low bits that repeat after short periods, so the top byte
    // is taken; low bytes would form a pattern that compresses. Unsigned overflow wraps by
    // definition, which makes the bytes the same on every platform.
    uint32_t x = 12345;
    for (int i = 0; i < 4096; ++i)
      noise.push_back(static_cast<char>((x = x * 1103515245 + 12345) >> 24));
    EXPECT_FALSE(compressBody(c, noise, 5)) << codingToken(c);
    EXPECT_FALSE(compressBody(c, "", 5));
  }
}

// The middleware over a handler that answers with the given fields and body.
struct Answer {
  int status;
  Headers headers;
  std::string body;
};

// Sends one request through the middleware with a handler that gives a fixed answer, and returns
// what is left in the writer afterwards. The handler sets its fields before writeHeader and writes
// the body last, as a real handler would.
Answer run(const Middleware& m, int status, std::vector<std::pair<std::string, std::string>> fields,
           std::string body, std::vector<std::pair<std::string, std::string>> reqHeaders,
           std::string method = "GET") {
  Request r;
  r.method = std::move(method);
  for (auto& [k, v] : reqHeaders) r.headers.add(k, v);
  ResponseWriter w;
  m(w, r, [&](ResponseWriter& w2, Request&) {
    for (auto& [k, v] : fields) w2.header().set(k, v);
    w2.writeHeader(status);
    w2.write(body);
  });
  // Read only after the middleware has returned, because it changes status, fields and body after
  // the handler is done. The result holds its own copies, as the writer ends with this function.
  return {w.status(), w.sentHeaders(), w.body()};
}

// The coding's suffix goes inside the closing quote of the tag, so "c.abc.1" becomes "c.abc.1-gz";
// when identity is chosen the tag stays as the handler set it. Vary is expected in both cases,
// since the choice depended on the header either way.
TEST(AnswerEncoding, CompressesLargeTextInTheNegotiatedCoding) {
  auto m = answerEncoding();
  std::string text = sampleText(100);
  const std::vector<std::pair<std::string, std::string>> fields = {
      {"Content-Type", "text/plain"},
      {"ETag", "\"c.abc.1\""},
      {"X-Content-Type-Options", "nosniff"},
      {"Content-Security-Policy", "sandbox"}};
  struct Case {
    const char* accept;
    const char* coding;
    const char* tag;
  } cases[] = {
      {"gzip", "gzip", "\"c.abc.1-gz\""},
      {"gzip, br", "br", "\"c.abc.1-br\""},
      {"identity", "", "\"c.abc.1\""},
      {"gzip;q=0", "", "\"c.abc.1\""},
  };
  for (const auto& c : cases) {
    auto a = run(m, 200, fields, text, {{"Accept-Encoding", c.accept}});
    EXPECT_EQ(a.status, 200) << c.accept;
    EXPECT_EQ(a.headers.value("Content-Encoding"), c.coding) << c.accept;
    EXPECT_EQ(a.headers.value("ETag"), c.tag) << c.accept;
    EXPECT_EQ(a.headers.value("Vary"), "Accept-Encoding") << c.accept;
    EXPECT_EQ(a.headers.value("Content-Security-Policy"), "sandbox") << c.accept;
    EXPECT_EQ(decode(c.coding, a.body), text) << c.accept;
  }
  // Large bodies take the fast levels and still round-trip.
  std::string large = sampleText(40000);
  // Guards the premise of the next check: at or below 1 MiB the text would take the moderate
  // levels and the fast ones would go untested.
  ASSERT_GT(large.size(), size_t{1} << 20);
  // Gzip is the coding to use here, as unbrotli has room for only 1 MiB of decoded text.
  auto a = run(m, 200, fields, large, {{"Accept-Encoding", "gzip"}});
  EXPECT_EQ(a.headers.value("Content-Encoding"), "gzip");
  EXPECT_EQ(gunzip(a.body), large);
}

// The client accepts both codings in each row, so it is the answer or the method that prevents
// compression. Vary follows the type alone: the 9-byte page, the 206 and the 404 carry it, while
// the image and the answer without a type do not.
TEST(AnswerEncoding, LeavesAloneWhatMustNotBeCoded) {
  auto m = answerEncoding();
  std::string text = sampleText(100);
  const std::vector<std::pair<std::string, std::string>> gz = {{"Accept-Encoding", "gzip, br"}};
  struct Case {
    const char* what;
    int status;
    std::vector<std::pair<std::string, std::string>> fields;
    std::string body;
    std::string method;
    bool vary;
  } cases[] = {
      {"small", 200, {{"Content-Type", "text/html; charset=utf-8"}}, "<p>hi</p>", "GET", true},
      {"image", 200, {{"Content-Type", "image/png"}}, text, "GET", false},
      {"no type", 200, {}, text, "GET", false},
      {"partial",
       206,
       {{"Content-Type", "text/css"}, {"Content-Range", "bytes 0-9/99"}},
       text,
       "GET",
       true},
      {"error", 404, {{"Content-Type", "application/json"}}, text, "GET", true},
      {"head", 200, {{"Content-Type", "text/plain"}}, text, "HEAD", true},
      {"already coded",
       200,
       {{"Content-Type", "text/css"}, {"Content-Encoding", "gzip"}},
       text,
       "GET",
       true},
  };
  for (const auto& c : cases) {
    auto a = run(m, c.status, c.fields, c.body, gz, c.method);
    EXPECT_EQ(a.status, c.status) << c.what;
    EXPECT_EQ(a.body, c.body) << c.what;
    // Skips only the "already coded" row, whose Content-Encoding comes from its handler; for that
    // row the equal body above shows that it was not coded a second time. The order of the tests
    // matters, as the emptiness and size checks guard the indexing after them.
    if (c.fields.empty() || c.fields[0].second != "text/css" || c.fields.size() < 2 ||
        c.fields[1].first != "Content-Encoding") {
      EXPECT_FALSE(a.headers.has("Content-Encoding")) << c.what;
    }
    EXPECT_EQ(a.headers.has("Vary"), c.vary) << c.what;
  }
  // An answer its handler coded itself, identity included, is not coded again.
  Request r;
  r.method = "GET";
  r.headers.add("Accept-Encoding", "gzip");
  ResponseWriter w;
  m(w, r, [&](ResponseWriter& w2, Request&) {
    // Type, size and Accept-Encoding would all qualify this answer for gzip, so this mark is what
    // keeps the body as it was written.
    w2.keepCoding();
    w2.header().set("Content-Type", "text/css");
    w2.write(text);
  });
  EXPECT_EQ(w.body(), text);
  // No budget left: sent as it is.
  auto broke = answerEncoding({.budget = 10});
  // Only the budget was changed and the other options keep their defaults, so the 3090-byte text
  // still passes the size threshold and is held back by the 10-byte budget alone.
  auto a = run(broke, 200, {{"Content-Type", "text/plain"}}, text, gz);
  EXPECT_EQ(a.body, text);
  EXPECT_FALSE(a.headers.has("Content-Encoding"));
}

// A shared body must be copied into one string before it can be compressed, so the answers that
// stay uncompressed are checked to be still shared, meaning that no copy was made for nothing.
TEST(AnswerEncoding, FlattensASharedBodyOnlyToCompressIt) {
  std::string text = sampleText(100);
  auto owner = std::make_shared<const std::string>(text);
  auto answer = [&](const Middleware& m, const char* accept, const char* inm = nullptr) {
    Request r;
    r.method = "GET";
    r.headers.add("Accept-Encoding", accept);
    if (inm) r.headers.add("If-None-Match", inm);
    // Returned by pointer so that the test can look at the writer itself and ask whether its body
    // is still shared.
    auto w = std::make_unique<ResponseWriter>();
    m(*w, r, [&](ResponseWriter& w2, Request&) {
      w2.header().set("Content-Type", "text/plain");
      w2.header().set("ETag", "\"t\"");
      w2.writeShared(*owner, owner);
    });
    return w;
  };
  auto coded = answer(answerEncoding(), "gzip");
  EXPECT_EQ(coded->sentHeaders().value("Content-Encoding"), "gzip");
  EXPECT_EQ(gunzip(coded->body()), text);
  // Over the budget (which counts the copy), and for identity, it stays shared.
  EXPECT_TRUE(answer(answerEncoding({.budget = text.size() + 10}), "gzip")->bodyShared());
  EXPECT_TRUE(answer(answerEncoding(), "identity")->bodyShared());
  auto notModified = answer(answerEncoding(), "identity", "\"t\"");
  EXPECT_EQ(notModified->status(), 304);
  EXPECT_EQ(notModified->bodySize(), 0u);
}

// The tag to match is the one the full answer would carry, so the coding is settled before the
// comparison. With gzip accepted, "c.abc.1" is compared with "c.abc.1-gz" and misses, giving 200,
// while "*" matches whichever tag results.
TEST(AnswerEncoding, MatchingIfNoneMatchGives304WithTheTagOfTheCoding) {
  auto m = answerEncoding();
  std::string text = sampleText(100);
  const std::vector<std::pair<std::string, std::string>> fields = {{"Content-Type", "text/plain"},
                                                                   {"ETag", "\"c.abc.1\""},
                                                                   {"Cache-Control", "no-cache"},
                                                                   {"Content-Length", "99"},
                                                                   {"Accept-Ranges", "bytes"}};
  struct Case {
    const char* inm;
    const char* accept;
    int status;
    const char* tag;
  } cases[] = {
      {"\"c.abc.1\"", "", 304, "\"c.abc.1\""},
      {"\"c.abc.1-gz\"", "gzip", 304, "\"c.abc.1-gz\""},
      {"W/\"c.abc.1-br\"", "br", 304, "\"c.abc.1-br\""},  // weak comparison
      {"\"c.abc.1\", \"c.abc.1-br\"", "br", 304, "\"c.abc.1-br\""},
      {"\"c.abc.1\"", "gzip;q=0", 304, "\"c.abc.1\""},
      {"*", "", 304, "\"c.abc.1\""},
      {"*", "gzip", 304, "\"c.abc.1-gz\""},
      // Another coding's copy is another representation: the full answer, in this coding.
      {"\"c.abc.1\"", "gzip", 200, "\"c.abc.1-gz\""},
      {"\"c.abc.1-gz\"", "br", 200, "\"c.abc.1-br\""},
      {"W/\"c.abc.1-br\"", "", 200, "\"c.abc.1\""},
      {"\"c.abc.2\"", "gzip", 200, "\"c.abc.1-gz\""},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, std::string>> req = {{"If-None-Match", c.inm}};
    // An empty accept string in the table means that the request has no Accept-Encoding header at
    // all, not an empty one.
    if (*c.accept) req.emplace_back("Accept-Encoding", c.accept);
    auto a = run(m, 200, fields, text, req);
    EXPECT_EQ(a.status, c.status) << c.inm << " " << c.accept;
    EXPECT_EQ(a.headers.value("ETag"), c.tag) << c.inm << " " << c.accept;
    EXPECT_EQ(a.headers.value("Vary"), "Accept-Encoding");
    EXPECT_EQ(a.headers.value("Cache-Control"), "no-cache");
    // The handler's Content-Length of 99 does not describe the text; it is there, like
    // Accept-Ranges, so that its removal from a 304 can be seen.
    if (c.status == 304) {
      EXPECT_EQ(a.body, "");
      for (const char* f : {"Content-Type", "Content-Length", "Content-Encoding", "Accept-Ranges"})
        EXPECT_FALSE(a.headers.has(f)) << f;
    }
  }
  // Small bodies go out as they are: their tag is the identity one whatever the client accepts.
  auto small = run(m, 200, {{"Content-Type", "text/plain"}, {"ETag", "\"c.s.1\""}}, "short",
                   {{"If-None-Match", "\"c.s.1\""}, {"Accept-Encoding", "gzip, br"}});
  // With 5 bytes the body is under minSize, so no suffix is added although the client accepts both
  // codings.
  EXPECT_EQ(small.status, 304);
  EXPECT_EQ(small.headers.value("ETag"), "\"c.s.1\"");
  // Types that are never coded are still answered 304, without Vary.
  auto png = run(m, 200, {{"Content-Type", "image/png"}, {"ETag", "\"c.p.1\""}}, text,
                 {{"If-None-Match", "\"c.p.1\""}, {"Accept-Encoding", "gzip"}});
  EXPECT_EQ(png.status, 304);
  EXPECT_EQ(png.headers.value("ETag"), "\"c.p.1\"");
  EXPECT_FALSE(png.headers.has("Vary"));
  // Bytes that do not shrink are sent as they are, so their identity tag is the one to match.
  std::string noise;
  uint32_t x = 777;
  for (int i = 0; i < 4096; ++i)
    noise.push_back(static_cast<char>((x = x * 1103515245 + 12345) >> 24));
  const std::vector<std::pair<std::string, std::string>> noisy = {{"Content-Type", "text/plain"},
                                                                  {"ETag", "\"c.n.1\""}};
  // These 4096 bytes pass the size threshold, so whether they shrink is known only after trying.
  // The first request shows which tag the client is given, and the second sends that tag back with
  // the same Accept-Encoding and must get 304.
  auto full = run(m, 200, noisy, noise, {{"Accept-Encoding", "gzip"}});
  EXPECT_EQ(full.headers.value("ETag"), "\"c.n.1\"");
  EXPECT_FALSE(full.headers.has("Content-Encoding"));
  EXPECT_EQ(run(m, 200, noisy, noise, {{"Accept-Encoding", "gzip"}, {"If-None-Match", "\"c.n.1\""}})
                .status,
            304);
  // Only GET and HEAD are answered 304; HEAD is never coded, so it matches the identity tag.
  EXPECT_EQ(run(m, 200, fields, text, {{"If-None-Match", "\"c.abc.1\""}}, "POST").status, 200);
  EXPECT_EQ(run(m, 200, fields, text,
                {{"If-None-Match", "\"c.abc.1\""}, {"Accept-Encoding", "gzip"}}, "HEAD")
                .status,
            304);
  // Only a 200 with a tag becomes 304.
  EXPECT_EQ(run(m, 200, {{"Content-Type", "text/plain"}}, text, {{"If-None-Match", "*"}}).status,
            200);
  EXPECT_EQ(run(m, 404, {{"Content-Type", "text/plain"}, {"ETag", "\"x\""}}, "no",
                {{"If-None-Match", "\"x\""}})
                .status,
            404);
}

// StaticFiles makes its own choice of coding, tags, ranges and 304, and the test calls it directly
// to see that choice alone.
TEST(StaticFilesCoding, PrecompressedFormsTagsAndIdentityRanges) {
  std::string css = sampleText(300);
  // Both names hold the same compressible bytes, so the different treatment of the image below
  // comes from its type and not from its content.
  StaticFiles files("/static/", {{"app.css", css}, {"logo.png", css}});
  auto get = [&](std::string path, std::vector<std::pair<std::string, std::string>> headers,
                 std::string method = "GET") {
    Request r;
    r.method = std::move(method);
    r.path = std::move(path);
    for (auto& [k, v] : headers) r.headers.add(k, v);
    ResponseWriter w;
    files.serve(w, r);
    // Expected of each answer fetched here, ranges, HEAD and 304 included: the mark tells
    // answerEncoding not to code the answer again.
    EXPECT_TRUE(w.codingKept());
    return Answer{w.status(), w.sentHeaders(), w.body()};
  };
  // The tag of the uncompressed form, built from the file's version. The coded forms are only
  // required to differ from it, so the test does not depend on how they are spelled.
  const std::string tag = "\"s." + files.version("app.css") + "\"";
  EXPECT_EQ(files.version("nope.css"), "");

  for (const char* coding : {"gzip", "br"}) {
    auto a = get("/static/app.css", {{"Accept-Encoding", coding}});
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.headers.value("Content-Encoding"), coding);
    // The length must be that of the coded bytes actually sent; the identity length would make a
    // client wait for bytes that never come.
    EXPECT_EQ(a.headers.value("Content-Length"), std::to_string(a.body.size()));
    EXPECT_EQ(decode(coding, a.body), css);
    const std::string codedTag(a.headers.value("ETag"));
    EXPECT_NE(codedTag, tag);
    EXPECT_EQ(a.headers.value("Vary"), "Accept-Encoding");
    // Each coding's tag names its own form.
    auto again = get("/static/app.css", {{"Accept-Encoding", coding}, {"If-None-Match", codedTag}});
    EXPECT_EQ(again.status, 304);
    EXPECT_EQ(again.body, "");
    EXPECT_EQ(again.headers.value("ETag"), codedTag);
    EXPECT_EQ(again.headers.value("Cache-Control"), "public, no-cache");
    // Without that coding the answer is another representation.
    EXPECT_EQ(get("/static/app.css", {{"If-None-Match", codedTag}}).status, 200);
  }
  // A range is served from the identity bytes, with the identity tag; If-Range takes that tag.
  auto part = get("/static/app.css", {{"Accept-Encoding", "gzip"}, {"Range", "bytes=0-3"}});
  EXPECT_EQ(part.status, 206);
  // Both ends of a byte range are included, so 0-3 means four bytes, taken from the uncompressed
  // file although the client accepts gzip.
  EXPECT_EQ(part.body, css.substr(0, 4));
  EXPECT_FALSE(part.headers.has("Content-Encoding"));
  EXPECT_EQ(part.headers.value("ETag"), tag);
  EXPECT_EQ(get("/static/app.css", {{"Range", "bytes=0-3"}, {"If-Range", tag}}).status, 206);
  // A tag that is not the file's current one makes If-Range drop the range, and the whole file
  // comes back with 200 instead of a part that would not fit the client's older copy.
  EXPECT_EQ(get("/static/app.css", {{"Range", "bytes=0-3"}, {"If-Range", "\"s.0\""}}).status, 200);
  // HEAD and images keep the identity bytes; images get no Vary.
  auto head = get("/static/app.css", {{"Accept-Encoding", "gzip"}}, "HEAD");
  EXPECT_FALSE(head.headers.has("Content-Encoding"));
  // HEAD reports the uncompressed length even when gzip is accepted, in step with the missing
  // Content-Encoding; the two must describe the same form.
  EXPECT_EQ(head.headers.value("Content-Length"), std::to_string(css.size()));
  auto png = get("/static/logo.png", {{"Accept-Encoding", "gzip, br"}});
  EXPECT_EQ(png.body, css);
  EXPECT_FALSE(png.headers.has("Content-Encoding"));
  EXPECT_FALSE(png.headers.has("Vary"));
}

}  // namespace
}  // namespace vorlane::http
