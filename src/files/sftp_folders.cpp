/*
 * Serves folder listings, downloads, uploads and edits on the host of a saved connection over
 * SFTP. For each request, open_sftp_folders looks up the configuration, gets a kept or new
 * connection and puts both into one Host, which the folder, download and upload objects then
 * share. Their methods pack blocking SFTP calls into lambdas for the libssh pool, await the result
 * on the loop and turn an SftpError into an HTTP answer. Download bytes travel through ReadAhead,
 * which passes one buffer back and forth between pool and loop. An upload is written under a
 * temporary name, finished, and only then placed under its real name.
 */
#include "files/sftp_folders.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/audit_log.hpp"
#include "common/digests.hpp"
#include "common/logging.hpp"
#include "common/random_ids.hpp"
#include "programs/worker_pool.hpp"
#include "remote/jump_hosts.hpp"
#include "remote/kept_connections.hpp"
#include "remote/sftp_archive.hpp"
#include "remote/sftp_files.hpp"

namespace files {

namespace {

namespace asio = boost::asio;
using asio::awaitable;
using common::Json;
using http::ApiError;
using http::Request;
using remote::KeptConnections;
using remote::released_on_worker;
using remote::SftpError;
using remote::SftpFiles;

// Upper bound handed to the listing of one folder; the answer carries a truncated flag beside the
// entries, so that a cut list can be told from a full one.
constexpr std::size_t listing_limit = 10'000;

spdlog::logger& log() { return common::logger("pelmora.files"); }

// The placeholders are filled by position: file_downloaded takes the path, the byte count and the
// starting offset in that order, so a changed text must keep their number and order.
FileLogTexts const remote_texts{
    .folder_downloaded = "下载远程文件夹: {}",
    .file_downloaded = "下载远程文件: {} ({} 字节, 自 {})",
    .uploaded = "上传远程文件: {} ({} 字节)",
    .upload_failed = "远程上传未完成: {}: {}",
    .folder_made = "新建远程文件夹: {}",
    .renamed = "重命名远程文件: {} -> {}",
    .removed = "删除远程文件: {}",
};

// The saved connection of the request, with its plain secrets and its jump hosts.
struct Target {
    // Together with the connection key this finds a kept connection; it also keeps the leftover
    // sweeps of different connections apart.
    std::string id;
    Json config;
    std::vector<Json> hops;
    std::string account;  // "user@host:port" for messages and the audit log
};

Target target_of(remote::SSHConfigManager& store, Request const& request)
{
    // Read anew for each request, so an edited configuration counts from the next request on. The
    // Target gets copies, and nothing in it points into this local list.
    auto const configs = store.load_configs();
    auto const& id = request.path_param("config_id");
    auto const* saved = remote::find_config(configs, id);
    // An entry whose extra settings are not a JSON object is answered like an unknown id.
    if (!saved || !saved->others.is_object()) throw ApiError(404, "配置不存在");
    Target target{id, remote::to_json(*saved), {}, ""};
    try {
        // The chain of jump hosts is worked out before any network traffic, so an error in it ends
        // the request here with a 502.
        target.hops = remote::jump_chain(target.config, remote::to_json(configs));
    } catch (remote::JumpChainError const& e) {
        throw AccessRefused(502, std::string("SSH连接失败: ") + e.what(), Json::object());
    }
    target.account = saved->username.value_or("") + "@" + remote::hop_text(target.config);
    return target;
}

// What a kept connection must match: the saved configuration and its hops, secrets included.
std::string connection_key(Target const& target)
{
    // The text covers the target first and then its hops in order, so a changed password, a
    // changed hop or a different order of hops gives another digest and the old connection no
    // longer matches. Hashing keeps the plain secrets out of the key.
    auto text = target.config.dump();
    for (auto const& hop : target.hops) text += "\n" + hop.dump();
    return common::sha256_hex(text);
}

// A kept connection that still answers, else a new login; with the account's home.
awaitable<std::pair<std::shared_ptr<SftpFiles>, std::string>> connect(std::shared_ptr<KeptConnections> kept_connections,
                                                                      Target const& target)
{
    // Each handler below only fills this in, so that one place logs and throws whatever went
    // wrong.
    std::optional<AccessRefused> refused;
    try {
        // The lambda owns copies of all it needs because it runs on another thread. The target
        // itself is still read after the wait, for the log line, so the caller has to keep it
        // alive until then.
        auto work = [kept_connections = std::move(kept_connections), id = target.id, key = connection_key(target),
                     config = target.config, hops = target.hops] {
            if (auto kept = kept_connections->take(id, key)) {
                try {
                    // Asking for the home folder doubles as the test that the connection still
                    // works. It comes before lend, so a dead connection is not handed out; it is
                    // dropped at the end of this block, still on the worker, and the login below
                    // follows.
                    auto home = kept->home();
                    return std::make_pair(kept_connections->lend(id, key, std::move(kept)), home);
                } catch (SftpError const&) {  // the server closed it meanwhile
                }
            }
            // Lent under the same id and key that take was asked for. If the home folder cannot be
            // read on this new connection, the SftpError leaves the lambda and becomes a 502;
            // there is no second try.
            auto files = kept_connections->lend(id, key, std::make_unique<SftpFiles>(config, hops));
            return std::make_pair(files, files->home());
        };
        co_return co_await programs::on_ssh_pool(std::move(work));
    } catch (remote::HostKeyFailure const& e) {
        refused.emplace(409, std::string("SSH连接失败: ") + e.what(), Json{{"host_key", e.host_key}});
    } catch (remote::LoginFailure const& e) {
        refused.emplace(502, std::string("SSH连接失败: ") + e.what(), Json::object());
    } catch (SftpError const& e) {
        refused.emplace(502, std::string("SFTP连接失败: ") + e.what(), Json::object());
    }
    log().warn("SFTP {}: {}", target.account, refused->what());
    throw *refused;
}

// An SftpError as the answer the user reads.
Refusal refusal(SftpError const& e, Target const& target, std::string_view action, std::string const& path)
{
    // A lambda lets each case return its answer directly, while the server's own text still goes
    // into the Refusal beside it.
    auto answer = [&]() -> ApiError {
        switch (e.code) {
        case SSH_FX_PERMISSION_DENIED:
        case SSH_FX_WRITE_PROTECT:
            // The action has to be a verb phrase that fits after "may not": "delete" on /srv/a by
            // bob@h:22 reads "the account bob@h:22 may not delete /srv/a".
            return ApiError(403,
                            "Permission denied: the account " + target.account + " may not " + std::string(action) +
                                " " + path);
        case SSH_FX_NO_SUCH_FILE:
        case SSH_FX_NO_SUCH_PATH:
            return ApiError(404, "No such file or folder: " + path);
        case SSH_FX_FILE_ALREADY_EXISTS:
            return ApiError(409, "A file of this name already exists: " + path);
        // A connection that breaks during the work is a 502, like a failed login, and not an error
        // of the path.
        case SSH_FX_CONNECTION_LOST:
        case SSH_FX_NO_CONNECTION:
            return ApiError(502, "The connection to " + target.account + " was lost: " + e.what());
        default:
            return ApiError(400, e.what());
        }
    };
    return Refusal(answer(), e.what());
}

// Bytes made on the pool of libssh work one piece ahead: while the loop sends a piece to the
// browser, the pool already receives and decrypts (and for an archive, compresses) the
// next one. `produce` fills what it is given, less only at the end (0 there).
class ReadAhead : public std::enable_shared_from_this<ReadAhead> {
public:
    using Produce = std::function<std::size_t(char* out, std::size_t size)>;

