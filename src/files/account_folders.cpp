#include "files/account_folders.hpp"

#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/audit_log.hpp"
#include "common/logging.hpp"
#include "common/text.hpp"
#include "programs/program_runner.hpp"
#include "programs/tmux_commands.hpp"
#include "programs/worker_pool.hpp"

namespace files {

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using asio::awaitable;
using common::Json;
using http::ApiError;
using http::Request;

spdlog::logger& log() { return common::logger("pelmora.files"); }

FileLogTexts const local_texts{
    .folder_downloaded = "下载文件夹: {}",
    .file_downloaded = "下载文件: {} ({} 字节, 自 {})",
    .uploaded = "上传文件: {} ({} 字节)",
    .upload_failed = "上传未完成: {}: {}",
};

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

// An AccountRefusal as the answer the user reads.
Refusal refusal(AccountRefusal const& e, Account const& account, std::string_view action, std::string const& path)
{
    auto answer = [&]() -> ApiError {
        switch (e.error) {
        case EACCES:
        case EPERM:
            return ApiError(
                403, "Permission denied: the account " + account.name + " may not " + std::string(action) + " " + path);
        case ENOENT:
            return ApiError(404, "No such file or folder: " + path);
        case ENOTDIR:
            return ApiError(404, "Not a folder: " + path);
        case EEXIST:
            return ApiError(409, "A file of this name already exists: " + path);
        case ENOSPC:
        case EDQUOT:
            return ApiError(507, "No space left for " + path);
        case EROFS:
            return ApiError(403, "Read-only file system: " + path);
        case ETIMEDOUT:
            return ApiError(504, path + ": " + e.what());
        default:
            return ApiError(400, path + ": " + e.what());
        }
    };
    return Refusal(answer(), e.what());
}

// Work on a descriptor that is already open, on the pool of file work. It has no time
// limit: it writes into or reads from its caller's buffers, which must stay until it ends.
template <class Work> auto on_files(Work work) -> awaitable<std::invoke_result_t<Work>>
{
    co_return co_await programs::on_pool(programs::file_pool(), std::move(work));
}

// The same for a step on the upload's file, whose refusals are those of writing its target.
template <class Work>
auto writing(Account const& account, std::string const& target, Work work) -> awaitable<std::invoke_result_t<Work>>
{
    try {
        co_return co_await on_files(std::move(work));
    } catch (AccountRefusal const& e) {
        throw refusal(e, account, "write", target);
    }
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

// A file or folder the account opened; a folder is named as the kernel resolved it (no
// "..", no links), and tar reads that one.
class AccountDownload final : public Download {
public:
    AccountDownload(Account account, std::shared_ptr<common::FileDescriptor> fd)
        : account_(std::move(account)), fd_(std::move(fd))
    {
    }

    awaitable<Archive> folder_archive() override
    {
        fs::path const real(shown);
        auto stream = folder_stream(co_await asio::this_coro::executor, account_, real);
        co_return Archive{real.filename().empty() ? std::string("root") : real.filename().string(), std::move(stream)};
    }

    awaitable<std::shared_ptr<http::BodyStream>> part(std::uint64_t first, std::uint64_t length) override
    {
        co_return file_stream(fd_, first, length);
    }

private:
    Account account_;
    std::shared_ptr<common::FileDescriptor> fd_;
};

// An upload file the account created, written through its descriptor as the account.
class AccountUpload final : public Upload {
public:
    AccountUpload(Account account, UploadFile file, std::string folder, std::string name)
        : account_(std::move(account)), file_(std::move(file)), folder_(std::move(folder)), name_(std::move(name)),
          target_(joined(folder_, name_))
    {
    }

    // The time of the file just made is the file system's now.
    awaitable<std::vector<std::string>> remove_leftovers() override
    {
        std::vector<std::string> removed;
        struct stat info { };
        if (!leftover_uploads_due("local:" + folder_) || ::fstat(file_.fd.get(), &info) != 0) co_return removed;
        auto sweep = [&] {
            try {
                return remove_stale_uploads(account_, folder_, info.st_mtim.tv_sec);
            } catch (std::exception const& e) {
                log().warn("未能清理 {} 中断上传留下的临时文件: {}", folder_, e.what());
                return std::vector<std::string>();
            }
        };
        for (auto const& name : co_await on_files(std::move(sweep))) removed.push_back(joined(folder_, name));
        co_return removed;
    }

    // Writes the piece, then starts its writeback at once: the disk works while the next
    // piece arrives, and the fdatasync at the end waits for the last pieces only.
    awaitable<void> write(char const* data, std::size_t size, std::uint64_t offset) override
    {
        auto write = [this, data, size, offset] { write_as(account_, file_.fd.get(), data, size, offset); };
        co_await writing(account_, target_, std::move(write));
    }

    awaitable<void> finish() override
    {
        auto sync = [this] { sync_as(account_, file_.fd.get()); };
        co_await writing(account_, target_, std::move(sync));
    }

    awaitable<std::string> place(Conflict conflict) override
    {
        file_.fd = common::FileDescriptor();
        auto place = [this, conflict] { return place_upload(account_, file_.temporary, folder_, name_, conflict); };
        co_return (co_await writing(account_, target_, std::move(place))).string();
    }

    awaitable<void> remove() override
    {
        auto remove = [this] { remove_file(account_, file_.temporary); };
        co_await on_files(std::move(remove));
    }

private:
    Account account_;
    UploadFile file_;
    std::string folder_;
    std::string name_;
    std::string target_;
};

class AccountFolders final : public FolderAccess {
public:
    AccountFolders(std::string client, Terminal terminal) : client_(std::move(client)), terminal_(std::move(terminal))
    {
    }

    FileLogTexts const& texts() const override { return local_texts; }
    std::string described(std::string const& path) const override { return path; }
    std::string resolve(std::string const& path) const override
    {
        // The kernel resolves "..", as the account.
        return resolved(terminal_.folder.string(), path);
    }

    awaitable<Json> list(std::string const& folder) override
    {
        auto look = [account = account(), folder] { return list_folder(account, folder); };
        auto listing = co_await as_account("list", folder, std::move(look));
        Json body;
        auto shown = fs::path(folder).lexically_normal().string();
        if (shown.size() > 1 && shown.ends_with('/')) shown.pop_back();
        body["folder"] = shown;
        body["shell_folder"] = terminal_.folder.string();
        body["entries"] = std::move(listing["entries"]);
        body["truncated"] = listing["truncated"];
        co_return body;
    }

    awaitable<std::vector<std::string>> existing(std::string const& folder, std::vector<std::string> names) override
    {
        auto look = [account = account(), folder, names = std::move(names)] {
            return existing_names(account, folder, names);
        };
        co_return co_await as_account("look into", folder, std::move(look));
    }

    awaitable<std::unique_ptr<Download>> open_download(std::string const& path) override
    {
        auto open = [account = account(), path] { return open_for_reading(account, path); };
        auto fd = std::make_shared<common::FileDescriptor>(co_await as_account("read", path, std::move(open)));
        struct stat info { };
        if (::fstat(fd->get(), &info) != 0) throw ApiError(500, std::strerror(errno));
        auto item = std::make_unique<AccountDownload>(account(), fd);
        item->shown = path;
        if (S_ISDIR(info.st_mode)) {
            std::error_code ec;
            auto const real = fs::read_symlink("/proc/self/fd/" + std::to_string(fd->get()), ec);
            if (ec) throw ApiError(500, ec.message());
            item->folder = true;
            item->shown = real.string();
            co_return item;
        }
        if (!S_ISREG(info.st_mode)) throw ApiError(400, "Not a file or folder: " + path);
        item->size = static_cast<std::uint64_t>(info.st_size);
        item->tag = entity_tag(info);
        item->modified = info.st_mtim.tv_sec;
        item->name = fs::path(path).filename().string();
        co_return item;
    }

    awaitable<void> make_folders(std::string const& folder, std::string const& relative) override
    {
        auto make = [account = account(), folder, relative] { files::make_folders(account, folder, relative); };
        co_await as_account("write in", folder, std::move(make));
    }

    // A file made after its time limit is closed where it was made; its name is swept later
    // as a leftover upload.
    awaitable<std::unique_ptr<Upload>> create_upload(std::string const& folder, std::string const& name) override
    {
        auto create = [account = account(), folder, name] { return create_upload_file(account, folder, name); };
        auto file = co_await as_account("write in", folder, std::move(create));
        co_return std::make_unique<AccountUpload>(account(), std::move(file), folder, name);
    }

private:
    Account const& account() const { return terminal_.account; }

    // Runs an account operation on the pool of file work; a refusal becomes its answer and an
    // audit line. A file system that does not answer in time (a hung network mount) is answered
    // 504 while the operation goes on on its thread: `work` owns what it uses.
    template <class Work>
    auto as_account(std::string_view action, std::string const& path, Work work)
        -> awaitable<std::invoke_result_t<Work>>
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
        audit::record("file_refused", client_, std::string(action) + " " + path + ": " + refused->what());
        log().warn("{} {} refused: {}", action, path, refused->what());
        throw refusal(*refused, account(), action, path);
    }

    std::string client_;
    Terminal terminal_;
};

awaitable<std::shared_ptr<FolderAccess>> open_account_folders(programs::TmuxControl& tmux, Request const& request)
{
    auto terminal = co_await terminal_of(tmux, request);
    co_return std::make_shared<AccountFolders>(audit::client_of(request.peer), std::move(terminal));
}

}  // namespace

FileRoutes account_file_routes(programs::TmuxControl& tmux)
{
    return {"/api/files/{session_id}/",
            [&tmux](Request const& request) { return open_account_folders(tmux, request); }};
}

}  // namespace files
