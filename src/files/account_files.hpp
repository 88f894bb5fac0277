// File operations done with the identity of the shell's account, never the service's: the
// calling thread takes the account's effective user, group and groups before it touches a
// path and gives them back after, so the kernel checks every step (links included) against
// what the account may do. A descriptor opened that way is then read or written by the
// service without holding the data.
//
// Every function blocks on the file system: call them on the worker pool. Failures throw
// AccountRefusal with the system's error number and a text for the user.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include "common/file_descriptor.hpp"
#include "common/json_file.hpp"
#include "programs/program_runner.hpp"

namespace files {

struct Account {
    std::string name;
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups;  // from the group database, the primary group included

    programs::Identity identity() const { return {uid, gid}; }
};

// The account of local shells (UID 1000) with its groups. Throws std::runtime_error.
Account shell_account();

// The account may not do it, the path is not there, ...: `error` is the errno value.
struct AccountRefusal : std::runtime_error {
    int error;
    AccountRefusal(int error, std::string const& text) : std::runtime_error(text), error(error) { }
};

// Opens a file or folder for reading as the account (a FIFO or device is not waited on).
common::FileDescriptor open_for_reading(Account const& account, std::filesystem::path const& path);

// The entries of a folder as the account sees them: [{"name", "type" ("folder", "file",
// "link", "other"), "size", "modified" (seconds since the epoch)}], folders first, then by
// name; a link to a folder counts as a folder. At most `limit` entries; `truncated` tells.
common::Json list_folder(Account const& account, std::filesystem::path const& folder, std::size_t limit = 10'000);

// Which of the relative `names` exist below `folder` (links count as they are).
std::vector<std::string> existing_names(Account const& account, std::filesystem::path const& folder,
                                        std::vector<std::string> const& names);

// Makes every missing folder of `relative` below `folder` (mode 0755).
void make_folders(Account const& account, std::filesystem::path const& folder, std::filesystem::path const& relative);

// The hidden name an upload of `name` is written under until it is complete, here and
// over SFTP: ".NAME.pelmora-upload-" and 8 random hexadecimal digits.
std::string upload_temporary_name(std::string const& name);
// Whether a file name has that form.
bool is_upload_temporary_name(std::string_view file_name);

// An upload file not written to for this long was left by a service that ended midway: a
// running upload writes all the time (a body that stalls for minutes is cut and removed).
inline constexpr auto stale_upload_age = std::chrono::hours(1);

// An upload in progress: a new file with a hidden temporary name in the target folder,
// created by the account (so it owns it) with mode 0644, opened for writing.
struct UploadFile {
    common::FileDescriptor fd;
    std::filesystem::path temporary;
};
UploadFile create_upload_file(Account const& account, std::filesystem::path const& folder, std::string const& name);

// Writes all of `data` to `fd` at its offset, and starts its writeback, as the account:
// the service's capabilities are not the thread's meanwhile, so the account's limits (its
// quota, the blocks a file system keeps for root) hold as for its own writes.
void write_as(Account const& account, int fd, char const* data, std::size_t size, std::uint64_t offset);
// fdatasync as the account, for the same reason (a delayed allocation happens there).
void sync_as(Account const& account, int fd);

// Removes, as the account, the upload files that a service killed midway left in `folder`:
// regular files of the account with an upload's temporary name, last written more than
// stale_upload_age before `now` (the file system's time, taken from a file written just
// now). Links (never followed), folders and files of other owners stay. Gives the names
// removed.
std::vector<std::string> remove_stale_uploads(Account const& account, std::filesystem::path const& folder,
                                              std::time_t now);

enum class Conflict { refuse, replace, keep_both };

// Gives the finished upload its name (`folder`/`name`); with keep_both the first free name
// of "name (1).ext", "name (2).ext", ... Gives the path it got. `refuse` and an existing
// name throw AccountRefusal with EEXIST; the temporary file then stays for the caller.
std::filesystem::path place_upload(Account const& account, std::filesystem::path const& temporary,
                                   std::filesystem::path const& folder, std::string const& name, Conflict conflict);

// Removes a file as the account; failures are ignored (a temporary file that is gone).
void remove_file(Account const& account, std::filesystem::path const& path);

// "name (n).ext" for a file name; the extension is the part after the last dot that is
// not the first character.
std::string numbered_name(std::string const& name, int number);

}  // namespace files
