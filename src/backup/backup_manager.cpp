#include "backup/backup_manager.hpp"

#include <sstream>

#include <stdexcept>

#include "access/failure_text.hpp"
#include "backup/backup_files.hpp"
#include "backup/tar_commands.hpp"
#include "common/local_time.hpp"
#include "common/logging.hpp"
#include "common/paths.hpp"
#include "common/restore_gate.hpp"
#include "programs/program_runner.hpp"
#include "programs/worker_pool.hpp"
#include "remote/ssh_crypto.hpp"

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
    return access_control::failure_kind(failure) + ": " + failure.what();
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

void remove_quietly(fs::path const& path)
{
    std::error_code ignored;
    fs::remove_all(path, ignored);
}

// Removes a private temporary place when the step that made it ends, whatever happened.
struct RemovedAtExit {
    fs::path path;
    ~RemovedAtExit()
    {
        if (!path.empty()) remove_quietly(path);
    }
};

void stage_items(fs::path const& staging)
{
    for (auto const& item : BackupManager::get_backup_items()) {
        // The item itself may be a link (a NAS folder linked into the data directory);
        // links inside the backgrounds tree are left out.
        auto const status = fs::status(item.path);
        auto const destination = staging / item.archive_name;
        if (!fs::exists(status)) {
            log().warn("备份项目不存在，跳过: {}", item.path.string());
        } else if (fs::is_directory(status)) {
            log().info("复制目录: {} -> {}", item.path.string(), destination.string());
            copy_tree_without_links(fs::canonical(item.path), destination);
        } else {
            log().info("复制文件: {} -> {}", item.path.string(), destination.string());
            copy_file_with_times(fs::canonical(item.path), destination);
        }
    }
}

void restore_item(BackupItem const& item, fs::path const& extracted)
{
    auto const source = extracted / item.archive_name;
    auto const source_status = fs::symlink_status(source);
    if (!fs::is_directory(source_status) && !fs::is_regular_file(source_status)) {
        log().warn("备份中不存在此项目，跳过: {}", item.archive_name);
        return;
    }
    fs::create_directories(item.path.parent_path());

    auto const old_status = fs::symlink_status(item.path);
    if (fs::is_directory(old_status))
        log().info("删除旧目录: {}", item.path.string());
    else if (fs::exists(old_status))
        log().info("删除旧文件: {}", item.path.string());
    if (fs::is_directory(source_status))
        log().info("恢复目录: {} -> {}", source.string(), item.path.string());
    else
        log().info("恢复文件: {} -> {}", source.string(), item.path.string());
    replace_entry(source, item.path);
}

}  // namespace

std::vector<BackupItem> BackupManager::get_backup_items()
{
    std::vector<BackupItem> items;
    for (char const* name :
         {"pelmora_theme_settings.json", "customcmd.json", "backgrounds", "pelmora_remote_configs.json", ".ssh_encrypt_key"})
        items.push_back({name, common::data_file(name)});
    return items;
}

boost::asio::awaitable<CreateResult> BackupManager::create_backup()
{
    RemovedAtExit export_folder;
    CreateResult created;
    try {
        export_folder.path = make_private_folder("pelmora_backup_");
        auto const staging = export_folder.path / "pelmora_backup";
        fs::create_directory(staging);
        log().info("创建备份临时目录: {}", staging.string());
        stage_items(staging);

        auto const archive =
            export_folder.path / ("pelmora_backup_" + common::format_local_now("%Y%m%d_%H%M%S") + ".tar.gz");
        log().info("打包备份文件: {}", archive.string());
        auto call = tar_create(archive, staging);
        // Only the private staging folder is read from here on: the loop may go on.
        auto result = co_await programs::run(std::move(call));
        if (!result.started || result.timed_out) throw std::runtime_error(unfinished_tar_text(result));
        if (result.exit_status != 0) {
            created.error = "tar 打包失败: " + result.err;
            log().error("{}", created.error);
            co_return created;
        }
        fs::remove_all(staging);
        log().info("✅ 备份创建成功: {}", archive.string());
        export_folder.path.clear();   // kept until the download has gone out
        created.success = true;
        created.archive_path = archive.string();
    } catch (std::exception const& e) {
        log_failure("创建备份失败", e);
        created.error = e.what();
    }
    co_return created;
}

namespace {

// The sum of the member sizes of a `tar -tv` listing ("mode owner size date time name").
std::uintmax_t listed_size(std::string const& listing)
{
    std::uintmax_t total = 0;
    std::istringstream lines(listing);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::string mode, owner;
        std::uintmax_t size = 0;
        if (fields >> mode >> owner >> size) total += size;
    }
    return total;
}

// Worker pool: checks the unpacked size, unpacks into `extracted` and makes it private.
// Gives the failure's text, empty on success; throws when tar could not run to its end.
std::string unpack(fs::path const& archive, fs::path const& extracted)
{
    auto const listing = programs::run_blocking(tar_list(archive));
    if (!listing.started || listing.timed_out) throw std::runtime_error(unfinished_tar_text(listing));
    if (listing.exit_status != 0) return "tar 解压失败: " + listing.err;
    if (auto size = listed_size(listing.out); size > unpacked_limit)
        return "备份解压后过大 (" + std::to_string(size / (1024 * 1024)) + " MiB)，最大支持 " +
               std::to_string(unpacked_limit / (1024 * 1024)) + " MiB";

    auto const result = programs::run_blocking(tar_extract(archive, extracted));
    if (!result.started || result.timed_out) throw std::runtime_error(unfinished_tar_text(result));
    if (result.exit_status != 0) return "tar 解压失败: " + result.err;
    make_tree_private(extracted);
    return {};
}

}  // namespace

boost::asio::awaitable<RestoreResult> BackupManager::restore_backup(fs::path const& archive)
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
        auto work = [archive, extracted] { return unpack(archive, extracted); };   // named: see on_worker
        restored.error = co_await programs::on_worker(std::move(work));
        if (!restored.error.empty()) {
            log().error("{}", restored.error);
            co_return restored;
        }

        // From here to the end without a co_await: the swap is one step for everyone else.
        for (auto const& item : get_backup_items()) restore_item(item, extracted);
        // Restored connections decrypt with the restored key at once, and are never
        // encrypted a second time under the old one.
        remote::ssh_crypto().reload_key();

        log().info("✅ 备份恢复成功");
        restored.success = true;
    } catch (std::exception const& e) {
        log_failure("恢复备份失败", e);
        restored.error = e.what();
    }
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
