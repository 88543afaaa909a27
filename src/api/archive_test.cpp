#include "api/archive.h"

#include <gtest/gtest.h>
#include <zip.h>
#include <zlib.h>

#include <map>
#include <string>
#include <vector>

namespace vorlane {
namespace {

TEST(ArchiveNames, MadeSafeUniqueAndBounded) {
  const std::string longStem(150, 'a');
  const std::string longUtf8 = std::string(99, 'b') + "\xC3\xA9.txt";  // é would straddle the cut
  struct Case {
    std::string wanted, want;
  } cases[] = {
      {"notes.txt", "notes.txt"},
      {"NOTES.txt", "NOTES (2).txt"},  // Windows and macOS unpack both into one file
      {"notes.txt", "notes (3).txt"},
      {"../../etc/passwd", "_._etc_passwd"},
      {"..", "item"},
      {".bashrc", "bashrc"},
      {"a\\b/c", "a_b_c"},
      {"x...y..tar.gz", "x.y.tar.gz"},
      {"ab\u202Etxt.exe", "abtxt.exe"},
      {"tab\there\n", "tabhere"},
      {"bad\xFF.bin", "bad_.bin"},
      {"", "item (2)"},
      {"item", "item (3)"},
      {longStem + ".log", std::string(96, 'a') + ".log"},
      {longUtf8, std::string(96, 'b') + ".txt"},
  };
  std::vector<std::string> wanted;
  for (const auto& c : cases) wanted.push_back(c.wanted);
  const std::vector<std::string> got = archiveEntryNames(wanted);
  ASSERT_EQ(got.size(), std::size(cases));
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i], cases[i].want) << "wanted " << cases[i].wanted;
    EXPECT_LE(got[i].size(), kArchiveNameBytes);
  }
}

TEST(ArchiveNames, WhatNeedsNoCompression) {
  for (auto t : {"image/png", "image/jpeg", "video/mp4", "audio/ogg", "application/zip",
                 "application/gzip", "application/pdf"}) {
    EXPECT_FALSE(worthCompressing(t)) << t;
  }
  for (auto t : {"text/plain; charset=utf-8", "image/svg+xml", "application/json",
                 "application/octet-stream"}) {
    EXPECT_TRUE(worthCompressing(t)) << t;
  }
}

const std::string kBinary = [] {
  std::string s;
  for (int i = 0; i < 3000; ++i) s.push_back(static_cast<char>(i * 7 % 256));
  return s;
}();

const std::string kLong(5000, 'x');

std::vector<ArchiveEntry> sample() {
  return {{"a.txt", "hello\n", true},
          {"empty", "", true},
          {"blob.bin", kBinary, false},
          {"r\xC3\xA9sum\xC3\xA9.md", kLong, true}};
}

// {name: bytes} of a zip, read back with libzip.
std::map<std::string, std::string> unzip(const std::string& bytes) {
  std::map<std::string, std::string> out;
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &err);
  zip_t* za = zip_open_from_source(src, ZIP_RDONLY | ZIP_CHECKCONS, &err);
  EXPECT_NE(za, nullptr) << zip_error_strerror(&err);
  if (za == nullptr) return out;
  for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); ++i) {
    zip_stat_t st;
    zip_stat_index(za, i, 0, &st);
    std::string data(st.size, '\0');
    zip_file_t* f = zip_fopen_index(za, i, 0);
    EXPECT_EQ(zip_fread(f, data.data(), data.size()), static_cast<zip_int64_t>(st.size));
    zip_fclose(f);
    out[st.name] = data;
  }
  zip_close(za);
  return out;
}

std::string gunzip(const std::string& in) {
  z_stream zs{};
  EXPECT_EQ(inflateInit2(&zs, 15 + 16), Z_OK);
  std::string out(1 << 20, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(inflate(&zs, Z_FINISH), Z_STREAM_END);
  out.resize(zs.total_out);
  inflateEnd(&zs);
  return out;
}

// {name: bytes} of a tar, each header's checksum and ustar magic checked.
std::map<std::string, std::string> untar(const std::string& tar) {
  std::map<std::string, std::string> out;
  EXPECT_EQ(tar.size() % 512, 0u);
  size_t at = 0;
  while (at + 512 <= tar.size() && tar[at] != '\0') {
    std::string h = tar.substr(at, 512);
    EXPECT_EQ(h.substr(257, 8), std::string("ustar\0"
                                            "00",
                                            8));
    const unsigned stored = std::stoul(h.substr(148, 7), nullptr, 8);
    std::fill(h.begin() + 148, h.begin() + 156, ' ');
    unsigned sum = 0;
    for (char c : h) sum += static_cast<unsigned char>(c);
    EXPECT_EQ(sum, stored);
    const size_t size = std::stoul(h.substr(124, 11), nullptr, 8);
    out[h.substr(0, h.find('\0'))] = tar.substr(at + 512, size);
    at += 512 + (size + 511) / 512 * 512;
  }
  // Two zero blocks end it.
  EXPECT_EQ(tar.size() - at, 1024u);
  return out;
}

TEST(ArchiveWriter, BothFormatsReadBackToTheirEntries) {
  const auto entries = sample();
  std::map<std::string, std::string> want;
  for (const auto& e : entries) want[std::string(e.name)] = std::string(e.bytes);

  auto zip = writeArchive(ArchiveFormat::kZip, entries, 1700000000);
  ASSERT_TRUE(zip) << zip.error().message;
  EXPECT_EQ(zip->substr(0, 4), "PK\x03\x04");
  EXPECT_EQ(unzip(*zip), want);

  auto tgz = writeArchive(ArchiveFormat::kTarGz, entries, 1700000000);
  ASSERT_TRUE(tgz) << tgz.error().message;
  EXPECT_EQ(tgz->substr(0, 2), "\x1f\x8b");
  EXPECT_EQ(untar(gunzip(*tgz)), want);
}

TEST(ArchiveWriter, NoEntriesMakeValidEmptyArchives) {
  auto zip = writeArchive(ArchiveFormat::kZip, {}, 0);
  ASSERT_TRUE(zip);
  EXPECT_TRUE(unzip(*zip).empty());
  auto tgz = writeArchive(ArchiveFormat::kTarGz, {}, 0);
  ASSERT_TRUE(tgz);
  EXPECT_EQ(gunzip(*tgz), std::string(1024, '\0'));
}

}  // namespace
}  // namespace vorlane
