// The service's configuration: environment variables, nothing else.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace app {

struct Environment {
    std::filesystem::path data_dir;     // VORN_PKGVAR, default "/tmp"
    std::filesystem::path install_dir;  // VORN_APPDEST
    std::string port_text;              // VORN_SERVICE_PORT, default "5122"
    std::size_t max_terminals;          // VORN_MAX_TERMINALS, default 64: live tmux sessions
    std::uint64_t output_file_limit;    // VORN_OUTPUT_LIMIT_MB, default 32: per output file
    // VORN_TLS_CERT and VORN_TLS_KEY (PEM files): both set, the port speaks HTTPS and WSS.
    std::string tls_certificate;
    std::string tls_key;

    static Environment read();
};

// The port as an integer; throws std::invalid_argument when the text is not an integer.
long long parse_port(std::string const& text);

}  // namespace app
