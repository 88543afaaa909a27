#include "web/qr_code.h"

#include <gtest/gtest.h>
#include <qrencode.h>

#include <regex>
#include <string>
#include <vector>

namespace vorlane {
namespace {

// The dark modules the SVG's path draws, as rows of '#' and '.', quiet zone included.
std::vector<std::string> drawnGrid(const std::string& svg, int side) {
  std::vector<std::string> grid(side, std::string(side, '.'));
  std::smatch d;
  EXPECT_TRUE(std::regex_search(svg, d, std::regex("<path fill=\"#000\" d=\"([^\"]*)\"")));
  const std::string path = d[1];
  const std::regex run("M(\\d+) (\\d+)h(\\d+)v1h-(\\d+)z");
  size_t covered = 0;
  for (auto it = std::sregex_iterator(path.begin(), path.end(), run); it != std::sregex_iterator();
       ++it) {
    const int x = std::stoi((*it)[1]), y = std::stoi((*it)[2]), w = std::stoi((*it)[3]);
    EXPECT_EQ(w, std::stoi((*it)[4]));
    for (int i = 0; i < w; ++i) grid.at(y).at(x + i) = '#';
    covered += it->length();
  }
  EXPECT_EQ(covered, path.size()) << "the path holds only runs";
  return grid;
}

TEST(QrSvg, DrawsLibqrencodesMatrixWithItsQuietZone) {
  for (const std::string link :
       {"http://127.0.0.1:8080/k3m4n5", "https://paste.example.org/some/prefix/abcdef"}) {
    QRcode* qr =
        QRcode_encodeData(static_cast<int>(link.size()),
                          reinterpret_cast<const unsigned char*>(link.data()), 0, QR_ECLEVEL_M);
    ASSERT_NE(qr, nullptr);
    const int side = qr->width + 8;
    std::vector<std::string> want(side, std::string(side, '.'));
    for (int y = 0; y < qr->width; ++y) {
      for (int x = 0; x < qr->width; ++x) {
        if (qr->data[y * qr->width + x] & 1) want[y + 4][x + 4] = '#';
      }
    }
    QRcode_free(qr);
    const std::string svg = qrSvg(link, "QR code of <" + link + ">");
    EXPECT_NE(svg.find("viewBox=\"0 0 " + std::to_string(side) + " " + std::to_string(side)),
              std::string::npos);
    EXPECT_NE(svg.find("role=\"img\" aria-label=\"QR code of &lt;" + link + "&gt;\""),
              std::string::npos);
    EXPECT_EQ(drawnGrid(svg, side), want) << link;
  }
}

TEST(QrSvg, TooLongForACodeGivesNothing) { EXPECT_EQ(qrSvg(std::string(3000, 'x'), "x"), ""); }

}  // namespace
}  // namespace vorlane
