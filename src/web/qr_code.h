// A QR code of a link drawn as inline SVG, for the paste page's "QR" panel: made by the server
// (libqrencode) so the page needs no script for it.
//
// Pure; libqrencode keeps no state between calls, so it is safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace vorlane {

// An <svg> of the QR code of `text` (byte mode, error correction level M, the smallest version
// that holds it) with its four-module quiet zone: one <path> of the dark modules, one unit per
// module, drawn dark on a light square whatever the page's theme, since readers need the
// contrast. `label` is its accessible name (role="img"), escaped here. Empty when `text` does
// not fit in a QR code (over 2,331 bytes at level M) or the library fails.
std::string qrSvg(std::string_view text, std::string_view label);

}  // namespace vorlane
