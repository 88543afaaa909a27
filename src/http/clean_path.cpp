/*
 * Splits the path at slashes, keeps the segments that count on a stack and joins them again.
 */
#include "http/clean_path.h"

#include <vector>

namespace vorlane::http {

std::string cleanPath(std::string_view p) {
  std::vector<std::string_view> segs;
  size_t i = 0;
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view seg = p.substr(i, j - i);
    if (seg == "..") {
      if (!segs.empty()) segs.pop_back();
    } else if (!seg.empty() && seg != ".") {
      segs.push_back(seg);
    }
    // After the last segment j is p.size(), so this steps past it and ends the loop.
    i = j + 1;
  }
  std::string out;
  out.reserve(p.size() + 1);
  for (auto seg : segs) {
    out.push_back('/');
    out.append(seg);
  }
  if (out.empty()) out = "/";
  return out;
}

}  // namespace vorlane::http
