#include "files/file_routes.hpp"

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <limits>
#include <map>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/parse_query.hpp>

#include "common/audit_log.hpp"
#include "common/json_file.hpp"
#include "common/logging.hpp"
#include "common/text.hpp"
#include "files/account_files.hpp"
#include "programs/program_runner.hpp"
#include "programs/worker_pool.hpp"

namespace files {

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using asio::awaitable;
using http::Answer;
using http::ApiError;
using http::Request;
using http::Verb;

// Uploads of any size are streamed to their file; this only bounds what a client may claim.
constexpr std::size_t upload_limit = std::size_t{1} << 42;  // 4 TiB
constexpr std::size_t upload_piece = 1024 * 1024;

spdlog::logger& log() { return common::logger("pelmora.files"); }

// How long a listing, an open or another step on a path may take: a disk that spins up
// answers within it, a hung network mount does not.
constexpr std::chrono::seconds file_work_limit{30};

// The terminal whose folder the request works in, with the account it acts as.
struct Terminal {
    Account account;
    fs::path folder;  // the shell's current folder
};

awaitable<Terminal> terminal_of(programs::TmuxControl& tmux, Request const& request)
{
    auto const& name = request.path_param("session_id");
    if (!name.starts_with("pelmora_")) throw ApiError(404, "No local terminal named " + name);
    auto result = co_await tmux.run(tmux::pane_current_path(name));
    if (!result.ok()) throw ApiError(404, "No local terminal named " + name);
    auto folder = result.out;
    if (folder.ends_with('\n')) folder.pop_back();
    if (folder.empty() || folder.front() != '/') throw ApiError(409, "The terminal's folder is not known yet");
    Account account;
    try {
        account = shell_account();
    } catch (std::exception const& e) {
        throw ApiError(500, e.what());
    }
    co_return Terminal{std::move(account), fs::path(folder)};
}

// P absolute, or relative to the shell's folder. The kernel resolves "..", as the account.
fs::path resolve(Terminal const& terminal, std::string const& path)
{
    if (path.find('\0') != std::string::npos) throw ApiError(400, "A path cannot contain a NUL character");
    if (path.empty()) return terminal.folder;
    fs::path const given(path);
    return given.is_absolute() ? given : terminal.folder / given;
}

// An AccountRefusal as the answer the user reads.
ApiError refusal(AccountRefusal const& e, Account const& account, std::string_view action, fs::path const& path)
{
    switch (e.error) {
    case EACCES:
    case EPERM:
        return ApiError(403,
                        "Permission denied: the account " + account.name + " may not " + std::string(action) + " " +
                            path.string());
    case ENOENT:
        return ApiError(404, "No such file or folder: " + path.string());
    case ENOTDIR:
        return ApiError(404, "Not a folder: " + path.string());
    case EEXIST:
        return ApiError(409, "A file of this name already exists: " + path.string());
    case ENOSPC:
    case EDQUOT:
        return ApiError(507, "No space left for " + path.string());
    case EROFS:
        return ApiError(403, "Read-only file system: " + path.string());
    case ETIMEDOUT:
        return ApiError(504, path.string() + ": " + e.what());
    default:
        return ApiError(400, path.string() + ": " + e.what());
    }
}

// Work on a descriptor that is already open, on the pool of file work. It has no time
// limit: it writes into or reads from its caller's buffers, which must stay until it ends.
template <class Work> auto on_files(Work work) -> awaitable<std::invoke_result_t<Work>>
{
    co_return co_await programs::on_pool(programs::file_pool(), std::move(work));
}

// Runs an account operation on the pool of file work; a refusal becomes its answer and an
// audit line. A file system that does not answer in time (a hung network mount) is answered
// 504 while the operation goes on on its thread: `work` owns what it uses.
template <class Work>
auto as_account(Request const& request, Terminal const& terminal, std::string_view action, fs::path const& path,
                Work work) -> awaitable<std::invoke_result_t<Work>>
{
    std::optional<AccountRefusal> refused;
    try {
        co_return co_await programs::on_pool_within(programs::file_pool(), file_work_limit, std::move(work));
    } catch (AccountRefusal const& e) {
        refused = e;
    } catch (programs::WorkTimedOut const&) {
        refused.emplace(ETIMEDOUT,
                        "the file system did not answer within " + std::to_string(file_work_limit.count()) + " s");
    }
    audit::record("file_refused", audit::client_of(request.peer),
                  std::string(action) + " " + path.string() + ": " + refused->what());
    log().warn("{} {} refused: {}", action, path.string(), refused->what());
    throw refusal(*refused, terminal.account, action, path);
}

std::string entity_tag(struct stat const& info)
{
    char text[96];
    std::snprintf(text, sizeof text, "\"%llx-%llx-%llx\"", static_cast<unsigned long long>(info.st_ino),
                  static_cast<unsigned long long>(info.st_size),
                  static_cast<unsigned long long>(info.st_mtim.tv_sec) * 1'000'000'000ULL +
                      static_cast<unsigned long long>(info.st_mtim.tv_nsec));
    return text;
}

// A file sent from an open descriptor, `length` bytes from `offset`, read on the worker pool.
std::shared_ptr<http::BodyStream> file_stream(std::shared_ptr<common::FileDescriptor> const& fd, std::uint64_t offset,
                                              std::uint64_t length)
{
    auto stream = std::make_shared<http::BodyStream>();
    stream->length = length;
    stream->read = [fd, offset, left = length](char* out, std::size_t size) mutable -> awaitable<std::size_t> {
        if (left == 0) co_return 0;
        auto const want = static_cast<std::size_t>(std::min<std::uint64_t>(size, left));
        auto const at = offset;
        auto read = [fd, out, want, at] { return ::pread(fd->get(), out, want, static_cast<off_t>(at)); };
        auto const got = co_await on_files(std::move(read));
        if (got < 0) throw std::system_error(errno, std::generic_category(), "read");
        if (got == 0) throw std::runtime_error("the file became shorter while it was sent");
        offset += static_cast<std::uint64_t>(got);
        left -= static_cast<std::uint64_t>(got);
        co_return static_cast<std::size_t>(got);
    };
    return stream;
}

// A folder as tar.gz, made by tar running as the account and read from its pipe; a tar
// that fails cuts the connection (no closing chunk), so a broken archive never looks whole.
std::shared_ptr<http::BodyStream> folder_stream(asio::any_io_executor const& executor, Account const& account,
                                                fs::path const& folder)
{
    auto parent = folder.parent_path();
    auto member = folder.filename().string();
    if (member.empty()) {  // the root folder
        parent = "/";
        member = ".";
    }
    programs::ProgramCall call;
    call.argv = {"tar", "-czf", "-", "--ignore-failed-read", "-C", parent.string(), "--", member};
    call.identity = account.identity();
    auto program = std::make_shared<programs::StreamingProgram>(call);
    auto pipe = std::make_shared<asio::posix::stream_descriptor>(executor, ::dup(program->output()));
    auto stream = std::make_shared<http::BodyStream>();
    stream->read = [program, pipe](char* out, std::size_t size) -> awaitable<std::size_t> {
        auto [ec, got] = co_await pipe->async_read_some(asio::buffer(out, size), asio::as_tuple(asio::use_awaitable));
        if (!ec) co_return got;
        if (ec != asio::error::eof) throw std::system_error(ec, "tar output");
        auto wait = [program] { return program->wait(); };
        auto const result = co_await programs::on_worker(std::move(wait));
        if (result.exit_status != 0) throw std::runtime_error("tar failed: " + common::trim(result.err));
        co_return 0;
    };
    return stream;
}

awaitable<Answer> download(programs::TmuxControl& tmux, Request& request)
{
    auto const terminal = co_await terminal_of(tmux, request);
    auto const given = query_text(request, "path");
    if (!given || given->empty()) throw ApiError(400, "Which file? The parameter path is missing");
    auto const path = resolve(terminal, *given);
    auto open = [account = terminal.account, path] { return open_for_reading(account, path); };
    auto fd =
        std::make_shared<common::FileDescriptor>(co_await as_account(request, terminal, "read", path, std::move(open)));
    struct stat info { };
    if (::fstat(fd->get(), &info) != 0) throw ApiError(500, std::strerror(errno));
    auto const client = audit::client_of(request.peer);

    if (S_ISDIR(info.st_mode)) {
        // tar reads the folder the account opened, named by the kernel (no "..", no links).
        std::error_code ec;
        auto const real = fs::read_symlink("/proc/self/fd/" + std::to_string(fd->get()), ec);
        if (ec) throw ApiError(500, ec.message());
        auto stream = folder_stream(co_await asio::this_coro::executor, terminal.account, real);
        audit::record("file_download", client, real.string() + " (folder, tar.gz)");
        log().info("下载文件夹: {}", real.string());
        Answer answer;
        answer.content_type = "application/gzip";
        answer.stream = std::move(stream);
        auto const name = real.filename().empty() ? std::string("root") : real.filename().string();
        answer.headers.emplace_back("Content-Disposition", attachment_header(name + ".tar.gz"));
        co_return answer;
    }
    if (!S_ISREG(info.st_mode)) throw ApiError(400, "Not a file or folder: " + path.string());

    auto const size = static_cast<std::uint64_t>(info.st_size);
    auto const tag = entity_tag(info);
    auto const modified = http_date(info.st_mtim.tv_sec);
    auto head = download_head(request, size, tag, modified, path.filename().string());
    if (head.refused) co_return std::move(head.answer);
    auto answer = std::move(head.answer);
    auto const first = head.first, length = head.length;
    audit::record("file_download", client, path.string() + (head.partial ? " from byte " + std::to_string(first) : ""));
    log().info("下载文件: {} ({} 字节, 自 {})", path.string(), length, first);
    answer.content_type = "application/octet-stream";
    answer.stream = file_stream(fd, first, length);
    co_return answer;
}

awaitable<Answer> list(programs::TmuxControl& tmux, Request& request)
{
    auto const terminal = co_await terminal_of(tmux, request);
    auto const path = resolve(terminal, query_text(request, "path").value_or(""));
    auto look = [account = terminal.account, path] { return list_folder(account, path); };
    auto listing = co_await as_account(request, terminal, "list", path, std::move(look));
    audit::record("file_list", audit::client_of(request.peer), path.string());
    common::Json body;
    auto folder = path.lexically_normal().string();
    if (folder.size() > 1 && folder.ends_with('/')) folder.pop_back();
    body["folder"] = folder;
    body["shell_folder"] = terminal.folder.string();
    body["entries"] = std::move(listing["entries"]);
    body["truncated"] = listing["truncated"];
    co_return Answer::json(body);
}

awaitable<Answer> conflicts(programs::TmuxControl& tmux, Request& request)
{
    auto const terminal = co_await terminal_of(tmux, request);
    auto const body = request.json_body();
    if (!body.is_object() || !body.contains("names") || !body["names"].is_array())
        throw http::BodyMismatch("names must be a list of file names");
    auto const folder = resolve(terminal, body.value("folder", std::string()));
    std::vector<std::string> names;
    for (auto const& name : body["names"]) {
        if (!name.is_string()) throw http::BodyMismatch("names must be a list of file names");
        names.push_back(checked_upload_name(name.get<std::string>()).string());
    }
    auto look = [account = terminal.account, folder, names] { return existing_names(account, folder, names); };
    auto existing = co_await as_account(request, terminal, "look into", folder, std::move(look));
    co_return Answer::json({{"folder", folder.string()}, {"existing", existing}});
}

// Writes a piece that starts at `offset` of the file, as the account, then starts its
// writeback at once: the disk works while the next piece arrives, and the fdatasync at the
// end waits for the last pieces only instead of the whole file.
awaitable<void> write_piece_as(Account const& account, int fd, char const* data, std::size_t size, std::uint64_t offset)
{
    auto write = [&account, fd, data, size, offset] { write_as(account, fd, data, size, offset); };
    co_await on_files(std::move(write));
}

// The upload files a killed service left in `folder` go when the next upload there has
// created its own (`written`, whose time is the file system's now). Never stops the upload.
awaitable<void> remove_leftover_uploads(Request const& request, Account const& account, fs::path const& folder,
                                        int written)
{
    struct stat info { };
    if (!leftover_uploads_due("local:" + folder.string()) || ::fstat(written, &info) != 0) co_return;
    auto sweep = [&] {
        try {
            return remove_stale_uploads(account, folder, info.st_mtim.tv_sec);
        } catch (std::exception const& e) {
            log().warn("未能清理 {} 中断上传留下的临时文件: {}", folder.string(), e.what());
            return std::vector<std::string>();
        }
    };
    auto const removed = co_await on_files(std::move(sweep));
    for (auto const& name : removed) {
        audit::record("file_upload_leftover_removed", audit::client_of(request.peer), (folder / name).string());
        log().info("已删除中断上传留下的临时文件: {}", (folder / name).string());
    }
}

awaitable<Answer> upload(programs::TmuxControl& tmux, Request& request)
{
    auto const terminal = co_await terminal_of(tmux, request);
    auto const folder_base = resolve(terminal, query_text(request, "folder").value_or(""));
    auto const name = checked_upload_name(query_text(request, "name").value_or(""));
    auto const conflict_text = query_text(request, "conflict");
    auto const client = audit::client_of(request.peer);
    auto const folder = (folder_base / name).parent_path();
    auto const file_name = name.filename().string();
    auto const target = folder / file_name;
    bool const skip = conflict_text == "skip";
    auto const conflict = skip ? Conflict::refuse : conflict_of(conflict_text);
    if (conflict == Conflict::refuse) {
        auto look = [account = terminal.account, folder_base, name] {
            return existing_names(account, folder_base, {name.string()});
        };
        auto existing = co_await as_account(request, terminal, "look into", folder_base, std::move(look));
        if (!existing.empty()) {
            if (skip) co_return Answer::json({{"skipped", true}, {"path", target.string()}});
            throw ApiError(409, "A file of this name already exists: " + target.string());
        }
    }
    if (name.has_parent_path()) {
        auto make = [account = terminal.account, folder_base, name] {
            make_folders(account, folder_base, name.parent_path());
        };
        co_await as_account(request, terminal, "write in", folder_base, std::move(make));
    }
    // A file made after its time limit is closed where it was made; its name is swept later
    // as a leftover upload.
    auto create = [account = terminal.account, folder, file_name] {
        return create_upload_file(account, folder, file_name);
    };
    auto file = co_await as_account(request, terminal, "write in", folder, std::move(create));
    auto const temporary = file.temporary;
    co_await remove_leftover_uploads(request, terminal.account, folder, file.fd.get());
    auto discard = [&](std::string const& why) -> awaitable<void> {
        auto remove = [&] { remove_file(terminal.account, temporary); };
        co_await on_files(std::move(remove));
        audit::record("file_upload_failed", client, target.string() + ": " + why);
        log().warn("上传未完成: {}: {}", target.string(), why);
    };

    std::uint64_t received = 0;
    std::optional<std::string> failure;
    std::optional<ApiError> answer_failure;
    try {
        // Whole pieces go to the disk: one trip to the worker pool per MiB, not per read.
        PieceWriter write_piece = [&account = terminal.account, fd = file.fd.get()](char const* data, std::size_t size,
                                                                                    std::uint64_t offset) {
            return write_piece_as(account, fd, data, size, offset);
        };
        received = co_await receive_in_pieces(request, std::move(write_piece));
        auto sync = [&account = terminal.account, fd = file.fd.get()] { sync_as(account, fd); };
        co_await on_files(std::move(sync));
    } catch (AccountRefusal const& e) {
        failure = e.what();
        answer_failure = refusal(e, terminal.account, "write", target);
    } catch (std::exception const& e) {
        failure = e.what();
        answer_failure = ApiError(400, std::string("The upload was cut: ") + e.what());
    }
    if (failure) {
        co_await discard(*failure);
        throw *answer_failure;
    }
    if (request.body_length && received != *request.body_length) {
        co_await discard("short body");
        throw ApiError(400, "The upload was cut");
    }
    file.fd = common::FileDescriptor();
    fs::path placed;
    std::optional<AccountRefusal> not_placed;
    try {
        auto place = [&] { return place_upload(terminal.account, temporary, folder, file_name, conflict); };
        placed = co_await on_files(std::move(place));
    } catch (AccountRefusal const& e) {
        not_placed = e;
    }
    if (not_placed) {
        co_await discard(not_placed->what());
        throw refusal(*not_placed, terminal.account, "write", target);
    }
    audit::record("file_upload", client, placed.string() + " (" + std::to_string(received) + " bytes)");
    log().info("上传文件: {} ({} 字节)", placed.string(), received);
    co_return Answer::json({{"path", placed.string()}, {"name", placed.filename().string()}, {"size", received}});
}

}  // namespace