    ReadAhead(asio::any_io_executor const& loop, Produce produce)
        : loop_(loop), produce_(std::move(produce)), ready_(loop)
    {
    }

    // To be called on the loop, one call at a time. A 300 KiB file read in 64 KiB steps is taken
    // from a full 256 KiB piece in four calls; the fourth starts the next fill, whose 44 KiB is
    // short and so marks the end. The call after those bytes returns 0.
    awaitable<std::size_t> read(char* out, std::size_t size)
    {
        // True for the first read, which starts the work, and after the end. In between, the
        // refill at the bottom has already set pending_.
        if (used_ == filled_ && !pending_) {
            if (at_end_) co_return 0;
            fill_next();
        }
        // The timer serves as a signal: it never expires by itself, and fill_next cancels it.
        // as_tuple returns the cancellation as a value instead of throwing it, and the loop checks
        // pending_ again because being woken is not proof that the piece is there.
        while (pending_) {
            ready_.expires_at(asio::steady_timer::time_point::max());
            co_await ready_.async_wait(asio::as_tuple(asio::use_awaitable));  // cancelled when filled
        }
        // An error on the pool surfaces here, at the read that needed the failed piece; the bytes
        // of earlier pieces have been handed out by then.
        if (failure_) std::rethrow_exception(failure_);
        auto const count = std::min(size, filled_ - used_);
        std::copy_n(piece_.data() + used_, count, out);
        used_ += count;
        // The last bytes of the piece are now copied to the caller, so the same buffer can be
        // refilled while the caller sends them. Refilling any earlier would overwrite unread
        // bytes.
        if (used_ == filled_ && !at_end_) fill_next();
        co_return count;
    }

private:
    // Also the memory one running download holds for reading ahead, as there is a single buffer.
    static constexpr std::size_t piece_size = 256 * 1024;

