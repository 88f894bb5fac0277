/*
 * Reads the program's settings from environment variables, with built-in defaults, and turns port
 * text into a number.
 */
#include "app/environment.hpp"

#include <charconv>
#include <cstdlib>
#include <stdexcept>

#include "common/text.hpp"

namespace app {

namespace {
std::string variable(char const* name, char const* fallback)
{
    char const* value = std::getenv(name);
    // A variable set to empty text counts as set and gives empty text, not the fallback.
    return value ? value : fallback;
}

// A positive whole number, or the fallback when the variable is absent or not one.
std::uint64_t positive_number(char const* name, std::uint64_t fallback)
{
    auto text = common::trim(variable(name, ""));
    std::uint64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Text such as 12x or -5 gives the fallback, and so does a number too large for 64 bits.
    if (text.empty() || error != std::errc() || end != text.data() + text.size() || value == 0) return fallback;
    return value;
}
}  // namespace

Environment Environment::read()
{
    return Environment{
        variable("VORN_PKGVAR", "/tmp"),
        variable("VORN_APPDEST", "/usr/local/apps/@appcenter/pelmora"),
        variable("VORN_SERVICE_PORT", "5122"),
        positive_number("VORN_MAX_TERMINALS", 64),
        positive_number("VORN_OUTPUT_LIMIT_MB", 32) * 1024 * 1024,
        common::trim(variable("VORN_TLS_CERT", "")),
        common::trim(variable("VORN_TLS_KEY", "")),
    };
}

long long parse_port(std::string const& text)
{
    auto trimmed = common::trim(text);
    std::size_t used = 0;
    long long value = 0;
    try {
        value = std::stoll(trimmed, &used, 10);
    } catch (std::exception const&) {
        used = 0;
    }
    // 5122x is refused because only four of its five characters were read. An overflow ends here
    // too, with used at 0, so callers see one kind of exception for bad text.
    if (trimmed.empty() || used != trimmed.size())
        throw std::invalid_argument("invalid literal for int() with base 10: '" + text + "'");
    return value;
}

}  // namespace app
