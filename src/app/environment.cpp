#include "app/environment.hpp"

#include <cstdlib>
#include <stdexcept>

#include "common/text.hpp"

namespace app {

namespace {
std::string variable(char const* name, char const* fallback)
{
    char const* value = std::getenv(name);
    return value ? value : fallback;
}
}  // namespace

Environment Environment::read()
{
    return Environment{
        variable("VORN_PKGVAR", "/tmp"),
        variable("VORN_APPDEST", "/usr/local/apps/@appcenter/pelmora"),
        variable("VORN_SERVICE_PORT", "5122"),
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
    if (trimmed.empty() || used != trimmed.size())
        throw std::invalid_argument("invalid literal for int() with base 10: '" + text + "'");
    return value;
}

}  // namespace app
