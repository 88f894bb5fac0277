// Export and import of the configuration as one gzip tar archive: five entries of the data
// directory (theme settings, custom commands, background images, saved remote connections
// and their key), copied through private folders in the system temporary directory and
// packed and unpacked by tar. Logs under "backup_manager". Loop thread only, except
// BackgroundFileDeleter, which runs on the worker pool.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace backup {

struct BackupItem {
    std::string archive_name;          // name at the top of the archive
    std::filesystem::path path;        // full path in the data directory
};

struct CreateResult {
    bool success = false;
    std::string archive_path;          // empty on failure
    std::string error;                 // empty on success
};

struct RestoreResult {
    bool success = false;
    std::string error;                 // empty on success
};

// The most an archive may unpack to: the configuration is small, background images are
// the bulk; a gzip bomb stops here before anything is written.
inline constexpr std::uintmax_t unpacked_limit = std::uintmax_t{1024} * 1024 * 1024;

class BackupManager {
public:
    // The five items in copy and restore order.
    static std::vector<BackupItem> get_backup_items();

    // Copies the items that exist into a staging folder (on the loop thread, so the copy is
    // one consistent state of the data directory), then packs it on the worker pool. On
    // success the export folder holds the archive alone; on failure nothing is left.
    static boost::asio::awaitable<CreateResult> create_backup();

    // Unpacks `archive` on the worker pool (refused when its members would take more than
    // `unpacked_limit` bytes), then replaces exactly the items it holds on the loop thread,
    // without giving the loop away, so nobody sees or writes the data directory half
    // restored. Symbolic links are never followed or restored; restored files get mode
    // 0600, folders 0700. An item whose copy fails keeps its old content; the items before
    // it stay restored. Reloads the cipher key when all items are done.
    static boost::asio::awaitable<RestoreResult> restore_backup(std::filesystem::path const& archive);
};

// Removes one exported archive and then its folder when that is left empty.
class BackgroundFileDeleter {
public:
    explicit BackgroundFileDeleter(std::filesystem::path file_path) : file_path_(std::move(file_path)) {}
    void operator()() const;

private:
    std::filesystem::path file_path_;
};

}  // namespace backup
