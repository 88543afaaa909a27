#include "web/qr_code.h"

#include <fmt/format.h>
#include <qrencode.h>

#include <memory>

#include "text/escape.h"

namespace vorlane {

std::string qrSvg(std::string_view text, std::string_view label) {
  const std::string data(text);
  std::unique_ptr<QRcode, decltype(&QRcode_free)> qr(
      QRcode_encodeData(static_cast<int>(data.size()),
                        reinterpret_cast<const unsigned char*>(data.data()), 0, QR_ECLEVEL_M),
      QRcode_free);
  if (!qr) return {};
  constexpr int kQuiet = 4;
  const int n = qr->width;
  const int side = n + 2 * kQuiet;
  // Each dark run of a row is one rectangle in the path: far shorter than one per module.
  std::string path;
  for (int y = 0; y < n; ++y) {
    const unsigned char* row = qr->data + static_cast<size_t>(y) * n;
    for (int x = 0; x < n;) {
      if ((row[x] & 1) == 0) {
        ++x;
        continue;
      }
      int end = x;
      while (end < n && (row[end] & 1) != 0) ++end;
      fmt::format_to(std::back_inserter(path), "M{} {}h{}v1h-{}z", x + kQuiet, y + kQuiet, end - x,
                     end - x);
      x = end;
    }
  }
  return fmt::format(
      "<svg xmlns=\"http://www.w3.org/2000/svg\" class=\"qr\" viewBox=\"0 0 {0} {0}\" "
      "width=\"{1}\" height=\"{1}\" role=\"img\" aria-label=\"{2}\" shape-rendering=\"crispEdges\">"
      "<rect width=\"{0}\" height=\"{0}\" fill=\"#fff\"/><path fill=\"#000\" d=\"{3}\"/></svg>",
      side, side * 4, text::htmlEscape(label), path);
}

}  // namespace vorlane
