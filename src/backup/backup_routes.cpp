#include "backup/backup_routes.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <memory>
#include <stdexcept>
#include <unistd.h>
#include <utility>

#include <boost/asio/post.hpp>

#include "access/auth_manager.hpp"
#include "access/guards.hpp"
#include "access/password_throttle.hpp"
#include "access/second_factor.hpp"
#include "access/second_factor_routes.hpp"
#include "backup/archive_cipher.hpp"
#include "backup/backup_files.hpp"
#include "backup/backup_manager.hpp"
#include "common/audit_log.hpp"
#include "common/failure_text.hpp"
#include "common/file_descriptor.hpp"
#include "common/json_file.hpp"
#include "common/logging.hpp"
#include "common/text.hpp"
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

// Hands the exported archive to BackgroundFileDeleter on the worker pool once: right after
// the whole answer has been sent, or, when the download is broken off or never written,
// as soon as the answer is dropped, so no copy of the key lingers in the temporary folder.
class ArchiveCleanup {
public:
    explicit ArchiveCleanup(fs::path archive) : deleter_(std::move(archive)) { }
    ArchiveCleanup(ArchiveCleanup const&) = delete;
    ArchiveCleanup& operator=(ArchiveCleanup const&) = delete;
    ~ArchiveCleanup()
    {
        try {
            hand_to_pool();
        } catch (...) {
            deleter_();  // the pool cannot take it: delete it here rather than leave the key
        }
    }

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
    answer.headers.emplace_back("Content-Disposition", "attachment; filename=\"" + archive.filename().string() + "\"");
    auto cleanup = std::make_shared<ArchiveCleanup>(archive);
    answer.after_sent = [cleanup] { cleanup->hand_to_pool(); };
    return answer;
}

// What an export request carries: the current password and an optional passphrase.
struct ExportRequest {
    std::string password;
    std::string passphrase;
};

ExportRequest export_request(Request const& request)
{
    Json body;
    try {
        body = common::parse_json(request.body);
    } catch (Json::parse_error const&) {
    }
    if (!body.is_object()) throw http::ApiError(400, "请求格式错误：需要 JSON 对象 {\"password\": ...}");
    auto text = [&body](char const* name) {
        auto const member = body.find(name);
        if (member == body.end() || member->is_null()) return std::string();
        if (!member->is_string()) throw http::ApiError(400, std::string("请求格式错误：") + name + " 必须是文本");
        return member->get<std::string>();
    };
    ExportRequest read{text("password"), text("passphrase")};
    if (!read.passphrase.empty() && common::utf8_length(read.passphrase) < shortest_passphrase)
        throw http::ApiError(400, "备份密码短语至少需要 " + std::to_string(shortest_passphrase) + " 个字符");
    return read;
}

// The current password asked again for a step that a token alone must not take (the
// archive holds every secret of the saved connections; a restore replaces them). Counts
// in the password throttle; throws ApiError 400, 429 or 403 "密码错误" (audited as
// `refused_event`).
awaitable<void> require_current_password(std::string password, std::string const& client, char const* action,
                                         char const* refused_event)
{
    if (password.empty()) throw http::ApiError(400, "请输入当前密码");
    auto& throttle = access_control::password_throttle();
    if (auto wait = throttle.begin(client); wait.count() > 0)
        throw http::ApiError(429, "密码错误次数过多，请 " + std::to_string(wait.count()) + " 秒后再试");
    auto verify = [password = std::move(password)] { return access_control::AuthManager::verify_password(password); };
    bool matches = false;
    try {
        matches = co_await programs::on_worker(std::move(verify));
    } catch (...) {
        throttle.end(client, std::nullopt);
        throw;
    }
    throttle.end(client, matches);
    if (!matches) {
        log().warn("{}被拒绝: 密码错误", action);
        audit::record(refused_event, client, "密码错误");
        throw http::ApiError(403, "密码错误");
    }
}

