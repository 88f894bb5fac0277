/*
 * Lists, changes, reads and writes files on a server over one SFTP session. SftpFiles owns the SSH
 * connection and the session on it; SftpFolder, SftpReader and SftpWriter issue their requests
 * through that same session, so their calls must not interleave with one another's answers.
 * Reading and writing keep a window of requests in flight: the reader goes through libssh's
 * asynchronous calls, while the writer puts packets on the channel itself and matches the answers
 * by id. Failures become SftpError, and whatever leaves the byte stream in doubt marks the
 * connection as not reusable.
 */
#include "remote/sftp_files.hpp"

#include <algorithm>
#include <fcntl.h>

namespace remote {

namespace {

// Read requests of 64 KiB, 32 in flight (2 MiB buffered at most): enough to keep a
// loopback or LAN link busy. A server that answers less per request gets smaller ones.
constexpr std::uint32_t read_request = 64 * 1024;
constexpr std::size_t reads_in_flight = 32;
// Write requests of 64 KiB where the server announces its limits (OpenSSH takes 256 KiB),
// else 32 KiB, which every server takes; 32 in flight keep the link busy and the server's
// queue short.
constexpr std::size_t large_write_piece = 64 * 1024;
constexpr std::size_t small_write_piece = 32 * 1024;
constexpr std::size_t writes_in_flight = 32;
// A STATUS answer carries a short message; anything longer is not one.
constexpr std::uint32_t longest_answer = 64 * 1024;
constexpr int deepest_removal = 64;

char const* status_text(int code)
{
    switch (code) {
    case SSH_FX_EOF:
        return "end of file";
    case SSH_FX_NO_SUCH_FILE:
        return "no such file";
    case SSH_FX_PERMISSION_DENIED:
        return "permission denied";
    case SSH_FX_FAILURE:
        return "the server refused";
    case SSH_FX_BAD_MESSAGE:
        return "bad message";
    case SSH_FX_NO_CONNECTION:
        return "no connection";
    case SSH_FX_CONNECTION_LOST:
        return "connection lost";
    case SSH_FX_OP_UNSUPPORTED:
        return "not supported by the server";
    case SSH_FX_FILE_ALREADY_EXISTS:
        return "already exists";
    case SSH_FX_WRITE_PROTECT:
        return "write protected";
    default:
        return "failed";
    }
}

// Only borrows `attributes`; the caller still frees them. The type is that of the entry itself, so
// a link shows as "link" unless the caller asked the server to follow it.
RemoteEntry entry_of(sftp_attributes attributes, std::string name)
{
    RemoteEntry entry;
    entry.name = std::move(name);
    switch (attributes->type) {
    case SSH_FILEXFER_TYPE_DIRECTORY:
        entry.type = "folder";
        break;
    case SSH_FILEXFER_TYPE_REGULAR:
        entry.type = "file";
        break;
    case SSH_FILEXFER_TYPE_SYMLINK:
        entry.type = "link";
        break;
    default:
        entry.type = "other";
    }
    entry.size = attributes->size;
    // The 64-bit time wins when it is set; a zero there falls back to the 32-bit field.
    entry.modified = attributes->mtime64 ? static_cast<std::int64_t>(attributes->mtime64) : attributes->mtime;
    // Drops the file type bits and keeps the mode with setuid, setgid and sticky: 0100644 becomes
    // 0644.
    entry.permissions = attributes->permissions & 07777;
    entry.owner = attributes->uid;
    return entry;
}

// The root folder already ends in a slash, so "/" and "etc" give "/etc", not "//etc".
std::string joined(std::string const& folder, std::string const& name)
{
    return folder.ends_with('/') ? folder + name : folder + "/" + name;
}

// Frees the strings inside the attributes too, so a name must be copied out before its owner goes.
struct AttributesFree {
    void operator()(sftp_attributes attributes) const { sftp_attributes_free(attributes); }
};
using Attributes = std::unique_ptr<sftp_attributes_struct, AttributesFree>;

}  // namespace

// The session runs on `connection_`, which is declared before `sftp_` and so is built first and
// destroyed last.
SftpFiles::SftpFiles(common::Json const& config, std::vector<common::Json> const& jump_hosts)
    : connection_(config, jump_hosts), sftp_(sftp_new(connection_.session()))
{
    if (!sftp_) throw SftpError(SSH_FX_NO_CONNECTION, library_error(connection_.session(), "no SFTP session"));
    if (sftp_init(sftp_.get()) != SSH_OK)
        throw SftpError(SSH_FX_NO_CONNECTION,
                        "the server offers no SFTP: " + library_error(connection_.session(), "init failed"));
    // Can only be asked after sftp_init, since the extensions arrive with the server's answer to
    // it.
    write_piece_ =
        sftp_extension_supported(sftp_.get(), "limits@openssh.com", "1") ? large_write_piece : small_write_piece;
}

bool SftpFiles::reusable() const { return reusable_ && ssh_is_connected(connection_.session()); }

// Reads the session's last status, so call it right after the operation that failed, before
// another request can replace that status.
SftpError SftpFiles::failure(std::string const& path) const
{
    int const code = sftp_get_error(sftp_.get());
    if (code == SSH_FX_OK)  // the connection failed, not the operation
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

// `files` is kept as a plain pointer: it must outlive this object, which also closes its folder
// through that session.
SftpFolder::SftpFolder(SftpFiles& files, std::string const& path)
    : files_(&files), path_(path), dir_(sftp_opendir(files.sftp(), path.c_str()))
{
    if (!dir_) throw files.failure(path);
}

std::optional<RemoteEntry> SftpFolder::next()
{
    // Each round owns one answer and frees it at the end, also when the entry is skipped.
    while (Attributes attributes{sftp_readdir(files_->sftp(), dir_.get())}) {
        std::string name = attributes->name ? attributes->name : "";
        if (name.empty() || name == "." || name == "..") continue;
        return entry_of(attributes.get(), std::move(name));
    }
    // A null answer means either the end or a failure; only the end-of-folder flag tells them
    // apart, and without this check a broken listing would look complete.
    if (!sftp_dir_eof(dir_.get())) throw files_->failure(path_);
    return std::nullopt;
}

// The limit counts entries in the server's order, before sorting, so a truncated list is not the
// first `limit` names of the alphabet.
std::vector<RemoteEntry> SftpFiles::list(std::string const& folder, std::size_t limit, bool& truncated)
{
    SftpFolder entries_of(*this, folder);
    std::vector<RemoteEntry> entries;
    truncated = false;
    while (auto entry = entries_of.next()) {
        // Checked only once a further entry has arrived: a folder with exactly `limit` entries is
        // not reported as truncated.
        if (entries.size() == limit) {
            truncated = true;
            break;
        }
        if (entry->type == "link") {
            // Costs one more round trip for each link. Only the type changes; size, time and
            // permissions stay those of the link. A dangling link gives nullopt here and remains a
            // "link".
            if (auto target = stat(joined(folder, entry->name)); target && target->type == "folder")
                entry->type = "folder";
        }
        entries.push_back(std::move(*entry));
    }
    // Runs after links to folders were retyped, so they sort among the folders. Names compare byte
    // by byte: "B" comes before "a".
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
    // The name is what follows the last slash: "/a/b" gives "b". Without a slash rfind gives npos,
    // which plus one wraps to 0, and the whole path is the name.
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

std::string SftpFiles::read_link(std::string const& path)
{
    char* target = sftp_readlink(sftp_.get(), path.c_str());
    if (!target) throw failure(path);
    std::string text(target);
    ssh_string_free_char(target);
    return text;
}

void SftpFiles::make_folder(std::string const& path)
{
    if (sftp_mkdir(sftp_.get(), path.c_str(), 0755) == SSH_OK) return;
    // Taken before lstat below, whose own request can replace the status of the failed mkdir.
    auto const error = failure(path);
    // OpenSSH answers "failure" for a name that is taken.
    if (error.code == SSH_FX_FAILURE && lstat(path))
        throw SftpError(SSH_FX_FILE_ALREADY_EXISTS, path + ": already exists");
    throw error;
}

// The target is looked up without following links, so even a dangling link at `to` counts as
// taken.
void SftpFiles::rename(std::string const& from, std::string const& to)
{
    // The protocol's rename refuses an existing target on OpenSSH, but only says "failure".
    if (lstat(to)) throw SftpError(SSH_FX_FILE_ALREADY_EXISTS, to + ": already exists");
    if (sftp_rename(sftp_.get(), from.c_str(), to.c_str()) != SSH_OK) throw failure(from);
}

void SftpFiles::remove(std::string const& path) { remove_tree(path, 0); }

void SftpFiles::remove_file(std::string const& path)
{
    if (sftp_unlink(sftp_.get(), path.c_str()) != SSH_OK) throw failure(path);
}

// Removes depth first, as the server deletes only empty folders. A failure part way throws and
// leaves what was already removed gone.
void SftpFiles::remove_tree(std::string const& path, int depth)
{
    // Asked again for each child instead of using the type from list(), which calls a link to a
    // folder a "folder": descending on that would empty the link's target.
    auto const entry = lstat(path);
    if (!entry) throw SftpError(SSH_FX_NO_SUCH_FILE, path + ": no such file");
    if (entry->type != "folder") return remove_file(path);
    // The path given to remove() has depth 0, so folders at depths 0 to 63 are emptied and one at
    // 64 is refused. Files and links at depth 64 are still removed, since they returned above.
    if (depth >= deepest_removal) throw SftpError(SSH_FX_FAILURE, path + ": folders nested too deep");
    for (;;) {
        bool truncated = false;
        // Works in batches to bound memory: 25,000 children take three rounds of 10,000, 10,000
        // and 5,000. Each round has deleted its batch, so the next listing starts with what is
        // left.
        auto const children = list(path, 10'000, truncated);
        for (auto const& child : children) remove_tree(joined(path, child.name), depth + 1);
        if (!truncated) break;
    }
    if (sftp_rmdir(sftp_.get(), path.c_str()) != SSH_OK) throw failure(path);
}

namespace {

// Most significant byte first, as SSH packets carry integers: 0x01020304 becomes the bytes 01 02
// 03 04.
void put_u32(std::string& out, std::uint32_t value)
{
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((value >> shift) & 0xff));
}

// High half first, so 0x100000005 goes out as 00000001 and then 00000005.
void put_u64(std::string& out, std::uint64_t value)
{
    put_u32(out, static_cast<std::uint32_t>(value >> 32));
    put_u32(out, static_cast<std::uint32_t>(value));
}

// Reverses put_u32; the caller guarantees four readable bytes. Going through unsigned bytes keeps
// values of 0x80 and above from being sign-extended.
std::uint32_t get_u32(unsigned char const* in)
{
    return std::uint32_t{in[0]} << 24 | std::uint32_t{in[1]} << 16 | std::uint32_t{in[2]} << 8 | in[3];
}

}  // namespace

// The ids start far from the library's own counter, so that an answer can never be taken
// for one of its requests.
SftpWriter::SftpWriter(std::shared_ptr<SftpFiles> files, std::string const& path)
    : files_(std::move(files)), path_(path),
      file_(sftp_open(files_->sftp(), path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644)), next_id_(0x40000000)
{
    if (!file_) throw files_->failure(path);
}

// Does nothing after finish(), which has given the handle away. Refusals are not reported here;
// finish() is the way to learn of them.
void SftpWriter::close() noexcept
{
    if (!file_) return;
    try {
        // The answers must be off the channel before the file's CLOSE is sent, or the library
        // would meet them while waiting for its own. On a broken stream there is nothing
        // meaningful left to read.
        if (!broken_) take_all_answers();
    } catch (SftpError const&) {  // the connection is gone: closing fails at once
    }
    file_.reset();
}

// Returns once the pieces are sent, not once they are stored: a refusal surfaces in a later
// write() or in finish(). With 64 KiB pieces, 150,000 bytes go out as 65,536, 65,536 and 18,928.
void SftpWriter::write(char const* data, std::size_t size)
{
    while (size > 0) {
        // Makes room in the window before sending, and comes before the refusal check so that a
        // refusal just read stops the next piece.
        if (in_flight_.size() >= writes_in_flight) take_answer();
        if (refused_) throw *refused_;
        auto const piece = std::min(size, files_->write_piece());
        send(data, static_cast<std::uint32_t>(piece));
        data += piece;
        size -= piece;
    }
}

void SftpWriter::finish()
{
    take_all_answers();
    if (refused_) throw *refused_;
    // Released first, so that the handle is closed exactly once and the result of closing can be
    // checked, which the deleter would ignore.
    if (sftp_close(file_.release()) != SSH_OK) throw files_->failure(path_);
}

// SSH_FXP_WRITE: length, type, id, handle, offset, data.
void SftpWriter::send(char const* data, std::uint32_t size)
{
    if (broken_) lost();
    auto const handle_length = static_cast<std::uint32_t>(ssh_string_len(file_->handle));
    std::string head;
    // Counts everything after the length field itself: type, id, handle length, handle, offset,
    // data length and data. A 4-byte handle with 32,768 bytes of data gives 32,793.
    put_u32(head, 1 + 4 + 4 + handle_length + 8 + 4 + size);
    head.push_back(static_cast<char>(SSH_FXP_WRITE));
    auto const id = next_id_++;
    put_u32(head, id);
    put_u32(head, handle_length);
    head.append(static_cast<char const*>(ssh_string_data(file_->handle)), handle_length);
    put_u64(head, offset_);
    put_u32(head, size);
    auto channel = files_->sftp()->channel;
    // Once the head is out, the request must go out whole or the stream is lost.
    broken_ = true;
    // Head and data are two channel writes, which spares copying the data into one packet; the
    // server sees a single byte stream.
    if (ssh_channel_write(channel, head.data(), static_cast<std::uint32_t>(head.size())) !=
        static_cast<int>(head.size()))
        lost();
    if (ssh_channel_write(channel, data, size) != static_cast<int>(size)) lost();
    broken_ = false;
    // Noted only once the request is wholly out, so no answer is awaited for one that was cut off.
    // The offset moves on likewise, whatever the server later says of the piece.
    in_flight_.push_back(id);
    offset_ += size;
}

// SSH_FXP_STATUS: length, type, id, status code, message, language. The server may answer
// in any order.
void SftpWriter::take_answer()
{
    unsigned char length_bytes[4];
    read_exactly(reinterpret_cast<char*>(length_bytes), sizeof length_bytes);
    auto const length = get_u32(length_bytes);
    // Type, id and status code take 1 + 4 + 4 = 9 bytes, the least that the reads at answer[1] and
    // answer[5] need. The upper bound keeps a garbled length from causing a huge allocation.
    if (length < 9 || length > longest_answer) {
        broken_ = true;
        files_->do_not_reuse();
        throw SftpError(SSH_FX_BAD_MESSAGE, path_ + ": bad message");
    }
    std::vector<unsigned char> answer(length);
    read_exactly(reinterpret_cast<char*>(answer.data()), length);
    auto const id = get_u32(&answer[1]);
    auto const request = std::find(in_flight_.begin(), in_flight_.end(), id);
    // Either a different kind of packet or an id nobody waits for: the answers no longer match the
    // requests, so neither this file nor the connection goes on being used.
    if (answer[0] != SSH_FXP_STATUS || request == in_flight_.end()) {
        broken_ = true;
        files_->do_not_reuse();
        throw SftpError(SSH_FX_BAD_MESSAGE, path_ + ": bad message");
    }
    in_flight_.erase(request);
    auto const code = static_cast<int>(get_u32(&answer[5]));
    // Remembered, not thrown, so that the remaining answers can still be taken. The first refusal
    // is kept; later ones are often only its consequences.
    if (code != SSH_FX_OK && !refused_) refused_ = SftpError(code, path_ + ": " + status_text(code));
}

// A refused piece does not stop the loop; only a lost channel or a malformed answer throws.
void SftpWriter::take_all_answers()
{
    while (!in_flight_.empty()) take_answer();
}

// One channel read may bring only part of what was asked, so it repeats until `size` bytes are
// there; stopping short would shift every later answer.
void SftpWriter::read_exactly(char* out, std::size_t size)
{
    auto channel = files_->sftp()->channel;
    while (size > 0) {
        int const got = ssh_channel_read(channel, out, static_cast<std::uint32_t>(size), 0);
        if (got < 0) lost();
        // 0 after the session's timeout while the channel is still open: go on waiting.
        if (got == 0 && (ssh_channel_is_eof(channel) || !ssh_channel_is_open(channel))) lost();
        out += got;
        size -= static_cast<std::size_t>(got);
    }
}

void SftpWriter::lost()
{
    broken_ = true;
    files_->do_not_reuse();
    throw SftpError(SSH_FX_CONNECTION_LOST, path_ + ": " + library_error(files_->sftp()->session, "connection lost"));
}

SftpReader::SftpReader(std::shared_ptr<SftpFiles> files, std::string const& path, std::uint64_t offset)
    : files_(std::move(files)), path_(path), file_(sftp_open(files_->sftp(), path.c_str(), O_RDONLY, 0)),
      request_size_(read_request), requested_to_(offset), delivered_to_(offset)
{
    if (!file_) throw files_->failure(path);
    // Only sets the offset that the next request starts from; a freshly opened file is already at
    // 0.
    if (offset > 0 && sftp_seek64(file_.get(), offset) != SSH_OK) throw files_->failure(path);
}

SftpReader::~SftpReader()
{
    if (!in_flight_.empty()) files_->do_not_reuse();
}

// Tops the window up: 32 requests the first time, then usually one for each answer taken. Starting
// a request moves the file's offset on by the full length asked for, before it is known how much
// will arrive.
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
    // Large enough for any answer, since request_size_ starts at read_request and only shrinks. A
    // separate buffer leaves the bytes in `chunk_` untouched.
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
        // Zero means the end of the file here, because `size - filled` is above zero inside the
        // loop.
        if (got == 0) break;
        filled += got;
    }
    return filled;
}

// Hands out what is left of `chunk_` first, then takes the oldest request's answer. Requests are
// answered for in the order they were made, which keeps the bytes in file order.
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
    // The caller's room is smaller than the answer may be, so it lands in `chunk_` and the rest
    // waits for the next call.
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
    // The later requests assumed a full answer. If 65,536 bytes were asked for at offset 0 and
    // 32,768 came, the next request in flight starts at 65,536; using it would leave a gap. They
    // are dropped, and reading resumes at 32,768 with requests of that size.
    if (count < request.length) {
        // The floor keeps a tiny answer, such as the last 20 bytes of a file, from making all
        // later requests tiny.
        request_size_ = std::max<std::uint32_t>(static_cast<std::uint32_t>(count), 4096);
        drop_requests();
    }
    if (direct) return count;
    // Trimmed to what arrived, since the size of `chunk_` is what tells the next call how many
    // bytes are still to hand out.
    chunk_.resize(count);
    auto const handed = std::min(size, count);
    chunk_used_ = handed;
    std::copy_n(chunk_.data(), handed, out);
    return handed;
}

// Permissions and owner are left out of the JSON.
common::Json to_json(RemoteEntry const& entry)
{
    return {{"name", entry.name}, {"type", entry.type}, {"size", entry.size}, {"modified", entry.modified}};
}

}  // namespace remote
