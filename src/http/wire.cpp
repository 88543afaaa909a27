#include "http/wire.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <optional>
#include <vector>

#include "http/status.h"

namespace vorlane::http {
namespace {

template <typename Int>
void appendNumber(std::string& out, Int n) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, static_cast<size_t>(end - buf));
}

void appendHeaderValue(std::string& out, std::string_view v) {
  size_t start = out.size();
  out.append(v);
  for (size_t i = start; i < out.size(); ++i) {
    if (out[i] == '\r' || out[i] == '\n' || out[i] == '\0') out[i] = ' ';
  }
}

using Field = Headers::Field;

// Writes the fields in the order of `sorted`, except those the server frames itself. Sets
// `explicitLength` to the last Content-Length among them and `hasDate` when one is a Date.
void appendFields(std::string& out, const Field* const* sorted, size_t n,
                  std::optional<std::string_view>& explicitLength, bool& hasDate) {
  for (size_t i = 0; i < n; ++i) {
    const Field& f = *sorted[i];
    if (f.first == "Content-Length") {
      explicitLength = f.second;
      continue;
    }
    if (f.first == "Connection" || f.first == "Transfer-Encoding") continue;
    if (f.first == "Date") hasDate = true;
    out.append(f.first);
    out.append(": ");
    appendHeaderValue(out, f.second);
    out.append("\r\n");
  }
}

}  // namespace

void appendResponseHead(std::string& out, int status, const Headers& fields, size_t bodySize,
                        const Framing& framing, std::string_view date) {
  out.append("HTTP/1.1 ");
  appendNumber(out, status);
  out.push_back(' ');
  out.append(reasonPhrase(status));
  out.append("\r\n");

  // Fields sorted by name with a stable sort, so lines of one name keep their order. Answers
  // carry a handful of fields: they are ordered by insertion sort over pointers on the stack,
  // which allocates nothing (std::stable_sort takes a heap buffer); only unusually long lists
  // go to the heap.
  constexpr size_t kInline = 32;
  const std::vector<Field>& all = fields.fields();
  std::optional<std::string_view> explicitLength;
  bool hasDate = false;
  if (all.size() <= kInline) {
    std::array<const Field*, kInline> sorted;
    size_t n = 0;
    for (const Field& f : all) {
      size_t j = n++;
      while (j > 0 && f.first < sorted[j - 1]->first) {
        sorted[j] = sorted[j - 1];
        --j;
      }
      sorted[j] = &f;
    }
    appendFields(out, sorted.data(), n, explicitLength, hasDate);
  } else {
    std::vector<const Field*> sorted;
    sorted.reserve(all.size());
    for (const Field& f : all) sorted.push_back(&f);
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const Field* a, const Field* b) { return a->first < b->first; });
    appendFields(out, sorted.data(), sorted.size(), explicitLength, hasDate);
  }

  if (!framing.keepAlive) {
    out.append("Connection: close\r\n");
  } else if (framing.version == 10) {
    out.append("Connection: keep-alive\r\n");
  }
  if (!hasDate) {
    out.append("Date: ");
    out.append(date);
    out.append("\r\n");
  }
  if (statusHasBody(status)) {
    out.append("Content-Length: ");
    if (framing.headRequest && bodySize == 0 && explicitLength) {
      appendHeaderValue(out, *explicitLength);
    } else {
      appendNumber(out, bodySize);
    }
    out.append("\r\n");
  }
  out.append("\r\n");
}

std::string formatHttpDate(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return std::string(buf, n);
}

const std::string& httpDate() {
  thread_local std::time_t cachedAt = 0;
  thread_local std::string cached;
  std::time_t now = std::time(nullptr);
  if (now != cachedAt || cached.empty()) {
    cached = formatHttpDate(now);
    cachedAt = now;
  }
  return cached;
}

}  // namespace vorlane::http
