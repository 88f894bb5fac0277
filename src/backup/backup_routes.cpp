#include "backup/backup_routes.hpp"

#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <stdexcept>
#include <unistd.h>
#include <utility>

#include <boost/asio/post.hpp>

#include "access/guards.hpp"
#include "access/failure_text.hpp"
#include "backup/backup_files.hpp"
#include "backup/backup_manager.hpp"
#include "common/json_file.hpp"
#include "common/logging.hpp"
#include "http/multipart.hpp"
#include "programs/worker_pool.hpp"

namespace backup {

namespace fs = std::filesystem;

namespace {

using boost::asio::awaitable;
using common::Json;
using http::Answer;
using http::Request;
using http::Verb;

spdlog::logger& log() { return common::logger("backup_manager"); }

Answer import_failure(std::string const& error) { return Answer::json({{"success", false}, {"error", error}}); }

// Hands the exported archive to BackgroundFileDeleter on the worker pool once: right after
// the whole answer has been sent, or, when the download is broken off or never written,
// as soon as the answer is dropped, so no copy of the key lingers in the temporary folder.
class ArchiveCleanup {
public:
    explicit ArchiveCleanup(fs::path archive) : deleter_(std::move(archive)) {}
    ArchiveCleanup(ArchiveCleanup const&) = delete;
    ArchiveCleanup& operator=(ArchiveCleanup const&) = delete;
    ~ArchiveCleanup() { hand_to_pool(); }

    void hand_to_pool()
    {
        if (handed_over_) return;
        handed_over_ = true;
        boost::asio::post(programs::worker_pool(), deleter_);
    }

private:
    BackgroundFileDeleter deleter_;
    bool handed_over_ = false;
};

Answer archive_download(fs::path const& archive)
{
    auto answer = Answer::bytes({}, "application/gzip");
    answer.file = archive;
    answer.headers.emplace_back("Content-Disposition",
                                "attachment; filename=\"" + archive.filename().string() + "\"");
    auto cleanup = std::make_shared<ArchiveCleanup>(archive);
    answer.after_sent = [cleanup] { cleanup->hand_to_pool(); };
    return answer;
}

awaitable<Answer> export_backup(Request& request)
{
    if (auto refusal = access_control::backup_export_refusal(request)) co_return *refusal;
    try {
        auto created = co_await BackupManager::create_backup();
        if (!created.success) throw http::ApiError(500, created.error.empty() ? "备份创建失败" : created.error);
        co_return archive_download(created.archive_path);
    } catch (http::ApiError const&) {
        throw;
    } catch (std::exception const& e) {
        log().error("导出备份失败: {}", e.what());
        throw http::ApiError(500, e.what());
    }
}

http::FormPart const& uploaded_archive(http::Form const& form)
{
    auto const* file = form.find("backup_file");
    if (!file || !file->filename) throw http::BodyMismatch("backup_file: a file part named 'backup_file' is required");
    return *file;
}

bool is_archive_name(std::string const& name) { return name.ends_with(".tar.gz") || name.ends_with(".tgz"); }

// Copies the archive part out of the request body piece by piece into the upload file.
void write_upload(fs::path const& path, http::Form const& form, http::FormPart const& part)
{
    auto const failure = [&path] { return std::runtime_error("无法写入上传文件: " + path.string()); };
    struct Descriptor {
        int fd;
        ~Descriptor()
        {
            if (fd >= 0) ::close(fd);
        }
    } file{::open(path.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC)};
    if (file.fd < 0) throw failure();
    form.for_each_piece(part, [&](std::string_view piece) {
        while (!piece.empty()) {
            auto const n = ::write(file.fd, piece.data(), piece.size());
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) throw failure();
            piece.remove_prefix(static_cast<std::size_t>(n));
        }
    });
    int const fd = std::exchange(file.fd, -1);
    if (::close(fd) != 0) throw failure();
}

// The upload is unpacked on the worker pool; the restore's swap holds the loop.
awaitable<Answer> import_backup(Request& request)
{
    auto const form = [&] {
        try {
            return http::Form(request);
        } catch (http::MultipartError const& e) {
            throw http::BodyMismatch(std::string("multipart form: ") + e.what());
        }
    }();
    auto const& upload = uploaded_archive(form);

    fs::path upload_path;
    Answer answer;
    try {
        if (!is_archive_name(*upload.filename)) co_return import_failure("无效的备份文件格式");

        upload_path = make_private_file("pelmora_upload_", ".tar.gz");
        write_upload(upload_path, form, upload);
        log().info("上传的备份文件保存到: {}", upload_path.string());

        auto restored = co_await BackupManager::restore_backup(upload_path);
        if (restored.success) {
            log().info("✅ 备份导入成功");
            answer = Answer::json({{"success", true}, {"message", "备份导入成功"}});
        } else {
            log().error("备份导入失败: {}", restored.error);
            answer = import_failure(restored.error.empty() ? "恢复失败" : restored.error);
        }
    } catch (std::exception const& e) {
        log().error("导入备份失败: {}", e.what());
        log().error("异常详情: {}", access_control::failure_kind(e));
        answer = import_failure(e.what());
    }
    if (!upload_path.empty()) {
        std::error_code ignored;
        fs::remove(upload_path, ignored);
    }
    co_return answer;
}

}  // namespace

void add_backup_routes(http::Router& router)
{
    router.add({Verb::get, "/api/backup/export", {}, export_backup});
    // The token check is the route's guard, so it runs on the header before the upload is read.
    http::Route import_route{Verb::post, "/api/backup/import", access_control::backup_import_refusal, import_backup,
                             import_archive_limit + import_form_overhead};
    import_route.too_large = [] {
        return import_failure("备份文件过大，最大支持 " + std::to_string(import_archive_limit / (1024 * 1024)) + " MiB");
    };
    router.add(std::move(import_route));
}

}  // namespace backup
