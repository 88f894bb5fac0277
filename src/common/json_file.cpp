#include "common/json_file.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

#include "common/file_descriptor.hpp"
#include "common/local_time.hpp"
#include "common/random_ids.hpp"

namespace common {

namespace {

// The default argument reads errno at the point of the call, so callers build the error before any
// close or unlink that could overwrite errno.
FileError system_failure(std::string const& what, std::filesystem::path const& path, int error = errno)
{
    return FileError(error,
                     "[Errno " + std::to_string(error) + "] " + std::strerror(error) + ": '" + path.string() + "'" +
                         (what.empty() ? "" : " (" + what + ")"));
}

std::string read_all(int fd, std::filesystem::path const& path)
{
    std::string bytes;
    char buffer[65536];
    for (;;) {
        auto n = ::read(fd, buffer, sizeof buffer);
        // A signal may interrupt the read before any byte arrives; that is no failure, so the loop
        // tries again. Short reads are normal too, and only a result of 0 marks the end of the
        // file.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw system_failure("read", path);
        if (n == 0) return bytes;
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
}

}  // namespace

namespace {

// ".NAME.0123abcd.tmp", as write_file_atomically names its temporary files.
bool is_temporary_name(std::string_view name)
{
    constexpr std::string_view suffix = ".tmp";
    constexpr std::size_t digits = 8;
    if (!name.starts_with('.') || !name.ends_with(suffix)) return false;
    auto const stem = name.substr(0, name.size() - suffix.size());
    if (stem.size() < 1 + 1 + 1 + digits || stem[stem.size() - digits - 1] != '.') return false;
    auto const hex = stem.substr(stem.size() - digits);
    return hex.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

}  // namespace

std::vector<std::filesystem::path> remove_leftover_temporaries(std::filesystem::path const& folder)
{
    std::vector<std::filesystem::path> removed;
    std::error_code ec;
    for (auto const& entry : std::filesystem::directory_iterator(folder, ec)) {
        if (!is_temporary_name(entry.path().filename().string())) continue;
        if (!entry.is_regular_file(ec) || entry.is_symlink(ec)) continue;
        if (std::filesystem::remove(entry.path(), ec)) removed.push_back(entry.path());
    }
    return removed;
}

std::string read_file(std::filesystem::path const& path)
{
    FileDescriptor file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (file.get() < 0) throw system_failure("", path);
    return read_all(file.get(), path);
}

std::string read_private_file(std::filesystem::path const& path)
{
    // O_NOFOLLOW refuses a link as the last path component. O_NONBLOCK keeps the open from hanging
    // on a FIFO without a writer, which the file type check below then refuses.
    FileDescriptor file{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK)};
    if (file.get() < 0) throw system_failure(errno == ELOOP ? "a symbolic link" : "", path);
    struct stat info { };
    // The checks use the open descriptor, not the path, so the file examined is the very file read
    // even if the name is switched meanwhile.
    if (::fstat(file.get(), &info) != 0) throw system_failure("stat", path);
    // fstat succeeded, so errno says nothing here; these three refusals pass a fitting code
    // themselves.
    if (!S_ISREG(info.st_mode)) throw system_failure("not a regular file", path, EISDIR);
    if (info.st_uid != ::geteuid()) throw system_failure("owned by another user", path, EPERM);
    // The mask covers the write bits of group and others: 0644 passes, while 0664 leaves 020 and
    // is refused.
    if (info.st_mode & 022) throw system_failure("writable by others", path, EPERM);
    return read_all(file.get(), path);
}

Json parse_json(std::string_view text)
{
    // The callback sees each container as it opens, with the number of containers around it.
    auto const bound_depth = [](int depth, Json::parse_event_t event, Json&) {
        bool const opens = event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start;
        // The outermost container arrives with depth 0, so 64 nested arrays (depths 0 to 63) pass
        // and the 65th, at depth 64, throws.
        if (opens && depth >= max_json_depth)
            throw Json::parse_error::create(
                101, 0, "JSON nests deeper than " + std::to_string(max_json_depth) + " levels", nullptr);
        // True keeps the parsed element; false would silently drop it from the result.
        return true;
    };
    try {
        return Json::parse(text, bound_depth);
    } catch (Json::out_of_range const& e) {
        // A number beyond what a double holds ("1e999") is text that is not usable JSON.
        throw Json::parse_error::create(101, 0, e.what(), nullptr);
    }
}

Json read_json_file(std::filesystem::path const& path) { return parse_json(read_private_file(path)); }

std::filesystem::path move_aside(std::filesystem::path const& path)
{
    auto aside = path;
    // += appends to the file name without a separator, so the new name stays in the same folder:
    // "a.json" becomes "a.json.broken-20240501-134512".
    aside += ".broken-" + format_local_now("%Y%m%d-%H%M%S");
    if (::rename(path.c_str(), aside.c_str()) != 0) throw system_failure("rename", path);
    return aside;
}

void ensure_private_folder(std::filesystem::path const& folder)
{
    struct stat info { };
    // lstat looks at the link itself, so a link to a folder fails the S_ISDIR test below. Only
    // ENOENT leads to creation; any other error is reported.
    if (::lstat(folder.c_str(), &info) != 0) {
        if (errno != ENOENT) throw system_failure("lstat", folder);
        create_private_directories(folder);
        return;
    }
    if (!S_ISDIR(info.st_mode)) throw system_failure("not a folder (or a link)", folder, ENOTDIR);
    if (info.st_uid != ::geteuid()) throw system_failure("owned by another user", folder, EPERM);
    if (info.st_mode & 022) throw system_failure("writable by others", folder, EPERM);
}

void create_private_directories(std::filesystem::path const& folder)
{
    // Recursion ends at an empty path or an existing folder, then creates downwards: for "a/b/c"
    // with only "a" present, it makes "a/b" before "a/b/c".
    if (folder.empty() || std::filesystem::is_directory(folder)) return;
    create_private_directories(folder.parent_path());
    // EEXIST is accepted because another process may create the folder between the check above and
    // this call.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) throw system_failure("mkdir", folder);
}

std::string dump_json(Json const& value, int indent, bool ascii_only)
{
    return value.dump(indent, ' ', ascii_only, Json::error_handler_t::replace);
}

void write_file_atomically(std::filesystem::path const& path, std::string_view bytes, std::optional<unsigned> mode,
                           bool replace)
{
    // The lambda holds only a view of the bytes, which suffices because the sink is used before
    // this call returns.
    write_file_atomically(
        path, [bytes](FileSink const& sink) { sink(bytes); }, mode, replace);
}

void write_file_atomically(std::filesystem::path const& path, std::function<void(FileSink const&)> const& fill,
                           std::optional<unsigned> mode, bool replace)
{
    // A bare file name has an empty parent, which stands for the current folder.
    auto const folder = path.parent_path().empty() ? std::filesystem::path(".") : path.parent_path();
    try {
        create_private_directories(folder);
    } catch (FileError const&) {
        // the open below reports it
    }

    // Built by appending: GCC 12 at -O3 misjudges `"." + string` (a false -Wstringop-overflow).
    std::string temporary_name(".");
    temporary_name += path.filename().string();
    temporary_name += '.';
    temporary_name += random_hex(8);
    temporary_name += ".tmp";
    auto const temporary = folder / temporary_name;
    // O_EXCL makes the open fail if the name is already taken, so no existing file or link is ever
    // written through.
    FileDescriptor file{::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode.value_or(0600))};
    if (!file) throw system_failure("", temporary);

