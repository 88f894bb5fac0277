// Helpers of the file transfer tests: files on disk, query encoding, the service's memory,
// and an HTTP exchange that counts a body of any size without keeping it.
#pragma once

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "support/service.hpp"

namespace test_support {

inline std::string read_file(std::filesystem::path const& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

inline void write_file(std::filesystem::path const& path, std::string const& text)
{
    std::ofstream(path, std::ios::binary) << text;
}

inline std::string percent_encoded(std::string const& text)
{
    std::string out;
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.') {
            out += static_cast<char>(c);
        } else {
            char hex[4];
            std::snprintf(hex, sizeof hex, "%%%02X", c);
            out += hex;
        }
    }
    return out;
}

inline long status_kib(int pid, std::string const& field)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with(field + ":")) return std::stol(line.substr(field.size() + 1));
    }
    return -1;
}

// Sends `head` (and `body`) on a new connection and reads the answer to its end, keeping
// only its header and counting the rest: a body of any size costs nothing here.
struct StreamedAnswer {
    std::string header;
    std::uint64_t body_bytes = 0;
};
inline StreamedAnswer exchange_counting(int port, std::string const& head, std::string const& body = {})
{
    StreamedAnswer answer;
    int fd = connect_from("127.0.0.1", port);
    if (fd < 0) return answer;
    std::string request = head + body;
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::vector<char> buffer(1 << 20);
    bool in_body = false;
    for (;;) {
        auto n = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (n <= 0) break;
        if (in_body) {
            answer.body_bytes += static_cast<std::uint64_t>(n);
            continue;
        }
        answer.header.append(buffer.data(), static_cast<std::size_t>(n));
        if (auto end = answer.header.find("\r\n\r\n"); end != std::string::npos) {
            answer.body_bytes = answer.header.size() - end - 4;
            answer.header.resize(end + 4);
            in_body = true;
        }
    }
    ::close(fd);
    return answer;
}

// The server's memory may grow this much during transfers of gigabytes. Under
// AddressSanitizer freed buffers wait in its quarantine (256 MiB) before reuse, and its
// allocator keeps caches of its own (SFTP transfers of 1.3 GiB, a folder archive among
// them, grew 556 MiB there), so there the bound only shows that the transfers are not held
// whole.
#if defined(__SANITIZE_ADDRESS__)
constexpr long transfer_growth_limit_kib = 704 * 1024;
#else
constexpr long transfer_growth_limit_kib = 16 * 1024;
#endif

}  // namespace test_support