awaitable<Answer> export_backup(Request& request)
{
    auto const client = audit::client_of(request.peer);
    try {
        auto read = export_request(request);
        co_await require_current_password(std::move(read.password), client, "导出备份", "backup_export_refused");

        bool const encrypted = !read.passphrase.empty();
        auto created = co_await BackupManager::create_backup(std::move(read.passphrase));
        if (!created.success) throw http::ApiError(500, created.error.empty() ? "备份创建失败" : created.error);
        std::string detail = fs::path(created.archive_path).filename().string() + (encrypted ? " (encrypted)" : "");
        if (!created.left_out.empty()) {
            detail += "; left out:";
            for (auto const& entry : created.left_out) detail += " " + entry;
        }
        audit::record("backup_export", client, detail);
        co_return archive_download(created.archive_path);
    } catch (http::ApiError const&) {
        throw;
    } catch (std::exception const& e) {
        log().error("导出备份失败: {}", e.what());
        throw http::ApiError(500, e.what());
    }
}

// The export needs the password in a body: a bare GET is refused, after the token check.
awaitable<Answer> refuse_export_without_password(Request& request)
{
    if (auto refusal = access_control::backup_export_refusal(request)) co_return *refusal;
    auto answer = Answer::detail(405, "导出备份需要再次输入当前密码: 请用 POST 发送 JSON {\"password\": ...}");
    answer.headers.emplace_back("Allow", "POST");
    co_return answer;
}

http::FormPart const& uploaded_archive(http::Form const& form)
{
    auto const* file = form.find("backup_file");
    if (!file || !file->filename) throw http::BodyMismatch("backup_file: a file part named 'backup_file' is required");
    return *file;
}

bool is_archive_name(std::string const& name)
{
    return name.ends_with(".tar.gz") || name.ends_with(".tgz") || name.ends_with(".tar.gz.enc") ||
        name.ends_with(".tgz.enc");
}

// The passphrase part of the form, if any (a text part; its first KiB is plenty).
std::string form_passphrase(http::Form const& form)
{
    auto const* part = form.find("passphrase");
    return part ? form.head(*part, 1024) : std::string();
}

// Whether the form asks to turn the second factor off with the restore (checkbox
// `clear_second_factor`); the archive never holds it, so by default it stays as it is.
bool clears_second_factor(http::Form const& form)
{
    auto const* part = form.find("clear_second_factor");
    if (!part) return false;
    auto const value = form.head(*part, 16);
    return value == "1" || value == "true" || value == "on";
}

std::string form_text(http::Form const& form, char const* name, std::size_t longest = 256)
{
    auto const* part = form.find(name);
    return part ? form.head(*part, longest) : std::string();
}

// Worker pool: the archive to restore: the upload itself, or its decryption into
// `decrypted`. Gives the refusal's text, empty when `archive` is ready.
std::string readable_archive(fs::path const& upload, std::string const& passphrase, fs::path const& decrypted,
                             fs::path& archive)
{
    if (!is_encrypted_archive(upload)) {
        archive = upload;
        return {};
    }
    if (passphrase.empty()) return "备份文件已加密，请输入导出时设置的密码短语";
    try {
        decrypt_file(upload, decrypted, passphrase);
    } catch (WrongPassphrase const& e) {
        return e.what();
    }
    archive = decrypted;
    return {};
}

// Copies the archive part out of the request body piece by piece into the upload file.
void write_upload(fs::path const& path, http::Form const& form, http::FormPart const& part)
{
    auto const failure = [&path] { return std::runtime_error("无法写入上传文件: " + path.string()); };
    common::FileDescriptor file{::open(path.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC)};
    if (!file) throw failure();
    form.for_each_piece(part, [&](std::string_view piece) {
        while (!piece.empty()) {
            auto const n = ::write(file.get(), piece.data(), piece.size());
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) throw failure();
            piece.remove_prefix(static_cast<std::size_t>(n));
        }
    });
    if (!file.close()) throw failure();
}