    void fill_next()
    {
        piece_.resize(piece_size);
        // Set before the work is posted: from here until the loop clears it, the buffer belongs to
        // the worker and read must not touch it.
        pending_ = true;
        used_ = filled_ = 0;
        // The share in self keeps the buffer alive if the browser goes away and the stream is
        // dropped during a fill. It also means that a ReadAhead must be owned by a shared_ptr.
        asio::post(programs::ssh_pool(), [self = shared_from_this()] {
            std::size_t got = 0;
            std::exception_ptr failure;
            // An exception must not escape into the pool, so it is carried to the loop as a value.
            try {
                got = self->produce_(self->piece_.data(), self->piece_.size());
            } catch (...) {
                failure = std::current_exception();
            }
            // The results are stored on the loop, where read looks at them, so these fields need
            // no lock.
            asio::post(self->loop_, [self, got, failure] {
                self->filled_ = got;
                // A short piece means the end, so a producer may return less than asked only when
                // it has nothing more. Data that ends exactly on a piece boundary takes one more
                // fill, which returns 0.
                self->at_end_ = got < self->piece_.size();
                self->failure_ = failure;
                self->pending_ = false;
                self->ready_.cancel();
            });
        });
    }

    asio::any_io_executor loop_;
    Produce produce_;
    std::vector<char> piece_;  // written by the worker only while pending_
    std::size_t filled_ = 0;
    std::size_t used_ = 0;
    bool pending_ = false;
    bool at_end_ = false;
    std::exception_ptr failure_;
    asio::steady_timer ready_;
};

std::shared_ptr<http::BodyStream> read_ahead_stream(asio::any_io_executor const& loop, ReadAhead::Produce produce)
{
    auto ahead = std::make_shared<ReadAhead>(loop, std::move(produce));
    auto stream = std::make_shared<http::BodyStream>();
    // The stream owns the ReadAhead through this lambda. The length is left unset here, because an
    // archive's size is not known in advance.
    stream->read = [ahead](char* out, std::size_t size) { return ahead->read(out, size); };
    return stream;
}

// `length` bytes of a file from where its reader starts.
std::shared_ptr<http::BodyStream> remote_file_stream(asio::any_io_executor const& loop,
                                                     std::shared_ptr<remote::SftpReader> const& reader,
                                                     std::uint64_t length)
{
    // Counts down what is still owed. For a length of 600000 the pieces are 262144, 262144 and
    // 75712 bytes; the last one is short and ends the stream. If the file grows meanwhile, the
    // extra bytes are not sent.
    auto produce = [reader, left = length](char* out, std::size_t size) mutable {
        auto const want = static_cast<std::size_t>(std::min<std::uint64_t>(size, left));
        auto const got = reader->read(out, want);
        // The length has been promised by then, so a shorter file has to break the transfer;
        // ending quietly would pass a cut file off as complete.
        if (got < want) throw std::runtime_error("the file became shorter while it was sent");
        left -= got;
        return got;
    };
    auto stream = read_ahead_stream(loop, std::move(produce));
    stream->length = length;
    return stream;
}

// Gives the finished upload `temporary` its name in `folder`; gives the path it got.
std::string place_upload(SftpFiles& files, std::string const& temporary, std::string const& folder,
                         std::string const& name, Conflict conflict)
{
    auto target = joined(folder, name);
    // The rename itself is the check for a taken name, which leaves no gap between looking and
    // moving.
    if (conflict == Conflict::refuse) {
        files.rename(temporary, target);
        return target;
    }
    if (conflict == Conflict::keep_both) {
        // Tries the plain name, then the numbers 1 to 999. A refused rename leaves the temporary
        // file where it is, so the next candidate can be tried; an error other than a taken name
        // ends the search at once.
        for (int number = 0; number < 1000; ++number) {
            auto candidate = joined(folder, number == 0 ? name : numbered_name(name, number));
            try {
                files.rename(temporary, candidate);
                return candidate;
            } catch (SftpError const& e) {
                if (e.code != SSH_FX_FILE_ALREADY_EXISTS) throw;
            }
        }
        throw SftpError(SSH_FX_FILE_ALREADY_EXISTS, target + ": no free name left");
    }
    // Replace: the old file steps aside first and comes back if the new one cannot take its
    // place, so that a failure never leaves neither.
    auto const existing = files.lstat(target);
    if (!existing) {
        files.rename(temporary, target);
        return target;
    }
    if (existing->type == "folder") throw SftpError(SSH_FX_FILE_ALREADY_EXISTS, target + ": a folder has this name");
    // In the same folder, so that stepping aside is a plain rename; the random part keeps two
    // replacements of one name from colliding.
    auto const aside = joined(folder, "." + name + ".pelmora-replaced-" + common::random_hex(8));
    files.rename(target, aside);
    try {
        files.rename(temporary, target);
    } catch (...) {
        // Puts the old file back, then passes on the error that stopped the new one. If even that
        // fails, the log line names the place where the old content still lies.
        try {
            files.rename(aside, target);
        } catch (SftpError const&) {
            log().error("替换失败, 原文件保留为 {}", aside);
        }
        throw;
    }
    // The new file has its name already, so a leftover old copy is worth a warning but does not
    // fail the upload.
    try {
        files.remove(aside);
    } catch (SftpError const& e) {
        log().warn("替换后未能删除原文件 {}: {}", aside, e.what());
    }
    return target;
}

// The upload files of the account that a killed service left in `folder`: older than
// stale_upload_age before the time of `own` (just made, so the server's now). Removes them
// and gives their names; never throws.
std::vector<std::string> remove_stale_uploads(SftpFiles& files, std::string const& folder, std::string const& own)
{
    std::vector<std::string> removed;
    try {
        // Both times in the comparison come from the server, so a difference between its clock and
        // the service's does not matter.
        auto const mine = files.lstat(own);
        if (!mine) return removed;
        auto const oldest = mine->modified - std::chrono::seconds(stale_upload_age).count();
        std::vector<std::string> stale;
        {
            // The names are gathered first and the folder is closed at the end of this block, so
            // files are not removed while the listing is still being read.
            remote::SftpFolder entries(files, folder);
            while (auto entry = entries.next()) {
                // Each condition narrows what may be deleted: a regular file, of the same owner as
                // the new upload, old enough, and named like an upload's temporary file.
                if (entry->type == "file" && entry->owner == mine->owner && entry->modified < oldest &&
                    is_upload_temporary_name(entry->name))
                    stale.push_back(entry->name);
            }
        }
        for (auto const& name : stale) {
            files.remove_file(joined(folder, name));
            // Noted only after the removal succeeded. If a later one fails, the names gathered so
            // far are still returned.
            removed.push_back(joined(folder, name));
        }
    } catch (std::exception const& e) {
        log().warn("未能清理 {} 中断上传留下的临时文件: {}", folder, e.what());
    }
    return removed;
}

// A connection and the account's home, for one request.
struct Host {
    Target target;
    // Pool work copies this pointer, so the connection outlives an abandoned request until its
    // running work is done.
    std::shared_ptr<SftpFiles> files;
    std::string home;
    std::string client;
};

// Runs SFTP work on the pool of libssh work; a refusal becomes its answer and an audit line.
template <class Work>
auto on_host(Host const& host, std::string_view action, std::string const& path, Work work)
    -> awaitable<std::invoke_result_t<Work>>
{
    // The parameters taken by reference are used after the wait, so calls have to be awaited in
    // the same expression, as they are throughout.
    std::optional<SftpError> refused;
    try {
        co_return co_await programs::on_ssh_pool(std::move(work));
    } catch (SftpError const& e) {
        refused = e;
    }
    audit::record("file_refused", host.client,
                  host.target.account + " " + std::string(action) + " " + path + ": " + refused->what());
    log().warn("SFTP {} {} {} refused: {}", host.target.account, action, path, refused->what());
    throw refusal(*refused, host.target, action, path);
}

// The same for a step on an upload's file, whose refusals are those of writing its target.
template <class Work>
auto writing(Host const& host, std::string const& target, Work work) -> awaitable<std::invoke_result_t<Work>>
{
    // Messages name the target, since the user never chose the temporary name. Unlike on_host this
    // writes no audit or log line; the Refusal carries the server's text to the caller.
    try {
        co_return co_await programs::on_ssh_pool(std::move(work));
    } catch (SftpError const& e) {
        throw refusal(e, host.target, "write", target);
    }
}

// A file or folder on the server; a file is opened once its range is known.
class SftpDownload final : public Download {
public:
    explicit SftpDownload(std::shared_ptr<Host const> host) : host_(std::move(host)) { }

