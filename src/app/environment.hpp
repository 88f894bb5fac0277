// The service's configuration: three environment variables, nothing else.
#pragma once

#include <filesystem>
#include <string>

namespace app {

struct Environment {
    std::filesystem::path data_dir;      // VORN_PKGVAR, default "/tmp"
    std::filesystem::path install_dir;   // VORN_APPDEST
    std::string port_text;               // VORN_SERVICE_PORT, default "5122"

    static Environment read();
};

// The port as an integer; throws std::invalid_argument when the text is not an integer.
long long parse_port(std::string const& text);

}  // namespace app
