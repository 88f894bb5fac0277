// Helpers of the file transfer tests: files on disk, query encoding, the service's memory,
// and an HTTP exchange that counts a body of any size without keeping it.
#pragma once

#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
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

// Sets a file's (or a link's own) modification time `age` into the past.
inline void age_file(std::filesystem::path const& path, std::chrono::seconds age)
{
    timespec times[2];
    ::clock_gettime(CLOCK_REALTIME, &times[0]);
    times[0].tv_sec -= age.count();
    times[1] = times[0];
    ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

// Plants in `folder` what a cleanup of upload files left by a killed service must leave
// alone, whoever `uid` (the account) is: a running upload's file (written just now) and, two
// hours old, names that are not an upload's (not hidden, digits not lowercase hex), a link
// named as an upload's with its target, a folder, and root's file. Gives their names.
inline std::vector<std::string> plant_upload_lookalikes(std::filesystem::path const& folder, uid_t uid)
{
    std::vector<std::string> const names = {
        ".running.bin.pelmora-upload-0123abcd", "notes.txt.pelmora-upload-0123abcd",
        ".notes.txt.pelmora-upload-draft123",   ".notes.txt.pelmora-upload-0123ABCD",
        ".link.pelmora-upload-0123abcd",        "link-target.txt",
        ".folder.pelmora-upload-0123abcd",      ".roots.pelmora-upload-0123abcd",
    };
    for (auto const& name : names) {
        auto const path = folder / name;
        if (name.starts_with(".link")) std::filesystem::create_symlink("link-target.txt", path);
        else if (name.starts_with(".folder")) std::filesystem::create_directory(path);
        else write_file(path, "not a leftover");
        if (!name.starts_with(".roots")) ::lchown(path.c_str(), uid, uid);
        if (!name.starts_with(".running")) age_file(path, std::chrono::hours(2));
    }
    return names;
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
