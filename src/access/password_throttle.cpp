/*
 * Maps a client address to the network it is throttled under and owns the single throttle object.
 */
#include "access/password_throttle.hpp"

#include <boost/asio/ip/address.hpp>

namespace access_control {

std::string address_prefix(std::string const& address)
{
    boost::system::error_code error;
    auto parsed = boost::asio::ip::make_address(address, error);
    if (error) return address;
    if (parsed.is_v6() && parsed.to_v6().is_v4_mapped())
        parsed = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, parsed.to_v6());
    if (parsed.is_v4()) {
        auto bytes = parsed.to_v4().to_bytes();
        bytes[3] = 0;
        return boost::asio::ip::address_v4(bytes).to_string() + "/24";
    }
    auto bytes = parsed.to_v6().to_bytes();
    std::fill(bytes.begin() + 8, bytes.end(), 0);
    return boost::asio::ip::address_v6(bytes).to_string() + "/64";
}

PasswordThrottle& password_throttle()
{
    static PasswordThrottle throttle;
    return throttle;
}

}  // namespace access_control