std::string http_date(std::time_t time)
{
    std::tm parts{};
    ::gmtime_r(&time, &parts);
    char text[64];
    std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &parts);
    return text;
}

// A query parameter, percent-decoded ('+' stays '+': the page encodes with encodeURIComponent).
std::optional<std::string> query_text(Request const& request, std::string_view name)
{
    auto params = boost::urls::parse_query(request.query);
    if (!params) return std::nullopt;
    for (auto const& param : *params) {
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

Conflict conflict_of(std::optional<std::string> const& text)
{
    if (!text || text->empty() || *text == "ask") return Conflict::refuse;
    if (*text == "replace") return Conflict::replace;
    if (*text == "keep_both") return Conflict::keep_both;
    throw ApiError(400, "conflict must be ask, replace, keep_both or skip");
}

namespace {

// Fills `piece` from the request body; fewer bytes than its size only at the body's end.
awaitable<std::size_t> fill_piece(Request& request, std::vector<char>& piece)
{
    std::size_t filled = 0;
    while (filled < piece.size()) {
        auto const got = co_await request.read_body(piece.data() + filled, piece.size() - filled);
        if (got == 0) break;
        filled += got;
    }
    co_return filled;
}

}  // namespace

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

RangeChoice choose_range(std::optional<std::string> const& range_header, std::uint64_t size)
{
    RangeChoice choice;
    if (!range_header) return choice;
    std::string_view byte_range = *range_header;
    if (!byte_range.starts_with("bytes=")) return choice;
    byte_range.remove_prefix(6);
    if (byte_range.find(',') != std::string_view::npos) return choice;
    auto const dash = byte_range.find('-');
    if (dash == std::string_view::npos) return choice;
    auto number = [](std::string_view text, std::uint64_t& value) {
        if (text.empty()) return false;
        auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
        return error == std::errc() && end == text.data() + text.size();
    };
    std::uint64_t first = 0, last = 0;
    auto const first_text = byte_range.substr(0, dash), last_text = byte_range.substr(dash + 1);
    if (first_text.empty()) {  // the last N bytes
        if (!number(last_text, last)) return choice;
        if (last == 0 || size == 0) return {RangeChoice::unsatisfiable};
        return {RangeChoice::part, size - std::min(last, size), size - 1};
    }
    if (!number(first_text, first)) return choice;
    if (last_text.empty()) last = std::numeric_limits<std::uint64_t>::max();
    else if (!number(last_text, last) || last < first) return choice;
    if (first >= size) return {RangeChoice::unsatisfiable};
    return {RangeChoice::part, first, std::min(last, size - 1)};
}

DownloadHead download_head(http::Request const& request, std::uint64_t size, std::string const& tag,
                           std::string const& modified, std::string_view name)
{
    auto range_header = request.header("Range");
    // A resume of another version of the file gets the whole new file.
    if (auto if_range = request.header("If-Range"); if_range && *if_range != tag && *if_range != modified)
        range_header.reset();
    auto const choice = choose_range(range_header, size);
    DownloadHead head;
    auto& answer = head.answer;
    answer.headers = {{"Accept-Ranges", "bytes"},
                      {"ETag", tag},
                      {"Last-Modified", modified},
                      {"Content-Disposition", attachment_header(name)}};
    head.length = size;
    if (choice.kind == RangeChoice::unsatisfiable) {
        answer.status = 416;
        answer.headers.emplace_back("Content-Range", "bytes */" + std::to_string(size));
        answer.body = common::dump_json({{"detail", "The range lies outside the file"}}, -1);
        head.refused = true;
    } else if (choice.kind == RangeChoice::part) {
        head.first = choice.first;
        head.length = choice.last - choice.first + 1;
        head.partial = true;
        answer.status = 206;
        answer.headers.emplace_back("Content-Range",
                                    "bytes " + std::to_string(choice.first) + "-" + std::to_string(choice.last) + "/" +
                                        std::to_string(size));
    }
    return head;
}

bool leftover_uploads_due(std::string const& folder)
{
    using Clock = std::chrono::steady_clock;
    // Never destroyed: uploads may still end while the service exits.
    static auto* mutex = new std::mutex();
    static auto* looked = new std::map<std::string, Clock::time_point>();
    auto const now = Clock::now();
    std::lock_guard lock(*mutex);
    std::erase_if(*looked, [now](auto const& entry) { return entry.second + stale_upload_age <= now; });
    return looked->try_emplace(folder, now).second;
}

std::string attachment_header(std::string_view name)
{
    std::string fallback, encoded;
    for (unsigned char c : name) {
        bool const plain = c >= 0x20 && c < 0x7f && c != '"' && c != '\\' && c != '%';
        fallback += plain ? static_cast<char>(c) : '_';
        if (std::isalnum(c) || std::strchr("-._~", c)) {
            encoded += static_cast<char>(c);
        } else {
            char hex[4];
            std::snprintf(hex, sizeof hex, "%%%02X", c);
            encoded += hex;
        }
    }
    return "attachment; filename=\"" + fallback + "\"; filename*=UTF-8''" + encoded;
}

void add_file_routes(http::Router& router, programs::TmuxControl& tmux, http::Guard guard, DownloadAccess downloads)
{
    auto bind = [&tmux](awaitable<Answer> (*handler)(programs::TmuxControl&, Request&)) {
        return [&tmux, handler](Request& request) { return handler(tmux, request); };
    };
    router.add({Verb::get, "/api/files/{session_id}/list", guard, bind(list)});
    router.add({Verb::post, "/api/files/{session_id}/download-ticket", guard, std::move(downloads.issue_ticket)});
    router.add({Verb::get, "/api/files/{session_id}/download", std::move(downloads.guard), bind(download)});
    router.add({Verb::post, "/api/files/{session_id}/conflicts", guard, bind(conflicts)});
    router.add({.method = Verb::post,
                .pattern = "/api/files/{session_id}/upload",
                .guard = std::move(guard),
                .handler = bind(upload),
                .body_limit = upload_limit,
                .body = http::BodyKind::raw,
                .streams_body = true});
}

}  // namespace files
