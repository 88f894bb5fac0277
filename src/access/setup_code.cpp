/*
 * Guards the choice of the first administrator password with a code held only in memory. It is
 * made at start-up or on the first attempt that finds none, compared with what is typed, and
 * cleared once the password is set.
 */
#include "access/setup_code.hpp"

#include <openssl/crypto.h>

#include <boost/asio/ip/address.hpp>

#include "access/auth_manager.hpp"
#include "access/totp.hpp"
#include "common/logging.hpp"
#include "common/random_ids.hpp"

namespace access_control {

namespace {

std::string current_code;  // without dashes, upper case; empty: none

std::string normalised(std::string_view typed)
{
    std::string out;
    for (char c : typed) {
        if (c == '-' || c == ' ') continue;
        out += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    }
    return out;
}

// 75 random bits in base32, shown in three groups of five.
void make_and_log_code()
{
    // Ten bytes give sixteen base32 characters; the first fifteen are kept, five bits each.
    current_code = totp::base32_encode(common::random_bytes(10)).substr(0, 15);
    auto const shown = current_code.substr(0, 5) + "-" + current_code.substr(5, 5) + "-" + current_code.substr(10);
    common::logger("pelmora").warn("首次设置码: {}（从本机以外的地址设置管理员密码时需要输入）", shown);
}

}  // namespace

void announce_setup_code_if_needed()
{
    if (!AuthManager::check_password_exists()) make_and_log_code();
}

bool setup_code_needed(std::string const& address)
{
    boost::system::error_code error;
    auto const parsed = boost::asio::ip::make_address(address, error);
    // Text that is no address counts as remote, so the code is asked for.
    if (error) return true;
    if (parsed.is_v6() && parsed.to_v6().is_v4_mapped())
        return !boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, parsed.to_v6()).is_loopback();
    return !parsed.is_loopback();
}

bool setup_code_matches(std::string_view typed)
{
    // Must precede the comparison: an empty code would match empty input, both having size zero.
    // The new code cannot satisfy this same request.
    if (current_code.empty()) {
        make_and_log_code();
        return false;
    }
    auto const given = normalised(typed);
    return given.size() == current_code.size() && CRYPTO_memcmp(given.data(), current_code.data(), given.size()) == 0;
}

void forget_setup_code() { current_code.clear(); }

}  // namespace access_control
