// The files of a saved connection's host over SFTP, logged in as that connection
// (remote/ssh_session.hpp: its password or key, its jump hosts, the same host-key rules
// as the terminal). The server checks every path against what the remote account may do.
//
// Every call blocks: use it from the pool of libssh work (programs::ssh_pool), one thread
// at a time per object.
// Failures of the file operations throw SftpError with the SFTP status code.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <libssh/sftp.h>

#include "common/json_file.hpp"
#include "remote/ssh_session.hpp"

namespace remote {

struct SftpError : std::runtime_error {
    int code;  // SSH_FX_NO_SUCH_FILE, SSH_FX_PERMISSION_DENIED, ...
    SftpError(int code, std::string const& text) : std::runtime_error(text), code(code) { }
};

struct RemoteEntry {
    std::string name;
    std::string type;  // "folder", "file", "link", "other" (a link to a folder is a "folder")
    std::uint64_t size = 0;
    std::int64_t modified = 0;      // seconds since the epoch
    std::uint32_t permissions = 0;  // the mode's 07777 bits
    std::uint32_t owner = 0;        // the user ID on the server
};

struct SftpCloser {
    void operator()(sftp_session sftp) const { sftp_free(sftp); }
    void operator()(sftp_file file) const { sftp_close(file); }
};

class SftpFiles;

struct DirCloser {
    void operator()(sftp_dir dir) const { sftp_closedir(dir); }
};

// The entries of a folder one by one as the server sends them ("." and ".." left out),
// links not followed.
class SftpFolder {
public:
    SftpFolder(SftpFiles& files, std::string const& path);
    // nullopt at the end.
    std::optional<RemoteEntry> next();

private:
    SftpFiles* files_;
    std::string path_;
    std::unique_ptr<sftp_dir_struct, DirCloser> dir_;
};

// A file open for reading from `offset`, with several read requests in flight so that the
// link's round trips do not set the pace. It keeps its connection.
class SftpReader {
public:
    SftpReader(std::shared_ptr<SftpFiles> files, std::string const& path, std::uint64_t offset);
    // Answers still in flight would stay queued in the connection: it is not reused.
    ~SftpReader();
    SftpReader(SftpReader const&) = delete;
    SftpReader& operator=(SftpReader const&) = delete;
    // `size` bytes, fewer only at the end of the file (0 there).
    std::size_t read(char* out, std::size_t size);

private:
    struct Request {
        int id;
        std::uint32_t length;
    };
    std::size_t read_some(char* out, std::size_t size);
    void request_more();
    void drop_requests();

    std::shared_ptr<SftpFiles> files_;
    std::string path_;
    std::unique_ptr<sftp_file_struct, SftpCloser> file_;
    std::uint32_t request_size_;      // what each read asks for
    std::uint64_t requested_to_ = 0;  // the offset after the last request
    std::uint64_t delivered_to_ = 0;  // the offset after the last byte handed out
    std::deque<Request> in_flight_;
    std::vector<char> chunk_;
    std::size_t chunk_used_ = 0;
    bool at_end_ = false;
};

class SftpFiles {
public:
    // Logs in and starts the SFTP subsystem. Throws LoginFailure (HostKeyFailure for a host
    // key) or SftpError.
    SftpFiles(common::Json const& config, std::vector<common::Json> const& jump_hosts);

    // The folder the server starts in (the account's home).
    std::string home();
    // The absolute path the server resolves `path` to ("." and ".." gone, links followed).
    std::string real_path(std::string const& path);

    // Folders first, then by name; "." and ".." left out. At most `limit` entries.
    std::vector<RemoteEntry> list(std::string const& folder, std::size_t limit, bool& truncated);

    // The entry at `path`, links followed; nullopt when nothing is there.
    std::optional<RemoteEntry> stat(std::string const& path);
    // The same, links not followed.
    std::optional<RemoteEntry> lstat(std::string const& path);

    // The target of the link at `path`, as the link holds it.
    std::string read_link(std::string const& path);

    void make_folder(std::string const& path);
    // Never replaces an existing `to`: SSH_FX_FILE_ALREADY_EXISTS.
    void rename(std::string const& from, std::string const& to);
    // A file or link, or a folder with everything in it (links are removed, not followed).
    void remove(std::string const& path);
    // A file or link only: a folder of that name is refused by the server.
    void remove_file(std::string const& path);

    sftp_session sftp() const { return sftp_.get(); }
    // The server's last status as an SftpError about `path`.
    SftpError failure(std::string const& path) const;
    // How much one write request may carry to this server.
    std::size_t write_piece() const { return write_piece_; }

    // Whether a next request may use this connection: still connected, and nothing on it
    // was left unanswered or in an unknown state.
    bool reusable() const;
    void do_not_reuse() { reusable_ = false; }

private:
    void remove_tree(std::string const& path, int depth);

    SshConnection connection_;
    std::unique_ptr<sftp_session_struct, SftpCloser> sftp_;
    std::size_t write_piece_ = 0;
    bool reusable_ = true;
};

// A new file (never an existing one, mode 0644) written with several write requests in
// flight. libssh 0.10's sftp_write waits for each answer, which leaves the link idle for a
// round trip per piece; this writer sends the protocol's WRITE requests on the session's
// channel itself and reads their STATUS answers from it. While requests are in flight
// nothing else may use the connection: finish() or the destructor takes every answer.
class SftpWriter {
public:
    SftpWriter(std::shared_ptr<SftpFiles> files, std::string const& path);
    ~SftpWriter() { close(); }
    SftpWriter(SftpWriter const&) = delete;
    SftpWriter& operator=(SftpWriter const&) = delete;

    // Appends `size` bytes. Throws the first refusal of an earlier piece or SSH_FX_CONNECTION_LOST.
    void write(char const* data, std::size_t size);
    // Waits for every answer and closes the file; a failure means the data may not all have arrived.
    void finish();
    // Closes an unfinished file as far as it got, its answers taken first; then nothing.
    void close() noexcept;

private:
    void send(char const* data, std::uint32_t size);
    void take_answer();
    void take_all_answers();
    void read_exactly(char* out, std::size_t size);
    [[noreturn]] void lost();

    std::shared_ptr<SftpFiles> files_;
    std::string path_;
    std::unique_ptr<sftp_file_struct, SftpCloser> file_;
    std::uint64_t offset_ = 0;
    std::uint32_t next_id_;
    std::vector<std::uint32_t> in_flight_;  // ids of the requests not answered yet
    std::optional<SftpError> refused_;      // the first piece the server refused
    bool broken_ = false;                   // the channel's byte stream can no longer be trusted
};

common::Json to_json(RemoteEntry const& entry);

}  // namespace remote
