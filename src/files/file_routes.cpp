#include "files/file_routes.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/parse_query.hpp>

#include "common/audit_log.hpp"
#include "common/logging.hpp"
#include "http/file_answers.hpp"
#include "http/static_files.hpp"

namespace files {

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using asio::awaitable;
using common::Json;
using http::Answer;
using http::ApiError;
using http::Request;
using http::Verb;
using Opener = FolderOpener<FolderAccess>;
using EditOpener = FolderOpener<EditableFolders>;

// Uploads of any size are streamed to their file; this only bounds what a client may claim.
constexpr std::size_t upload_limit = std::size_t{1} << 42;  // 4 TiB
// A running upload holds two buffers of this size, one being written and one being filled, so its
// buffers stay at 2 MiB however large the file is.
constexpr std::size_t upload_piece = 1024 * 1024;

spdlog::logger& log() { return common::logger("pelmora.files"); }

// A query parameter, percent-decoded ('+' stays '+': the page encodes with encodeURIComponent).
std::optional<std::string> query_text(Request const& request, std::string_view name)
{
    auto params = boost::urls::parse_query(request.query);
    // A query that cannot be parsed looks to callers like a missing parameter.
    if (!params) return std::nullopt;
    for (auto const& param : *params) {
        // The first match wins when a parameter is repeated.
        if (param.key.decode() == name) return param.value.decode();
    }
    return std::nullopt;
}

// An upload's name: a relative path of plain names (a dropped folder brings sub-folders).
fs::path checked_upload_name(std::string const& name)
{
    fs::path path(name);
    bool sound = !name.empty() && name.size() <= 4096 && !path.is_absolute() && name.find('\0') == std::string::npos &&
        !name.ends_with('/');
    for (auto const& part : path) {
        if (part.empty() || part == "." || part == "..") sound = false;
    }
    if (!sound) throw ApiError(400, "Not a file name for an upload: " + name);
    return path;
}

// A plain name for a new entry in an existing folder.
std::string checked_name(std::string const& name)
{
    if (name.empty() || name == "." || name == ".." || name.size() > 255 || name.find('/') != std::string::npos ||
        name.find('\0') != std::string::npos)
        throw ApiError(400, "Not a file name: " + name);
    return name;
}

// The `conflict` parameter of an upload: "ask" (or none) refuses an existing name; "skip"
// is answered by the caller before this.
Conflict conflict_of(std::optional<std::string> const& text)
{
    // No value, an empty one and "ask" mean the same. The upload handler deals with "skip" before
    // calling this, so here it would be an error like other unknown words.
    if (!text || text->empty() || *text == "ask") return Conflict::refuse;
    if (*text == "replace") return Conflict::replace;
    if (*text == "keep_both") return Conflict::keep_both;
    throw ApiError(400, "conflict must be ask, replace, keep_both or skip");
}

std::string text_member(Json const& body, char const* name)
{
    if (!body.is_object() || !body.contains(name) || !body[name].is_string())
        throw http::BodyMismatch(std::string(name) + " must be text");
    return body[name].get<std::string>();
}

// Fills `piece` from the request body; fewer bytes than its size only at the body's end.
awaitable<std::size_t> fill_piece(Request& request, std::vector<char>& piece)
{
    std::size_t filled = 0;
    while (filled < piece.size()) {
        auto const got = co_await request.read_body(piece.data() + filled, piece.size() - filled);
        // A single read may bring fewer bytes than asked for, so only 0 counts as the end of the
        // body.
        if (got == 0) break;
        filled += got;
    }
    co_return filled;
}

// Takes a streamed request body in pieces of 1 MiB: each piece is written by `write_piece`
// (data, size, offset in the body) while the next one arrives. Gives the bytes received;
// a failure of either side is thrown once both are done. Callers pass a named writer, not
// a lambda temporary of the co_await expression: GCC 12 destroys such temporaries twice.
using PieceWriter = std::function<awaitable<void>(char const*, std::size_t, std::uint64_t)>;
awaitable<std::uint64_t> receive_in_pieces(Request& request, PieceWriter write_piece)
{
    auto executor = co_await asio::this_coro::executor;
    std::uint64_t received = 0;
    std::vector<char> piece(upload_piece), next(upload_piece);
    auto filled = co_await fill_piece(request, piece);
    while (filled > 0) {
        auto writing = asio::co_spawn(executor, write_piece(piece.data(), filled, received), asio::deferred);
        received += filled;
        auto reading = asio::co_spawn(executor, fill_piece(request, next), asio::deferred);
        auto both = asio::experimental::make_parallel_group(std::move(writing), std::move(reading));
        auto [order, write_failure, read_failure, next_filled] =
            co_await both.async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
        if (write_failure) std::rethrow_exception(write_failure);
        if (read_failure) std::rethrow_exception(read_failure);
        std::swap(piece, next);
        filled = next_filled;
    }
    co_return received;
}

awaitable<Answer> list(Opener open, Request& request)
{
    auto const access = co_await open(request);
    auto const path = access->resolve(query_text(request, "path").value_or(""));
    auto body = co_await access->list(path);
    audit::record("file_list", audit::client_of(request.peer), access->described(path));
    co_return Answer::json(body);
}

// A folder as a .tar.gz: made while it is sent, so it has no length.
awaitable<Answer> download_folder(Request& request, FolderAccess const& access, Download& folder)
{
    auto archive = co_await folder.folder_archive();
    audit::record("file_download", audit::client_of(request.peer),
                  access.described(folder.shown) + " (folder, tar.gz)");
    log().info(fmt::runtime(access.texts().folder_downloaded), access.described(folder.shown));
    Answer answer;
    answer.content_type = "application/gzip";
    answer.headers.emplace_back("Content-Disposition", http::attachment_header(archive.name + ".tar.gz"));
    answer.stream = std::move(archive.stream);
    co_return answer;
}

// GCC 12 takes the frame of this coroutine, allocated by Asio's own operator new, for a
// mismatched delete (a false positive of its coroutine lowering).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
awaitable<Answer> download(Opener open, Request& request)
{
    auto const given = query_text(request, "path");
    if (!given || given->empty()) throw ApiError(400, "Which file? The parameter path is missing");
    auto const access = co_await open(request);
    auto const path = access->resolve(*given);
    auto const item = co_await access->open_download(path);
    if (item->folder) co_return co_await download_folder(request, *access, *item);

    auto head = http::download_head(request, item->size, item->tag, http::http_date(item->modified), item->name);
    if (head.refused) co_return std::move(head.answer);
    auto answer = std::move(head.answer);
    auto const first = head.first, length = head.length;
    answer.content_type = "application/octet-stream";
    answer.stream = co_await item->part(first, length);
    audit::record("file_download", audit::client_of(request.peer),
                  access->described(path) + (head.partial ? " from byte " + std::to_string(first) : ""));
    log().info(fmt::runtime(access->texts().file_downloaded), access->described(path), length, first);
    co_return answer;
}
#pragma GCC diagnostic pop

awaitable<Answer> conflicts(Opener open, Request& request)
{
    auto const body = request.json_body();
    if (!body.is_object() || !body.contains("names") || !body["names"].is_array())
        throw http::BodyMismatch("names must be a list of file names");
    std::vector<std::string> names;
    for (auto const& name : body["names"]) {
        if (!name.is_string()) throw http::BodyMismatch("names must be a list of file names");
        names.push_back(checked_upload_name(name.get<std::string>()).string());
    }
    auto const access = co_await open(request);
    auto const folder = access->resolve(body.value("folder", std::string()));
    auto existing = co_await access->existing(folder, std::move(names));
    co_return Answer::json({{"folder", folder}, {"existing", existing}});
}

// The body of an upload into its new file, which then takes its name in its folder. On any
// failure the file goes again: nothing is left under the real name.
awaitable<Answer> fill_upload(Request& request, FolderAccess const& access, Upload& file, std::string const& target,
                              Conflict conflict)
{
    auto const client = audit::client_of(request.peer);
    std::uint64_t received = 0;
    std::string placed;
    std::optional<std::string> failure;
    std::optional<ApiError> answer_failure;
    try {
        // A piece goes to the disk or the server while the next one arrives from the browser.
        PieceWriter write_piece = [&file](char const* data, std::size_t size, std::uint64_t offset) {
            return file.write(data, size, offset);
        };
        received = co_await receive_in_pieces(request, std::move(write_piece));
        co_await file.finish();
        if (request.body_length && received != *request.body_length) throw std::runtime_error("short body");
        placed = co_await file.place(conflict);
    } catch (Refusal const& e) {
        failure = e.cause;
        answer_failure = e;
    } catch (std::exception const& e) {
        failure = e.what();
        answer_failure = ApiError(400, std::string("The upload was cut: ") + e.what());
    }
    if (failure) {
        co_await file.remove();
        audit::record("file_upload_failed", client, access.described(target) + ": " + *failure);
        log().warn(fmt::runtime(access.texts().upload_failed), access.described(target), *failure);
        throw *answer_failure;
    }
    audit::record("file_upload", client, access.described(placed) + " (" + std::to_string(received) + " bytes)");
    log().info(fmt::runtime(access.texts().uploaded), access.described(placed), received);
    co_return Answer::json({{"path", placed}, {"name", placed.substr(placed.rfind('/') + 1)}, {"size", received}});
}

// GCC 12 takes the frame of this coroutine, allocated by Asio's own operator new, for a
// mismatched delete (a false positive of its coroutine lowering).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
awaitable<Answer> upload(Opener open, Request& request)
{
    auto const name = checked_upload_name(query_text(request, "name").value_or(""));
    auto const conflict_text = query_text(request, "conflict");
    bool const skip = conflict_text == "skip";
    auto const conflict = skip ? Conflict::refuse : conflict_of(conflict_text);
    auto const access = co_await open(request);
    auto const folder_base = access->resolve(query_text(request, "folder").value_or(""));
    auto const target = joined(folder_base, name.string());
    if (conflict == Conflict::refuse) {
        std::vector<std::string> names{name.string()};
        auto const existing = co_await access->existing(folder_base, std::move(names));
        if (!existing.empty()) {
            if (skip) co_return Answer::json({{"skipped", true}, {"path", target}});
            throw ApiError(409, "A file of this name already exists: " + target);
        }
    }
    if (name.has_parent_path()) co_await access->make_folders(folder_base, name.parent_path().string());
    auto const file = co_await access->create_upload(parent_of(target), name.filename().string());
    auto const removed = co_await file->remove_leftovers();
    for (auto const& path : removed) {
        audit::record("file_upload_leftover_removed", audit::client_of(request.peer), access->described(path));
        log().info("已删除中断上传留下的临时文件: {}", access->described(path));
    }
    co_return co_await fill_upload(request, *access, *file, target, conflict);
}
#pragma GCC diagnostic pop

awaitable<Answer> make_folder(EditOpener open, Request& request)
{
    auto const given = text_member(request.json_body(), "path");
    auto const access = co_await open(request);
    auto const path = access->resolve(given);
    co_await access->make_folder(path);
    audit::record("file_mkdir", audit::client_of(request.peer), access->described(path));
    log().info(fmt::runtime(access->texts().folder_made), access->described(path));
    co_return Answer::json({{"path", path}});
}

awaitable<Answer> rename(EditOpener open, Request& request)
{
    auto const body = request.json_body();
    auto const given = text_member(body, "path");
    auto const name = checked_name(text_member(body, "name"));
    auto const access = co_await open(request);
    auto const path = access->resolve(given);
    auto const renamed = joined(parent_of(path), name);
    co_await access->rename(path, renamed);
    audit::record("file_rename", audit::client_of(request.peer), access->described(path) + " -> " + renamed);
    log().info(fmt::runtime(access->texts().renamed), access->described(path), renamed);
    co_return Answer::json({{"path", renamed}});
}

awaitable<Answer> remove(EditOpener open, Request& request)
{
    auto const given = text_member(request.json_body(), "path");
    auto const access = co_await open(request);
    auto const path = access->resolve(given);
    co_await access->remove(path);
    audit::record("file_delete", audit::client_of(request.peer), access->described(path));
    log().info(fmt::runtime(access->texts().removed), access->described(path));
    co_return Answer::json({{"path", path}});
}

// A refused login answers with its own status, and with the host key the user may trust.
template <class Folders>
http::Handler answering_access_refusals(FolderOpener<Folders> open,
                                        awaitable<Answer> (*handler)(FolderOpener<Folders>, Request&))
{
    return [open = std::move(open), handler](Request& request) -> awaitable<Answer> {
        std::optional<AccessRefused> refused;
        try {
            co_return co_await handler(open, request);
        } catch (AccessRefused const& e) {
            refused = e;
        }
        Json body = {{"detail", refused->what()}};
        for (auto const& [member, value] : refused->extra.items()) body[member] = value;
        audit::record("file_refused", audit::client_of(request.peer), refused->what());
        co_return Answer::json(body, refused->status);
    };
}

}  // namespace

