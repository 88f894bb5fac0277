#include "remote/sftp_files.hpp"

#include <algorithm>
#include <fcntl.h>

namespace remote {

namespace {

// Read requests of 64 KiB, 32 in flight (2 MiB buffered at most): enough to keep a
// loopback or LAN link busy. A server that answers less per request gets smaller ones.
constexpr std::uint32_t read_request = 64 * 1024;
constexpr std::size_t reads_in_flight = 32;
// Writes wait for their answer one by one, so each carries as much as the server takes:
// OpenSSH (it announces its limits extension) takes packets of 256 KiB, every server 32 KiB.
constexpr std::size_t large_write_piece = 192 * 1024;
constexpr std::size_t small_write_piece = 32 * 1024;
constexpr int deepest_removal = 64;

char const* status_text(int code)
{
    switch (code) {
    case SSH_FX_EOF: return "end of file";
    case SSH_FX_NO_SUCH_FILE: return "no such file";
    case SSH_FX_PERMISSION_DENIED: return "permission denied";
    case SSH_FX_FAILURE: return "the server refused";
    case SSH_FX_BAD_MESSAGE: return "bad message";
    case SSH_FX_NO_CONNECTION: return "no connection";
    case SSH_FX_CONNECTION_LOST: return "connection lost";
    case SSH_FX_OP_UNSUPPORTED: return "not supported by the server";
    case SSH_FX_FILE_ALREADY_EXISTS: return "already exists";
    case SSH_FX_WRITE_PROTECT: return "write protected";
    default: return "failed";
    }
}

RemoteEntry entry_of(sftp_attributes attributes, std::string name)
{
    RemoteEntry entry;
    entry.name = std::move(name);
    switch (attributes->type) {
    case SSH_FILEXFER_TYPE_DIRECTORY: entry.type = "folder"; break;
    case SSH_FILEXFER_TYPE_REGULAR: entry.type = "file"; break;
    case SSH_FILEXFER_TYPE_SYMLINK: entry.type = "link"; break;
    default: entry.type = "other";
    }
    entry.size = attributes->size;
    entry.modified = attributes->mtime64 ? static_cast<std::int64_t>(attributes->mtime64) : attributes->mtime;
    return entry;
}

std::string joined(std::string const& folder, std::string const& name)
{
    return folder.ends_with('/') ? folder + name : folder + "/" + name;
}

struct AttributesFree {
    void operator()(sftp_attributes attributes) const { sftp_attributes_free(attributes); }
};
using Attributes = std::unique_ptr<sftp_attributes_struct, AttributesFree>;

struct DirClose {
    void operator()(sftp_dir dir) const { sftp_closedir(dir); }
};

}  // namespace

SftpFiles::SftpFiles(common::Json const& config, std::vector<common::Json> const& jump_hosts)
    : connection_(config, jump_hosts), sftp_(sftp_new(connection_.session()))
{
    if (!sftp_) throw SftpError(SSH_FX_NO_CONNECTION, library_error(connection_.session(), "no SFTP session"));
    if (sftp_init(sftp_.get()) != SSH_OK)
        throw SftpError(SSH_FX_NO_CONNECTION,
                        "the server offers no SFTP: " + library_error(connection_.session(), "init failed"));
    write_piece_ = sftp_extension_supported(sftp_.get(), "limits@openssh.com", "1") ? large_write_piece
                                                                                   : small_write_piece;
}

SftpError SftpFiles::failure(std::string const& path) const
{
    int const code = sftp_get_error(sftp_.get());
    if (code == SSH_FX_OK)   // the connection failed, not the operation
        return SftpError(SSH_FX_CONNECTION_LOST, path + ": " + library_error(connection_.session(), "connection lost"));
    return SftpError(code, path + ": " + status_text(code));
}

std::string SftpFiles::real_path(std::string const& path)
{
    char* resolved = sftp_canonicalize_path(sftp_.get(), path.c_str());
    if (!resolved) throw failure(path);
    std::string text(resolved);
    ssh_string_free_char(resolved);
    return text;
}

std::string SftpFiles::home() { return real_path("."); }

std::vector<RemoteEntry> SftpFiles::list(std::string const& folder, std::size_t limit, bool& truncated)
{
    std::unique_ptr<sftp_dir_struct, DirClose> dir(sftp_opendir(sftp_.get(), folder.c_str()));
    if (!dir) throw failure(folder);
    std::vector<RemoteEntry> entries;
    truncated = false;
    while (Attributes attributes{sftp_readdir(sftp_.get(), dir.get())}) {
        std::string name = attributes->name ? attributes->name : "";
        if (name.empty() || name == "." || name == "..") continue;
        if (entries.size() == limit) {
            truncated = true;
            break;
        }
        auto entry = entry_of(attributes.get(), std::move(name));
        if (entry.type == "link") {
            if (auto target = stat(joined(folder, entry.name)); target && target->type == "folder")
                entry.type = "folder";
        }
        entries.push_back(std::move(entry));
    }
    if (!truncated && !sftp_dir_eof(dir.get())) throw failure(folder);
    std::sort(entries.begin(), entries.end(), [](RemoteEntry const& a, RemoteEntry const& b) {
        bool const a_folder = a.type == "folder", b_folder = b.type == "folder";
        if (a_folder != b_folder) return a_folder;
        return a.name < b.name;
    });
    return entries;
}

std::optional<RemoteEntry> SftpFiles::stat(std::string const& path)
{
    Attributes attributes{sftp_stat(sftp_.get(), path.c_str())};
    if (!attributes) {
        if (sftp_get_error(sftp_.get()) == SSH_FX_NO_SUCH_FILE) return std::nullopt;
        throw failure(path);
    }
    return entry_of(attributes.get(), path.substr(path.rfind('/') + 1));
}

std::optional<RemoteEntry> SftpFiles::lstat(std::string const& path)
{
    Attributes attributes{sftp_lstat(sftp_.get(), path.c_str())};
    if (!attributes) {
        if (sftp_get_error(sftp_.get()) == SSH_FX_NO_SUCH_FILE) return std::nullopt;
        throw failure(path);
    }
    return entry_of(attributes.get(), path.substr(path.rfind('/') + 1));
}

void SftpFiles::make_folder(std::string const& path)
{
    if (sftp_mkdir(sftp_.get(), path.c_str(), 0755) == SSH_OK) return;
    auto const error = failure(path);
    // OpenSSH answers "failure" for a name that is taken.
    if (error.code == SSH_FX_FAILURE && lstat(path)) throw SftpError(SSH_FX_FILE_ALREADY_EXISTS, path + ": already exists");
    throw error;
}

void SftpFiles::rename(std::string const& from, std::string const& to)
{
    // The protocol's rename refuses an existing target on OpenSSH, but only says "failure".
    if (lstat(to)) throw SftpError(SSH_FX_FILE_ALREADY_EXISTS, to + ": already exists");
    if (sftp_rename(sftp_.get(), from.c_str(), to.c_str()) != SSH_OK) throw failure(from);
}

void SftpFiles::remove(std::string const& path) { remove_tree(path, 0); }

void SftpFiles::remove_tree(std::string const& path, int depth)
{
    auto const entry = lstat(path);
    if (!entry) throw SftpError(SSH_FX_NO_SUCH_FILE, path + ": no such file");
    if (entry->type != "folder") {
        if (sftp_unlink(sftp_.get(), path.c_str()) != SSH_OK) throw failure(path);
        return;
    }
    if (depth >= deepest_removal) throw SftpError(SSH_FX_FAILURE, path + ": folders nested too deep");
    for (;;) {
        bool truncated = false;
        auto const children = list(path, 10'000, truncated);
        for (auto const& child : children) remove_tree(joined(path, child.name), depth + 1);
        if (!truncated) break;
    }
    if (sftp_rmdir(sftp_.get(), path.c_str()) != SSH_OK) throw failure(path);
}

std::unique_ptr<sftp_file_struct, SftpCloser> SftpFiles::create(std::string const& path)
{
    std::unique_ptr<sftp_file_struct, SftpCloser> file(
        sftp_open(sftp_.get(), path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644));
    if (!file) throw failure(path);
    return file;
}

void SftpFiles::write(sftp_file file, char const* data, std::size_t size)
{
    while (size > 0) {
        auto const piece = std::min(size, write_piece_);
        auto const written = sftp_write(file, data, piece);
        if (written <= 0) throw failure("write");
        data += written;
        size -= static_cast<std::size_t>(written);
    }
}

void SftpFiles::finish(std::unique_ptr<sftp_file_struct, SftpCloser> file)
{
    if (sftp_close(file.release()) != SSH_OK) throw failure("close");
}

SftpReader::SftpReader(std::shared_ptr<SftpFiles> files, std::string const& path, std::uint64_t offset)
    : files_(std::move(files)), path_(path), file_(sftp_open(files_->sftp(), path.c_str(), O_RDONLY, 0)),
      request_size_(read_request), requested_to_(offset), delivered_to_(offset)
{
    if (!file_) throw files_->failure(path);
    if (offset > 0 && sftp_seek64(file_.get(), offset) != SSH_OK) throw files_->failure(path);
}

void SftpReader::request_more()
{
    while (in_flight_.size() < reads_in_flight) {
        int const id = sftp_async_read_begin(file_.get(), request_size_);
        if (id < 0) throw files_->failure(path_);
        in_flight_.push_back({id, request_size_});
        requested_to_ += request_size_;
    }
}

// Takes the answers of the requests still in flight (they follow a short read or the end,
// so their offsets no longer fit) and sets the file's offset back to what was delivered.
void SftpReader::drop_requests()
{
    std::vector<char> scratch(read_request);
    while (!in_flight_.empty()) {
        auto const request = in_flight_.front();
        in_flight_.pop_front();
        if (sftp_async_read(file_.get(), scratch.data(), request.length, static_cast<std::uint32_t>(request.id)) < 0)
            throw files_->failure(path_);
    }
    if (sftp_seek64(file_.get(), delivered_to_) != SSH_OK) throw files_->failure(path_);
    requested_to_ = delivered_to_;
}

// As much as fits: a caller's buffer of several answers costs one call, not one per answer.
std::size_t SftpReader::read(char* out, std::size_t size)
{
    std::size_t filled = 0;
    while (filled < size) {
        auto const got = read_some(out + filled, size - filled);
        if (got == 0) break;
        filled += got;
    }
    return filled;
}

std::size_t SftpReader::read_some(char* out, std::size_t size)
{
    if (chunk_used_ < chunk_.size()) {
        auto const count = std::min(size, chunk_.size() - chunk_used_);
        std::copy_n(chunk_.data() + chunk_used_, count, out);
        chunk_used_ += count;
        return count;
    }
    if (at_end_ || size == 0) return 0;
    request_more();
    auto const request = in_flight_.front();
    in_flight_.pop_front();
    // Straight into `out` when the whole answer fits.
    bool const direct = size >= request.length;
    if (!direct) chunk_.resize(request.length);
    char* const target = direct ? out : chunk_.data();
    int const got = sftp_async_read(file_.get(), target, request.length, static_cast<std::uint32_t>(request.id));
    if (got < 0) throw files_->failure(path_);
    if (got == 0) {
        at_end_ = true;
        chunk_.clear();
        chunk_used_ = 0;
        return 0;
    }
    auto const count = static_cast<std::size_t>(got);
    delivered_to_ += count;
    if (count < request.length) {
        request_size_ = std::max<std::uint32_t>(static_cast<std::uint32_t>(count), 4096);
        drop_requests();
    }
    if (direct) return count;
    chunk_.resize(count);
    auto const handed = std::min(size, count);
    chunk_used_ = handed;
    std::copy_n(chunk_.data(), handed, out);
    return handed;
}

common::Json to_json(RemoteEntry const& entry)
{
    return {{"name", entry.name}, {"type", entry.type}, {"size", entry.size}, {"modified", entry.modified}};
}

}  // namespace remote
