// What the file routes (files/file_routes.hpp) work on: one request's access to a host's
// folders, as a given account. Two kinds serve it: the local shell account's folders
// (files/account_folders.hpp) and the folders of a saved connection's host over SFTP
// (files/sftp_folders.hpp).
//
// Paths are absolute texts of the host. Every operation runs on the back end's own pool
// and throws http::ApiError with the text for the user; a refusal of the host also goes to
// the audit log ("file_refused") and is thrown as a Refusal.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/json_file.hpp"
#include "files/account_files.hpp"
#include "http/answers.hpp"
#include "http/request.hpp"

namespace files {

// A refusal of the host, as the user reads it, with the host's own words for the log.
struct Refusal : http::ApiError {
    std::string cause;
    Refusal(http::ApiError const& answer, std::string cause) : http::ApiError(answer), cause(std::move(cause)) { }
};

// A login to the host that did not succeed, answered with its own status and with the host
// key the user may trust (`extra` members beside "detail").
struct AccessRefused : http::ApiError {
    common::Json extra;
    AccessRefused(unsigned status, std::string const& text, common::Json extra)
        : http::ApiError(status, text), extra(std::move(extra))
    {
    }
};

// A file or folder opened for a download. A file is then sent from `part`; a folder as the
// archive `folder_archive` makes while it is sent.
class Download {
public:
    virtual ~Download() = default;
    bool folder = false;
    std::string shown;  // the path the audit log names
    std::uint64_t size = 0;
    std::string tag;  // the entity tag of this version of the file
    std::time_t modified = 0;
    std::string name;  // what the browser saves a file as

    struct Archive {
        std::string name;  // of the folder, "root" for the root folder
        std::shared_ptr<http::BodyStream> stream;
    };
    virtual boost::asio::awaitable<Archive> folder_archive() = 0;
    // `length` bytes of the file from `first`.
    virtual boost::asio::awaitable<std::shared_ptr<http::BodyStream>> part(std::uint64_t first,
                                                                           std::uint64_t length) = 0;
};

// A new file with a hidden temporary name in its folder, written until it takes its name.
// Its refusals are those of writing its target (the folder and name of the upload).
class Upload {
public:
    virtual ~Upload() = default;
    // The upload files a killed service left in the folder go when the next upload there has
    // created its own (at most once per stale_upload_age for each folder). Gives the paths
    // removed; never throws.
    virtual boost::asio::awaitable<std::vector<std::string>> remove_leftovers() = 0;
    // Writes a piece that starts at `offset` (the pieces come in order).
    virtual boost::asio::awaitable<void> write(char const* data, std::size_t size, std::uint64_t offset) = 0;
    // Every piece is on the disk or the server: a failure means the data may not all have arrived.
    virtual boost::asio::awaitable<void> finish() = 0;
    // Gives the finished file its name (see files::place_upload); gives the path it got.
    virtual boost::asio::awaitable<std::string> place(Conflict conflict) = 0;
    // Removes the unfinished file; never throws.
    virtual boost::asio::awaitable<void> remove() = 0;
};

// The texts of the log lines that differ between the kinds of folders.
struct FileLogTexts {
    char const* folder_downloaded;  // "{}": the folder
    char const* file_downloaded;    // "{} ({} 字节, 自 {})": the file, its length and first byte
    char const* uploaded;           // "{} ({} 字节)"
    char const* upload_failed;      // "{}: {}": the target and why
    // Editable folders only (EditableFolders):
    char const* folder_made = nullptr;  // "{}"
    char const* renamed = nullptr;      // "{} -> {}"
    char const* removed = nullptr;      // "{}"
};

class FolderAccess {
public:
    virtual ~FolderAccess() = default;

    virtual FileLogTexts const& texts() const = 0;
    // A path (or another text about one) as the audit log and the log lines name it: with
    // the account it belongs to where that is not the shell's.
    virtual std::string described(std::string const& path) const = 0;

    // P absolute, or relative to where the account starts (the shell's folder, its home).
    // Throws ApiError 400 for a text that cannot be a path.
    virtual std::string resolve(std::string const& path) const = 0;

    // The answer to a listing of `folder`: {"folder", "entries", "truncated"} and where the
    // account starts.
    virtual boost::asio::awaitable<common::Json> list(std::string const& folder) = 0;
    // Which of the relative `names` exist below `folder` (links count as they are).
    virtual boost::asio::awaitable<std::vector<std::string>> existing(std::string const& folder,
                                                                      std::vector<std::string> names) = 0;
    // The file or folder at `path`; ApiError 400 for anything else.
    virtual boost::asio::awaitable<std::unique_ptr<Download>> open_download(std::string const& path) = 0;
    // Makes every missing folder of `relative` below `folder`.
    virtual boost::asio::awaitable<void> make_folders(std::string const& folder, std::string const& relative) = 0;
    // A new upload file for `name` in `folder`.
    virtual boost::asio::awaitable<std::unique_ptr<Upload>> create_upload(std::string const& folder,
                                                                          std::string const& name) = 0;
};

// Folders whose entries the browser may also make, rename and delete.
class EditableFolders : public FolderAccess {
public:
    virtual boost::asio::awaitable<void> make_folder(std::string const& path) = 0;
    // Never replaces an existing `to`.
    virtual boost::asio::awaitable<void> rename(std::string const& from, std::string const& to) = 0;
    // A file or link, or a folder with everything in it; never the root folder.
    virtual boost::asio::awaitable<void> remove(std::string const& path) = 0;
};

// The access of a request: the folders of the terminal or saved connection it names.
template <class Folders>
using FolderOpener = std::function<boost::asio::awaitable<std::shared_ptr<Folders>>(http::Request const&)>;

// What one set of file routes serves: its address below which the routes lie
// ("/api/files/{session_id}/"), and the folders of each request; `edit` (mkdir, rename,
// delete) only where the browser may change entries.
struct FileRoutes {
    std::string base;
    FolderOpener<FolderAccess> open;
    FolderOpener<EditableFolders> edit = {};
};

// Joins a folder and a relative name.
std::string joined(std::string const& folder, std::string const& name);
// The folder a path lies in ("/" for the root and what lies in it).
std::string parent_of(std::string const& path);
// P absolute, or relative to `start`. Throws ApiError 400 for a path with a NUL character.
std::string resolved(std::string const& start, std::string const& path);

// Whether the upload files a killed service left in `folder` (a key naming the folder and
// where it is) are due to be looked for: at most once per stale_upload_age for each
// folder, so that a batch of uploads into one folder looks into it once.
bool leftover_uploads_due(std::string const& folder);

}  // namespace files
