/*
 * Encodes the text with libqrencode and turns its module matrix into one SVG string, measured in
 * modules so that it scales freely.
 */
#include "access/qr_svg.hpp"

#include <memory>
#include <stdexcept>

#include <qrencode.h>

namespace access_control {

std::string qr_svg(std::string_view text)
{
    std::string const input(text);
    // Version 0 lets the library choose the size. The unique_ptr frees the code with QRcode_free
    // on every way out.
    std::unique_ptr<QRcode, void (*)(QRcode*)> code(QRcode_encodeString8bit(input.c_str(), 0, QR_ECLEVEL_M),
                                                    QRcode_free);
    if (!code) throw std::runtime_error("the text does not fit a QR code");

    constexpr int quiet_zone = 4;
    int const width = code->width;
    int const size = width + 2 * quiet_zone;
    // One path of unit squares: small, and crisp at any scale.
    std::string path;
    for (int y = 0; y < width; ++y) {
        for (int x = 0; x < width; ++x) {
            // Only the lowest bit holds the colour. A dark module at 0,0 becomes "M4 4h1v1h-1z",
            // shifted by the quiet zone.
            if (code->data[y * width + x] & 1)
                path += "M" + std::to_string(x + quiet_zone) + " " + std::to_string(y + quiet_zone) + "h1v1h-1z";
        }
    }
    auto const side = std::to_string(size);
    return "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 " + side + " " + side +
        "\" shape-rendering=\"crispEdges\"><rect width=\"" + side + "\" height=\"" + side +
        "\" fill=\"#fff\"/><path fill=\"#000\" d=\"" + path + "\"/></svg>";
}

}  // namespace access_control