    awaitable<Archive> folder_archive() override
    {
        auto open = [files = host_->files, path = shown] {
            // The resolved path gives a usable name even for a path such as "..": /home/bob/docs
            // becomes "docs", while "/" leaves nothing after its last slash and becomes "root".
            auto const real = files->real_path(path);
            auto name = real.substr(real.rfind('/') + 1);
            if (name.empty()) name = "root";
            // The archive is read on the pool and is also let go there, not on the loop.
            return std::make_pair(released_on_worker(new remote::SftpArchive(files, real, name)), name);
        };
        auto [archive, name] = co_await on_host(*host_, "read", shown, std::move(open));
        // Init-capture: clang 14 cannot capture structured bindings.
        auto produce = [archive = archive](char* out, std::size_t size) { return archive->read(out, size); };
        auto stream = read_ahead_stream(co_await asio::this_coro::executor, std::move(produce));
        co_return Archive{name, std::move(stream)};
    }

    awaitable<std::shared_ptr<http::BodyStream>> part(std::uint64_t first, std::uint64_t length) override
    {
        // Opened at the offset and through on_host, so a refusal arrives before any byte is sent.
        // With first 1000 and length 500 the stream carries bytes 1000 to 1499.
        auto open = [files = host_->files, path = shown, first] {
            return released_on_worker(new remote::SftpReader(files, path, first));
        };
        auto reader = co_await on_host(*host_, "read", shown, std::move(open));
        co_return remote_file_stream(co_await asio::this_coro::executor, reader, length);
    }

private:
    std::shared_ptr<Host const> host_;
};

// A new file on the server, opened, written and closed on the pool of libssh work only
// (closing waits for the server).
class SftpUpload final : public Upload {
public:
    SftpUpload(std::shared_ptr<Host const> host, std::shared_ptr<remote::SftpWriter> file, std::string temporary,
               std::string folder, std::string name)
        : host_(std::move(host)), file_(std::move(file)), temporary_(std::move(temporary)), folder_(std::move(folder)),
          name_(std::move(name)), target_(joined(folder_, name_))
    {
    }

