#include "common/json_file.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

#include "common/random_ids.hpp"

namespace common {

namespace {

std::runtime_error system_failure(std::string const& what, std::filesystem::path const& path)
{
    return std::runtime_error("[Errno " + std::to_string(errno) + "] " + std::strerror(errno) +
                              ": '" + path.string() + "'" + (what.empty() ? "" : " (" + what + ")"));
}

}  // namespace

std::string read_file(std::filesystem::path const& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) throw system_failure("", path);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    if (in.bad()) throw system_failure("read", path);
    return std::move(bytes).str();
}

Json read_json_file(std::filesystem::path const& path)
{
    return Json::parse(read_file(path));
}

std::string dump_json(Json const& value, int indent, bool ascii_only)
{
    return value.dump(indent, ' ', ascii_only, Json::error_handler_t::replace);
}

void write_file_atomically(std::filesystem::path const& path, std::string_view bytes,
                           std::optional<unsigned> mode)
{
    auto const folder = path.parent_path().empty() ? std::filesystem::path(".") : path.parent_path();
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);

    // Built by appending: GCC 12 at -O3 misjudges `"." + string` (a false -Wstringop-overflow).
    std::string temporary_name(".");
    temporary_name += path.filename().string();
    temporary_name += '.';
    temporary_name += random_hex(8);
    temporary_name += ".tmp";
    auto const temporary = folder / temporary_name;
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode.value_or(0644));
    if (fd < 0) throw system_failure("", temporary);

    auto fail = [&](char const* step) {
        auto error = system_failure(step, path);
        ::close(fd);
        ::unlink(temporary.c_str());
        throw error;
    };
    std::size_t written = 0;
    while (written < bytes.size()) {
        auto n = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            fail("write");
        }
        written += static_cast<std::size_t>(n);
    }
    if (mode && ::fchmod(fd, *mode) != 0) fail("chmod");
    if (::fsync(fd) != 0) fail("fsync");
    if (::close(fd) != 0) {
        fd = -1;
        auto error = system_failure("close", path);
        ::unlink(temporary.c_str());
        throw error;
    }
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        auto error = system_failure("rename", path);
        ::unlink(temporary.c_str());
        throw error;
    }
}

void write_json_file(std::filesystem::path const& path, Json const& value,
                     JsonWriteOptions const& options)
{
    write_file_atomically(path, dump_json(value, 2, options.ascii_only), options.mode);
}

}  // namespace common