    // The error is built first, since closing and unlinking may change errno.
    auto fail = [&](char const* step) {
        auto error = system_failure(step, path);
        file.reset();
        ::unlink(temporary.c_str());
        throw error;
    };
    FileSink const sink = [&](std::string_view bytes) {
        std::size_t written = 0;
        // write may accept fewer bytes than asked: if 4 of 10 go out, the next round continues at
        // offset 4.
        while (written < bytes.size()) {
            auto n = ::write(file.get(), bytes.data() + written, bytes.size() - written);
            if (n < 0) {
                if (errno == EINTR) continue;
                throw system_failure("write", path);
            }
            written += static_cast<std::size_t>(n);
        }
    };
    try {
        // An exception from the caller's function and a write error from the sink both land in the
        // handler, which removes the temporary file and passes the exception on.
        fill(sink);
    } catch (...) {
        file.reset();
        ::unlink(temporary.c_str());
        throw;
    }
    // The umask may have cut the mode given to open: 0644 under umask 077 becomes 0600. fchmod
    // sets the wanted bits exactly.
    if (::fchmod(file.get(), mode.value_or(0600)) != 0) fail("chmod");
    // The data must reach the disk before the name does, or a crash could leave the final name on
    // incomplete content.
    if (::fsync(file.get()) != 0) fail("fsync");
    // Some file systems report a failed write only on close, so its result counts before the file
    // takes the final name.
    if (!file.close()) {
        auto error = system_failure("close", path);
        ::unlink(temporary.c_str());
        throw error;
    }
    if (!replace) {
        // link() fails with EEXIST instead of replacing a file that appeared meanwhile.
        int const linked = ::link(temporary.c_str(), path.c_str());
        // The outcome is kept before unlink can change errno. The temporary name goes in both
        // cases; after a successful link the content lives on under the final name.
        auto error = linked != 0 ? std::optional(system_failure("link", path)) : std::nullopt;
        ::unlink(temporary.c_str());
        if (error) throw *error;
        return;
    }
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        auto error = system_failure("rename", path);
        ::unlink(temporary.c_str());
        throw error;
    }
}

void write_json_file(std::filesystem::path const& path, Json const& value, JsonWriteOptions const& options)
{
    write_file_atomically(path, dump_json(value, 2, options.ascii_only), options.mode, options.replace);
}

}  // namespace common