    awaitable<std::vector<std::string>> remove_leftovers() override
    {
        // The key joins the connection and the folder, so each pair has its own schedule; when no
        // sweep is due the answer is an empty list.
        if (!leftover_uploads_due("sftp:" + host_->target.id + ":" + folder_)) co_return std::vector<std::string>();
        auto sweep = [files = host_->files, folder = folder_, own = temporary_] {
            return remove_stale_uploads(*files, folder, own);
        };
        co_return co_await programs::on_ssh_pool(std::move(sweep));
    }

    // The writer holds a share of the file: a temporary destroyed twice would close it early.
    awaitable<void> write(char const* data, std::size_t size, std::uint64_t) override
    {
        // Only the pointer is captured, so the caller's buffer must stay unchanged until this wait
        // ends. The offset argument is ignored: pieces have to arrive in file order.
        auto write = [file = file_, data, size] { file->write(data, size); };
        co_await writing(*host_, target_, std::move(write));
    }

    // The server has all the data once the file closed without an error.
    awaitable<void> finish() override
    {
        auto finish = [file = file_] { file->finish(); };
        co_await writing(*host_, target_, std::move(finish));
    }

    awaitable<std::string> place(Conflict conflict) override
    {
        // To be called after finish, since the rename makes whatever the temporary file holds
        // visible under the real name.
        auto place = [files = host_->files, temporary = temporary_, folder = folder_, name = name_, conflict] {
            return place_upload(*files, temporary, folder, name, conflict);
        };
        co_return co_await writing(*host_, target_, std::move(place));
    }

