/*
 * Stores, serves and deletes background images for HTTP requests, taking new ones from a form
 * upload or a remote URL. Both sources pass type, size and content checks before a name is made
 * from the content's digest, so equal content from one source with one extension lands on one
 * file. Serving and deleting resolve the requested name through locate_image before they touch the
 * disk. Only the download handler suspends, first for the fetch and then for the restore gate.
 * Registration wraps upload and delete in after_restore instead.
 */
#include "personalisation/background_routes.hpp"

#include <cerrno>
#include <system_error>
#include <unistd.h>

#include "common/digests.hpp"
#include "common/json_file.hpp"
#include "common/logging.hpp"
#include "common/random_ids.hpp"
#include "common/restore_gate.hpp"
#include "common/text.hpp"
#include "http/multipart.hpp"
#include "personalisation/image_download.hpp"
#include "personalisation/theme_store.hpp"
#include "programs/worker_pool.hpp"

namespace personalisation {

// Each handler answers its 4xx failures with their own texts and turns anything
// unexpected into a 500 whose text names the operation.
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using boost::asio::awaitable;
using common::Json;
using http::Answer;
using http::ApiError;
using http::Request;
using http::Verb;

// Handed to fetch_image as its time limit; a fetch that reports timed_out is answered with 408.
constexpr std::chrono::seconds download_wait_limit = 30s;

spdlog::logger& log() { return common::logger("theme_manager"); }

// For log lines only: 1536 bytes is divided to 1.5 before formatting. Answers carry the plain byte
// count.
std::string kib_text(std::size_t size) { return common::fixed(static_cast<double>(size) / 1024.0, 2); }

// The members shared by upload and download answers; the download handler adds "cached" and, for a
// new file, "originalUrl".
Json image_data(std::string const& filename, std::size_t size)
{
    Json data;
    data["url"] = local_image_url(filename);
    data["filename"] = filename;
    data["size"] = size;
    return data;
}

Answer image_answer(std::string const& message, Json data)
{
    Json body;
    body["success"] = true;
    body["message"] = message;
    body["data"] = std::move(data);
    return Answer::json(body);
}

// The image a serve or delete request names, or the 404/403 refusal.
fs::path image_path_or_refusal(std::string const& filename)
{
    auto located = locate_image(filename);
    if (located.lookup == ImageLookup::missing) throw ApiError(404, "图片不存在");
    if (located.lookup == ImageLookup::outside) throw ApiError(403, "访问被拒绝");
    return located.path;
}

http::FormPart const& uploaded_file(http::Form const& form)
{
    auto const* file = form.find("file");
    // A plain form field called "file" has no filename and is refused like a missing part. Past
    // this line the filename is set, which upload_background relies on when it dereferences it.
    // The caller must keep the form alive while it uses the returned part.
    if (!file || !file->filename) throw http::BodyMismatch("file: a file part named 'file' is required");
    return *file;
}

http::Form read_form(Request const& request)
{
    try {
        return http::Form(request);
    } catch (http::MultipartError const& e) {
        // Turned into BodyMismatch so that a malformed form and a missing file part are reported
        // as the same kind of failure.
        throw http::BodyMismatch(std::string("multipart form: ") + e.what());
    }
}

// The upload is read from the request body piece by piece: its digest first, then the copy.
awaitable<Answer> upload_background(Request& request)
{
    // Both calls stand before the try block, so a BodyMismatch leaves the handler unchanged
    // instead of passing through the conversion to 500.
    auto const form = read_form(request);
    auto const& file = uploaded_file(form);
    try {
        // A part without a content type is treated as declaring an empty one, which equals none of
        // the image types and is refused.
        auto const declared_type = file.content_type.value_or("");
        if (!is_allowed_upload_type(declared_type)) throw ApiError(400, unsupported_type_message(declared_type));
        auto const size = static_cast<std::size_t>(file.size);
        // 104857600 bytes pass and 104857601 are refused. The route's body limit is 1 MiB higher,
        // so a slightly oversized image still gets this answer with its size.
        if (size > image_size_limit) throw ApiError(400, size_limit_message(size));
        if (!is_image_content(form.head(file, image_sniff_limit))) throw ApiError(400, not_an_image_message);

        common::Md5Digest digest;
        // The content is walked twice because the target name contains the digest, which is
        // complete only after the whole file has been read.
        form.for_each_piece(file, [&digest](std::string_view piece) { digest.update(piece); });
        auto const filename = upload_image_name(digest.hex(), *file.filename);
        // Repeating an upload with the same content and extension writes to the same name again,
        // so no second copy appears.
        common::write_file_atomically(background_dir() / filename,
                                      [&](common::FileSink const& sink) { form.for_each_piece(file, sink); });
        log().info("背景图片上传成功: {}, 大小: {}KB", filename, kib_text(size));
        co_return image_answer("图片上传成功", image_data(filename, size));
    } catch (ApiError const&) {
        // Caught ahead of the general handler so that the 400 refusals above keep their status and
        // text.
        throw;
    } catch (std::exception const& e) {
        log().error("上传背景图片失败: {}", e.what());
        throw ApiError(500, std::string("上传失败: ") + e.what());
    }
}

awaitable<Answer> get_background(Request& request)
{
    auto const& filename = request.path_param("filename");
    try {
        auto const path = image_path_or_refusal(filename);
        // A subdirectory lies inside the background directory and so counts as found; it is
        // refused here and ends as a 500.
        if (fs::is_directory(path))
            throw fs::filesystem_error("cannot read", path, std::make_error_code(std::errc::is_a_directory));
        // The content type follows the extension of the requested name, not the bytes that were
        // read.
        auto image = Answer::bytes(common::read_file(path), serving_content_type(filename));
        // An uploaded "image" opened on its own must not run as a page of this site.
        image.headers.emplace_back("Content-Security-Policy", "default-src 'none'; style-src 'unsafe-inline'; sandbox");
        co_return image;
    } catch (ApiError const&) {
        throw;
    } catch (std::exception const& e) {
        log().error("获取背景图片失败: {}", e.what());
        throw ApiError(500, std::string("获取图片失败: ") + e.what());
    }
}

awaitable<Answer> delete_background(Request& request)
{
    auto const& filename = request.path_param("filename");
    try {
        // The path is the directory joined with the name, not the resolved target, so the call
        // below acts on the link itself. A file that disappears after this lookup makes unlink
        // fail and is answered with 500, not 404.
        auto const path = image_path_or_refusal(filename);
        // unlink removes a link itself, never its target, and refuses a directory.
        if (::unlink(path.c_str()) != 0)
            throw fs::filesystem_error("cannot delete", path, std::error_code(errno, std::generic_category()));
        log().info("背景图片已删除: {}", filename);
        Json body;
        body["success"] = true;
        body["message"] = "图片删除成功";
        co_return Answer::json(body);
    } catch (ApiError const&) {
        throw;
    } catch (std::exception const& e) {
        log().error("删除背景图片失败: {}", e.what());
        throw ApiError(500, std::string("删除失败: ") + e.what());
    }
}

std::string requested_url(Request const& request)
{
    // The order of the tests matters: indexing a body that is not an object throws, and indexing a
    // missing key on this mutable value would insert it.
    auto body = request.json_body();
    if (!body.is_object() || !body.contains("url") || !body["url"].is_string())
        throw http::BodyMismatch("url: a string is required");
    return body["url"].get<std::string>();
}

// Logs and returns the error instead of throwing it, so the caller's throw shows where control
// leaves. It serves both a URL without a usable target and a failed fetch.
ApiError network_error(std::string const& text)
{
    log().error("下载图片时网络错误: {}", text);
    return ApiError(400, "网络错误: " + text);
}

// Status, type, size and content of a fetched image, in that order; the first failure refuses.
void check_fetched(FetchedImage const& fetched, std::string const& content_type)
{
    // Only 200 is taken; other success codes such as 204 are refused too.
    if (fetched.status != 200) throw ApiError(400, "下载失败: HTTP " + std::to_string(fetched.status));
    if (!names_allowed_image_type(content_type)) throw ApiError(400, unsupported_type_message(content_type));
    // A cut body is refused even if the reported size is within the limit, so a partial image is
    // never stored.
    if (fetched.body_cut || fetched.size > image_size_limit) throw ApiError(400, size_limit_message(fetched.size));
    if (!is_image_content(fetched.body)) throw ApiError(400, not_an_image_message);
}

// Refusals that need no network come first, then the fetch, the checks on its result and finally
// storing. The refusals are thrown outside the try block, which turns failures of naming and
// storing into a 500.
awaitable<Answer> download_background_from_url(Request& request)
{
    auto const image_url = common::trim(requested_url(request));
    if (image_url.empty()) throw ApiError(400, "URL 不能为空");
    auto const url = read_image_url(image_url);
    // Tested before the target, so an unsupported scheme gets its own message even when the URL
    // also yields no target.
    if (url.scheme != "http" && url.scheme != "https") throw ApiError(400, "仅支持 HTTP 或 HTTPS 协议");
    log().info("开始下载网络图片: {}", url_for_log(image_url));
    if (!url.target) throw network_error(url.error);

    // The network wait runs on the worker pool; the loop serves others meanwhile.
    auto fetch = [target = *url.target] { return fetch_image(target, download_wait_limit, image_size_limit); };
    // The closure owns a copy of the target and is moved to the worker. Timeouts and network
    // errors come back as an outcome in the result, which the next two tests sort out.
    auto fetched = co_await programs::on_worker(std::move(fetch));
    if (fetched.outcome == FetchedImage::Outcome::timed_out) {
        log().error("下载图片超时");
        throw ApiError(408, "下载超时，请检查网络连接或图片大小");
    }
    if (fetched.outcome == FetchedImage::Outcome::network_error) throw network_error(fetched.error);

    // Lowercased once here, since both the type check and download_extension expect it so.
    auto const content_type = common::to_lower(fetched.content_type);
    // Done before waiting at the restore gate, so a bad image is refused at once.
    check_fetched(fetched, content_type);
    // A restore that began during the fetch replaces the folder: store into the restored one.
    co_await common::restore_gate().wait_until_open();
    try {
        // Nothing is awaited from here to the write, so no other handler on this loop can run
        // between the existence test and the write. Names start with "url_", so an image also
        // uploaded as "bg_" is stored separately.
        auto const filename =
            download_image_name(common::md5_hex(fetched.body), download_extension(url.path, content_type));
        auto data = image_data(filename, fetched.body.size());
        // The name depends on the fetched content, so a hit saves the write but not the transfer.
        if (fs::exists(background_dir() / filename)) {
            log().info("图片已存在，跳过下载: {}", filename);
            data["cached"] = true;
            co_return image_answer("图片已存在（使用缓存）", std::move(data));
        }
        common::write_file_atomically(background_dir() / filename, fetched.body);
        log().info("网络图片下载成功: {}, 大小: {}KB, 原始URL: {}", filename, kib_text(fetched.body.size()),
                   url_for_log(image_url));
        data["cached"] = false;
        // The client gets back its trimmed URL in full, while the log receives the form made by
        // url_for_log.
        data["originalUrl"] = image_url;
        co_return image_answer("图片下载成功", std::move(data));
    } catch (std::exception const& e) {
        log().error("下载网络图片失败: {}", e.what());
        throw ApiError(500, std::string("下载失败: ") + e.what());
    }
}

}  // namespace

