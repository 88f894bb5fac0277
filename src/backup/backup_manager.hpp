// Export and import of the configuration as one gzip tar archive: five entries of the data
// directory (theme settings, custom commands, background images, saved remote connections
// and their key), copied through private folders in the system temporary directory and
// packed and unpacked by tar, optionally encrypted with a passphrase (archive_cipher.hpp).
// Logs under "backup_manager". The operations start on the loop thread and do every
// step that reads or writes more than a few names on the worker pool. BackgroundFileDeleter
// runs on the worker pool.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "remote/ssh_crypto.hpp"

namespace backup {

struct BackupItem {
    std::string archive_name;    // name at the top of the archive
    std::filesystem::path path;  // full path in the data directory
};

struct CreateResult {
    bool success = false;
    std::string archive_path;           // empty on failure
    std::string error;                  // empty on success
    std::vector<std::string> left_out;  // "path (reason)" of each entry not taken
};

struct RestoreResult {
    bool success = false;
    std::string error;  // empty on success
};

// The most an archive may unpack to: the configuration is small, background images are
// the bulk; a gzip bomb stops here before anything is written.
inline constexpr std::uintmax_t unpacked_limit = std::uintmax_t{1024} * 1024 * 1024;
// The most members an archive may have: an export holds a few files and the background
// images; hundreds of thousands of tiny members only cost time and inodes.
inline constexpr std::size_t most_archive_members = 5000;

class BackupManager {
public:
    // The five items in copy and restore order.
    static std::vector<BackupItem> get_backup_items();

    // Copies the items that exist into a staging folder on the worker pool while holding
    // the restore gate (so the copy is one consistent state of the configuration), then
    // packs it there and, with a non-empty passphrase, encrypts the archive (its name then
    // ends in ".tar.gz.enc"). Only regular files and folders owned by the service are
    // taken (copy_own_entry); what is left out is logged and listed in the result. On
    // success the export folder holds the archive alone; on failure nothing is left.
    static boost::asio::awaitable<CreateResult> create_backup(std::string passphrase = {});

    // Holds the restore gate throughout. On the worker pool: unpacks `archive` (refused
    // when it has more than `most_archive_members` members or they would take more than
    // `unpacked_limit` bytes, or when a store it holds breaks the rules of the routes that
    // write it) and copies each item it holds beside its entry in the data
    // directory. Then, on the loop thread without giving it away, swaps all copies in by
    // rename, so nobody sees or writes the data directory half restored, and reloads the
    // key of `cipher`; the old contents are removed on the worker pool afterwards. A copy that
    // fails (a full disk) changes nothing. Symbolic links are never followed or restored;
    // restored files get mode 0600, folders 0700.
    static boost::asio::awaitable<RestoreResult> restore_backup(std::filesystem::path const& archive,
                                                                remote::SSHConfigEncryption& cipher);
};

// Removes one exported archive and then its folder when that is left empty.
class BackgroundFileDeleter {
public:
    explicit BackgroundFileDeleter(std::filesystem::path file_path) : file_path_(std::move(file_path)) { }
    void operator()() const;

private:
    std::filesystem::path file_path_;
};

}  // namespace backup
