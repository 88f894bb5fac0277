// A QR code as an SVG image, drawn on the server with libqrencode, so the page shows the
// second factor's key to a phone's camera without any script of its own.
#pragma once

#include <string>
#include <string_view>

namespace access_control {

// An SVG document (black modules on white, the four-module quiet zone included) of the
// QR code that holds `text` with error correction level M. Throws std::runtime_error
// when the text does not fit a QR code.
std::string qr_svg(std::string_view text);

}  // namespace access_control