void add_file_routes(http::Router& router, FileRoutes const& routes, http::Guard guard, DownloadAccess downloads)
{
    auto pattern = [&routes](char const* route) { return routes.base + route; };
    auto answering = [&routes](awaitable<Answer> (*handler)(Opener, Request&)) {
        return answering_access_refusals(routes.open, handler);
    };
    router.add({Verb::get, pattern("list"), guard, answering(list)});
    router.add({Verb::post, pattern("download-ticket"), guard, std::move(downloads.issue_ticket)});
    router.add({Verb::get, pattern("download"), std::move(downloads.guard), answering(download)});
    router.add({Verb::post, pattern("conflicts"), guard, answering(conflicts)});
    if (routes.edit) {
        router.add({Verb::post, pattern("mkdir"), guard, answering_access_refusals(routes.edit, make_folder)});
        router.add({Verb::post, pattern("rename"), guard, answering_access_refusals(routes.edit, rename)});
        router.add({Verb::post, pattern("delete"), guard, answering_access_refusals(routes.edit, remove)});
    }
    router.add({.method = Verb::post,
                .pattern = pattern("upload"),
                .guard = std::move(guard),
                .handler = answering(upload),
                .body_limit = upload_limit,
                .body = http::BodyKind::raw,
                .streams_body = true});
}

}  // namespace files