// GCC 12 takes the frame of this coroutine, allocated by Asio's own operator new, for a
// mismatched delete (a false positive of its coroutine lowering).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
// The upload is written out, decrypted and unpacked on the worker pool; the restore's
// swap holds the loop only for its renames.
awaitable<Answer> import_backup(remote::SSHConfigEncryption& cipher, Request& request)
{
    auto const form = [&] {
        try {
            return http::Form(request);
        } catch (http::MultipartError const& e) {
            throw http::BodyMismatch(std::string("multipart form: ") + e.what());
        }
    }();
    auto const& upload = uploaded_archive(form);
    auto const client = audit::client_of(request.peer);

    fs::path upload_path, decrypted_path;
    Answer answer;
    bool imported = false;
    try {
        if (!is_archive_name(*upload.filename)) co_return Answer::json(http::failure("无效的备份文件格式"));
        // The restore replaces every saved connection and its key: a token alone is not enough.
        auto password = form_text(form, "password", 1024);
        co_await require_current_password(std::move(password), client, "导入备份", "backup_import_refused");
        // Turning the second factor off weakens sign-in: a current code is asked first, and
        // nothing is restored without it.
        bool const clear_second_factor = clears_second_factor(form) && access_control::SecondFactor::is_enabled();
        if (clear_second_factor) {
            if (auto refusal = access_control::refuse_wrong_code(client, form_text(form, "second_factor_code"))) {
                audit::record("backup_import_failed", client, *upload.filename + ": 两步验证码错误");
                co_return *refusal;
            }
        }

        upload_path = make_private_file("pelmora_upload_", ".tar.gz");
        decrypted_path = upload_path;
        decrypted_path += ".plain";
        auto save = [&form, &upload, upload_path] { write_upload(upload_path, form, upload); };
        co_await programs::on_worker(std::move(save));
        log().info("上传的备份文件保存到: {}", upload_path.string());

        fs::path archive;
        auto open = [&archive, upload_path, decrypted_path, passphrase = form_passphrase(form)] {
            return readable_archive(upload_path, passphrase, decrypted_path, archive);
        };
        auto refusal = co_await programs::on_worker(std::move(open));
        if (!refusal.empty()) {
            log().error("备份导入失败: {}", refusal);
            answer = Answer::json(http::failure(refusal));
        } else {
            auto restored = co_await BackupManager::restore_backup(archive, cipher);
            if (restored.success) {
                log().info("✅ 备份导入成功");
                answer = Answer::json({{"success", true}, {"message", "备份导入成功"}});
                imported = true;
                if (clear_second_factor) {
                    access_control::SecondFactor::turn_off();
                    log().warn("两步验证已随备份导入关闭");
                    audit::record("second_factor_disabled", client, "备份导入时清除");
                }
            } else {
                log().error("备份导入失败: {}", restored.error);
                answer = Answer::json(http::failure(restored.error.empty() ? "恢复失败" : restored.error));
            }
        }
    } catch (std::exception const& e) {
        log().error("导入备份失败: {}", e.what());
        log().error("异常详情: {}", common::failure_kind(e));
        answer = Answer::json(http::failure(e.what()));
    }
    audit::record(imported ? "backup_import" : "backup_import_failed", client, *upload.filename);
    for (auto const& path : {upload_path, decrypted_path}) {
        std::error_code ignored;
        if (!path.empty()) fs::remove(path, ignored);
    }
    co_return answer;
}
#pragma GCC diagnostic pop

// A form that is not one, or has no archive in it, is refused as a malformed body is on
// every route (422 {"detail"}), before the import begins.
awaitable<Answer> import_backup_form(remote::SSHConfigEncryption& cipher, Request& request)
{
    try {
        co_return co_await import_backup(cipher, request);
    } catch (http::BodyMismatch const& e) {
        co_return Answer::detail(422, e.what());
    }
}

}  // namespace

void add_backup_routes(http::Router& router, remote::SSHConfigEncryption& cipher)
{
    router.add({Verb::get, "/api/backup/export", {}, refuse_export_without_password});
    // The token checks are the routes' guards, so they run on the header before a body is read.
    router.add({.method = Verb::post,
                .pattern = "/api/backup/export",
                .guard = access_control::backup_export_refusal,
                .handler = export_backup,
                .body_limit = export_body_limit});
    router.add({.method = Verb::post,
                .pattern = "/api/backup/import",
                .guard = access_control::backup_import_refusal,
                .handler = [&cipher](Request& request) { return import_backup_form(cipher, request); },
                .body_limit = import_archive_limit + import_form_overhead,
                .too_large =
                    [] {
                        return Answer::json(http::failure(
                            "备份文件过大，最大支持 " + std::to_string(import_archive_limit / (1024 * 1024)) + " MiB"));
                    },
                .body = http::BodyKind::multipart,
                .failures = http::FailureStyle::success_flag,
                .body_not_stored =
                    [](std::string const& reason) { return Answer::json(http::failure("磁盘空间不足: " + reason)); }});
}

}  // namespace backup