void add_background_routes(http::Router& router, http::Guard theme_guard)
{
    using common::after_restore;
    // Sets its own body limit to leave room for the multipart framing around an image of the
    // largest accepted size.
    router.add({.method = Verb::post,
                .pattern = "/api/theme/background/upload",
                .guard = theme_guard,
                .handler = after_restore(upload_background),
                .body_limit = upload_body_limit,
                .body = http::BodyKind::multipart,
                .body_not_stored = [](std::string const& reason) {
                    // Answers when the body could not be stored, before the handler has a form to
                    // read; the text has the same prefix as the handler's own 500.
                    log().error("上传背景图片失败: {}", reason);
                    return http::Answer::detail(500, "上传失败: " + reason);
                }});
    // Not wrapped in after_restore: the handler waits at the gate itself, after the fetch, because
    // a restore may begin while the fetch runs.
    router.add({Verb::post, "/api/theme/background/download", theme_guard, download_background_from_url});
    router.add({Verb::get, "/api/theme/background/{filename}", {}, get_background});
    // The guard is copied into the earlier routes and moved only here, so a route added below this
    // one would receive a moved-from guard.
    router.add(
        {Verb::delete_, "/api/theme/background/{filename}", std::move(theme_guard), after_restore(delete_background)});
}

}  // namespace personalisation
