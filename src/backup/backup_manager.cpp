#include "backup/backup_manager.hpp"

#include <sstream>
#include <stdexcept>
#include <utility>

#include "backup/archive_cipher.hpp"
#include "backup/backup_files.hpp"
#include "backup/restored_stores.hpp"
#include "backup/tar_commands.hpp"
#include "common/failure_text.hpp"
#include "common/local_time.hpp"
#include "common/logging.hpp"
#include "common/paths.hpp"
#include "common/restore_gate.hpp"
#include "programs/program_runner.hpp"
#include "programs/worker_pool.hpp"

namespace backup {

namespace fs = std::filesystem;

namespace {

spdlog::logger& log() { return common::logger("backup_manager"); }

// The second error line of a failure: its kind and, for file-system errors, the paths.
std::string failure_details(std::exception const& failure)
{
    if (auto const* fs_error = dynamic_cast<fs::filesystem_error const*>(&failure)) {
        std::string text = "filesystem_error: " + fs_error->code().message();
        if (!fs_error->path1().empty()) text += " [" + fs_error->path1().string() + "]";
        if (!fs_error->path2().empty()) text += " [" + fs_error->path2().string() + "]";
        return text;
    }
    return common::failure_kind(failure) + ": " + failure.what();
}

void log_failure(std::string const& headline, std::exception const& failure)
{
    log().error("{}: {}", headline, failure.what());
    log().error("异常详情: {}", failure_details(failure));
}

// Why tar did not run to its end, as the failure's text.
std::string unfinished_tar_text(programs::ProgramResult const& result)
{
    if (!result.started) return "无法启动 tar: " + result.err;
    return "tar 运行超过 " + std::to_string(tar_timeout.count()) + " 秒，已被终止";
}

// Removes a private temporary place when the step that made it ends, whatever happened.
struct RemovedAtExit {
    fs::path path;
    ~RemovedAtExit()
    {
        if (!path.empty()) remove_quietly(path);
    }
};

// A refusal or failure whose text is the whole story (no second log line of details).
struct Refusal : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Removes the temporary place now, on the worker pool: it may hold thousands of files.
boost::asio::awaitable<void> remove_on_worker(RemovedAtExit& place)
{
    auto remove = [path = std::exchange(place.path, {})] {
        if (!path.empty()) remove_quietly(path);
    };
    co_await programs::on_worker(std::move(remove));
}

// A full disk is said plainly; the system's words follow.
std::string failure_text(std::exception const& failure)
{
    if (auto const* fs_error = dynamic_cast<fs::filesystem_error const*>(&failure)) {
        auto const code = fs_error->code();
        if (code == std::errc::no_space_on_device || code.value() == EDQUOT)
            return std::string("磁盘空间不足: ") + failure.what();
    }
    return failure.what();
}

// Worker pool: copies the items into `staging`; gives the entries left out.
std::vector<std::string> stage_items(fs::path const& staging)
{
    std::vector<std::string> left_out;
    auto const skipped = [&left_out](fs::path const& path, std::string const& reason) {
        log().warn("备份跳过不属于本服务的项目: {} ({})", path.string(), reason);
        left_out.push_back(path.string() + " (" + reason + ")");
    };
    for (auto const& item : BackupManager::get_backup_items()) {
        // Never through a link, not even one standing for the item itself: a link planted
        // in a shared data directory could point at any file of the system.
        auto const status = fs::symlink_status(item.path);
        auto const destination = staging / item.archive_name;
        if (!fs::exists(status)) {
            log().warn("备份项目不存在，跳过: {}", item.path.string());
            continue;
        }
        if (fs::is_directory(status)) log().info("复制目录: {} -> {}", item.path.string(), destination.string());
        else if (fs::is_regular_file(status))
            log().info("复制文件: {} -> {}", item.path.string(), destination.string());
        copy_own_entry(item.path, destination, skipped);
    }
    return left_out;
}

// An item copied beside its entry in the data directory, waiting to be swapped in.
struct PreparedItem {
    BackupItem item;
    fs::path copy;
    bool directory = false;
};

// Worker pool: copies every item the unpacked archive holds beside its entry. When one
// copy fails, the copies made so far are removed and the failure is thrown.
std::vector<PreparedItem> prepare_items(fs::path const& extracted)
{
    std::vector<PreparedItem> prepared;
    try {
        for (auto const& item : BackupManager::get_backup_items()) {
            auto const source = extracted / item.archive_name;
            auto const source_status = fs::symlink_status(source);
            if (!fs::is_directory(source_status) && !fs::is_regular_file(source_status)) {
                log().warn("备份中不存在此项目，跳过: {}", item.archive_name);
                continue;
            }
            fs::create_directories(item.path.parent_path());
            auto const skipped = [](fs::path const& path, std::string const& reason) {
                log().warn("备份中的项目被忽略: {} ({})", path.string(), reason);
            };
            auto copy = prepare_replacement(source, item.path, skipped);
            prepared.push_back({item, std::move(copy), fs::is_directory(source_status)});
        }
    } catch (...) {
        for (auto const& done : prepared) remove_quietly(done.copy);
        throw;
    }
    return prepared;
}

// Loop thread, no suspension: swaps the prepared copies in. Gives where the old contents
// went, for removal on the worker pool.
std::vector<fs::path> swap_in_items(std::vector<PreparedItem> const& prepared, fs::path const& extracted)
{
    std::vector<fs::path> old_contents;
    std::size_t swapped = 0;
    try {
        for (auto const& [item, copy, directory] : prepared) {
            auto const old_status = fs::symlink_status(item.path);
            if (fs::is_directory(old_status)) log().info("删除旧目录: {}", item.path.string());
            else if (fs::exists(old_status)) log().info("删除旧文件: {}", item.path.string());
            auto const source = (extracted / item.archive_name).string();
            if (directory) log().info("恢复目录: {} -> {}", source, item.path.string());
            else log().info("恢复文件: {} -> {}", source, item.path.string());
            auto old = swap_in(copy, item.path);
            ++swapped;
            if (!old.empty()) old_contents.push_back(std::move(old));
        }
    } catch (...) {
        for (std::size_t i = swapped; i < prepared.size(); ++i) remove_quietly(prepared[i].copy);
        for (auto const& old : old_contents) remove_quietly(old);
        throw;
    }
    return old_contents;
}

}  // namespace

std::vector<BackupItem> BackupManager::get_backup_items()
{
    std::vector<BackupItem> items;
    for (char const* name : {"pelmora_theme_settings.json", "customcmd.json", "backgrounds",
                             "pelmora_remote_configs.json", ".ssh_encrypt_key"})
        items.push_back({name, common::data_file(name)});
    return items;
}

boost::asio::awaitable<CreateResult> BackupManager::create_backup(std::string passphrase)
{
    RemovedAtExit export_folder;
    CreateResult created;
    try {
        export_folder.path = make_private_folder("pelmora_backup_");
        auto const staging = export_folder.path / "pelmora_backup";
        fs::create_directory(staging);
        log().info("创建备份临时目录: {}", staging.string());
        {
            // No configuration write or restore lands while the copy is made.
            auto const hold = co_await common::restore_gate().close();
            auto stage = [staging] { return stage_items(staging); };  // named: see on_worker
            created.left_out = co_await programs::on_worker(std::move(stage));
        }

        auto archive = export_folder.path / ("pelmora_backup_" + common::format_local_now("%Y%m%d_%H%M%S") + ".tar.gz");
        log().info("打包备份文件: {}", archive.string());
        auto result = co_await programs::run(tar_create(archive, staging));
        if (!result.started || result.timed_out) throw std::runtime_error(unfinished_tar_text(result));
        if (result.exit_status != 0) throw Refusal("tar 打包失败: " + result.err);
        auto finish = [staging, archive, passphrase = std::move(passphrase)]() mutable {
            fs::remove_all(staging);
            if (passphrase.empty()) return std::move(archive);
            auto encrypted = archive;
            encrypted += encrypted_suffix;
            encrypt_file(archive, encrypted, passphrase);
            fs::remove(archive);
            return encrypted;
        };
        auto const final_archive = co_await programs::on_worker(std::move(finish));
        log().info("✅ 备份创建成功: {}", final_archive.string());
        export_folder.path.clear();  // kept until the download has gone out
        created.success = true;
        created.archive_path = final_archive.string();
    } catch (Refusal const& e) {
        created.error = e.what();
        log().error("{}", created.error);
    } catch (std::exception const& e) {
        log_failure("创建备份失败", e);
        created.error = failure_text(e);
    }
    co_await remove_on_worker(export_folder);
    co_return created;
}

namespace {

struct Listing {
    std::size_t members = 0;
    std::uintmax_t size = 0;
};

// The members and the sum of their sizes of a `tar -tv` listing ("mode owner size date
// time name", one member a line).
Listing read_listing(std::string const& listing)
{
    Listing read;
    std::istringstream lines(listing);
    for (std::string line; std::getline(lines, line);) {
        ++read.members;
        std::istringstream fields(line);
        std::string mode, owner;
        std::uintmax_t size = 0;
        if (fields >> mode >> owner >> size) read.size += size;
    }
    return read;
}

// Worker pool: checks the unpacked size, unpacks into `extracted`, makes it private and
// judges the stores it holds (restored_stores.hpp).
// Gives the failure's text, empty on success; throws when tar could not run to its end.
std::string unpack(fs::path const& archive, fs::path const& extracted)
{
    auto const listing = programs::run_blocking(tar_list(archive));
    if (!listing.started || listing.timed_out) throw std::runtime_error(unfinished_tar_text(listing));
    if (listing.exit_status != 0) return "tar 解压失败: " + listing.err;
    auto const listed = read_listing(listing.out);
    if (listed.members > most_archive_members)
        return "备份文件包含的条目过多 (" + std::to_string(listed.members) + " 个)，最多支持 " +
            std::to_string(most_archive_members) + " 个";
    if (listed.size > unpacked_limit)
        return "备份解压后过大 (" + std::to_string(listed.size / (1024 * 1024)) + " MiB)，最大支持 " +
            std::to_string(unpacked_limit / (1024 * 1024)) + " MiB";

    auto const result = programs::run_blocking(tar_extract(archive, extracted));
    if (!result.started || result.timed_out) throw std::runtime_error(unfinished_tar_text(result));
    if (result.exit_status != 0) return "tar 解压失败: " + result.err;
    make_tree_private(extracted);
    // Judged before anything is replaced: a refused archive changes nothing.
    return restored_store_refusal(extracted).value_or("");
}

}  // namespace

boost::asio::awaitable<RestoreResult> BackupManager::restore_backup(fs::path const& archive,
                                                                    remote::SSHConfigEncryption& cipher)
{
    // Configuration writes wait until the restore is done (restore_gate.hpp).
    auto const hold = co_await common::restore_gate().close();
    RemovedAtExit restore_folder;
    RestoreResult restored;
    try {
        restore_folder.path = make_private_folder("pelmora_restore_");
        auto const extracted = restore_folder.path / "extracted";
        fs::create_directory(extracted);
        log().info("解压备份文件到: {}", extracted.string());
        auto work = [archive, extracted] { return unpack(archive, extracted); };  // named: see on_worker
        restored.error = co_await programs::on_worker(std::move(work));
        if (!restored.error.empty()) throw Refusal(restored.error);

        auto prepare = [extracted] { return prepare_items(extracted); };
        auto const prepared = co_await programs::on_worker(std::move(prepare));
        // From here to the key reload without a co_await: the swap is one step for everyone else.
        auto old_contents = swap_in_items(prepared, extracted);
        // Restored connections decrypt with the restored key at once, and are never
        // encrypted a second time under the old one.
        cipher.reload_key();
        auto drop = [old_contents = std::move(old_contents)] {
            for (auto const& old : old_contents) remove_quietly(old);
        };
        co_await programs::on_worker(std::move(drop));

        log().info("✅ 备份恢复成功");
        restored.success = true;
    } catch (Refusal const& e) {
        log().error("{}", restored.error);
    } catch (std::exception const& e) {
        log_failure("恢复备份失败", e);
        restored.error = failure_text(e);
    }
    co_await remove_on_worker(restore_folder);
    co_return restored;
}

void BackgroundFileDeleter::operator()() const
{
    try {
        if (fs::exists(fs::symlink_status(file_path_))) {
            fs::remove(file_path_);
            log().info("已删除临时备份文件: {}", file_path_.string());
        }
        auto const parent_dir = file_path_.parent_path();
        if (fs::is_directory(parent_dir) && fs::is_empty(parent_dir)) {
            fs::remove(parent_dir);
            log().info("已删除临时目录: {}", parent_dir.string());
        }
    } catch (std::exception const& e) {
        log().error("清理临时文件失败: {}", e.what());
    }
}

}  // namespace backup