    awaitable<void> remove() override
    {
        auto remove = [files = host_->files, file = file_, temporary = temporary_] {
            // Closed before the file is deleted, so that no open handle is left on it.
            file->close();
            try {
                files->remove(temporary);
            } catch (SftpError const&) {  // gone already, or the connection with it
            }
        };
        co_await programs::on_ssh_pool(std::move(remove));
    }

private:
    std::shared_ptr<Host const> host_;
    std::shared_ptr<remote::SftpWriter> file_;
    std::string temporary_;
    std::string folder_;
    std::string name_;
    // Built from folder_ and name_, so it must stay declared after them: members are initialised
    // in the order of their declaration.
    std::string target_;
};

class SftpFolders final : public EditableFolders {
public:
    explicit SftpFolders(std::shared_ptr<Host const> host) : host_(std::move(host)) { }

    FileLogTexts const& texts() const override { return remote_texts; }
    std::string described(std::string const& path) const override { return host_->target.account + " " + path; }
    // The server resolves "..".
    std::string resolve(std::string const& path) const override { return resolved(host_->home, path); }

    awaitable<Json> list(std::string const& folder) override
    {
        auto work = [files = host_->files, folder] {
            bool truncated = false;
            auto entries = files->list(folder, listing_limit, truncated);
            Json body;
            // The browser gets the resolved path, so a request for the home folder or one with
            // ".." shows where it really is.
            body["folder"] = files->real_path(folder);
            body["entries"] = Json::array();
            for (auto const& entry : entries) body["entries"].push_back(remote::to_json(entry));
            body["truncated"] = truncated;
            return body;
        };
        auto body = co_await on_host(*host_, "list", folder, std::move(work));
        body["home"] = host_->home;
        co_return body;
    }

    awaitable<std::vector<std::string>> existing(std::string const& folder, std::vector<std::string> names) override
    {
        auto look = [files = host_->files, folder, names = std::move(names)] {
            std::vector<std::string> existing;
            for (auto const& name : names) {
                // A link counts as taken even if it leads nowhere, because the name is in use all
                // the same. The result keeps the order of the names asked for.
                if (files->lstat(joined(folder, name))) existing.push_back(name);
            }
            return existing;
        };
        co_return co_await on_host(*host_, "look into", folder, std::move(look));
    }

    awaitable<std::unique_ptr<Download>> open_download(std::string const& path) override
    {
        // Follows links, unlike the check for existing names, so a link to a folder is offered as
        // an archive.
        auto look = [files = host_->files, path] { return files->stat(path); };
        auto const entry = co_await on_host(*host_, "read", path, std::move(look));
        if (!entry) throw ApiError(404, "No such file or folder: " + path);
        auto item = std::make_unique<SftpDownload>(host_);
        item->shown = path;
        // A folder returns early without size, tag or name: its archive is made while it is sent,
        // and folder_archive works out the name.
        if (entry->type == "folder") {
            item->folder = true;
            co_return item;
        }
        if (entry->type != "file") throw ApiError(400, "Not a file or folder: " + path);
        item->size = entry->size;
        // Size and modification time stand in for the content: 1200 bytes changed at 1700000000
        // give "1200-1700000000", quotes included, and a change of either gives another tag.
        item->tag = "\"" + std::to_string(entry->size) + "-" + std::to_string(entry->modified) + "\"";
        item->modified = static_cast<std::time_t>(entry->modified);
        item->name = entry->name;
        co_return item;
    }

    awaitable<void> make_folders(std::string const& folder, std::string const& relative) override
    {
        auto make = [files = host_->files, folder, relative] {
            auto path = folder;
            // Walks down one part at a time: "a/b" under /srv checks /srv/a and then /srv/a/b,
            // making what is missing and accepting links to folders. If a later part fails, the
            // folders made before it stay.
            for (auto const& part : std::filesystem::path(relative)) {
                path = joined(path, part.string());
                auto const entry = files->stat(path);
                if (!entry) files->make_folder(path);
                else if (entry->type != "folder") throw SftpError(SSH_FX_FILE_ALREADY_EXISTS, path + ": not a folder");
            }
        };
        co_await on_host(*host_, "write in", folder, std::move(make));
    }

    awaitable<std::unique_ptr<Upload>> create_upload(std::string const& folder, std::string const& name) override
    {
        // The temporary file lies in the target folder, so placing it is a rename there, and an
        // existing file of the real name is untouched until then.
        auto temporary = joined(folder, upload_temporary_name(name));
        auto create = [files = host_->files, temporary] {
            return released_on_worker(new remote::SftpWriter(files, temporary));
        };
        auto file = co_await on_host(*host_, "write in", folder, std::move(create));
        co_return std::make_unique<SftpUpload>(host_, std::move(file), std::move(temporary), folder, name);
    }

    awaitable<void> make_folder(std::string const& path) override
    {
        auto make = [files = host_->files, path] { files->make_folder(path); };
        co_await on_host(*host_, "make the folder", path, std::move(make));
    }

    awaitable<void> rename(std::string const& from, std::string const& to) override
    {
        auto move = [files = host_->files, from, to] { files->rename(from, to); };
        co_await on_host(*host_, "rename", from, std::move(move));
    }

    awaitable<void> remove(std::string const& path) override
    {
        // Resolved first so that spellings such as "/." or "/srv/.." are recognised as the root.
        auto check = [files = host_->files, path] { return files->real_path(path); };
        auto const real = co_await on_host(*host_, "delete", path, std::move(check));
        if (real == "/") throw ApiError(400, "The root folder cannot be deleted");
        // Deletes the path as given, not the resolved one; with the latter, deleting a link would
        // hit what it leads to.
        auto work = [files = host_->files, path] { files->remove(path); };
        co_await on_host(*host_, "delete", path, std::move(work));
    }

private:
    std::shared_ptr<Host const> host_;
};

// Both kinds of route get the same SftpFolders object; the parameter only decides whether the
// caller sees the reading interface or the editing one.
template <class Folders>
awaitable<std::shared_ptr<Folders>> open_sftp_folders(remote::SSHConfigManager& store,
                                                      std::shared_ptr<KeptConnections> kept, Request const& request)
{
    // The connection and home are still empty here and are filled in after the login; the host
    // becomes shared as const only once it is complete.
    auto host = std::make_shared<Host>(Host{target_of(store, request), nullptr, "", audit::client_of(request.peer)});
    auto [files, home] = co_await connect(std::move(kept), host->target);
    host->files = std::move(files);
    host->home = std::move(home);
    co_return std::make_shared<SftpFolders>(std::move(host));
}

}  // namespace

FileRoutes sftp_file_routes(remote::SSHConfigManager& store)
{
    // One set of kept connections serves both functions below, so a connection used for a listing
    // can be taken again for an upload. The store is held by reference and must outlive the
    // routes.
    auto kept = std::make_shared<KeptConnections>();
    return {
        "/api/remote-configs/{config_id}/files/",
        [&store, kept](Request const& request) { return open_sftp_folders<FolderAccess>(store, kept, request); },
        [&store, kept](Request const& request) { return open_sftp_folders<EditableFolders>(store, kept, request); }};
}

}  // namespace files
