#include "files/remote_file_routes.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/audit_log.hpp"
#include "common/digests.hpp"
#include "common/logging.hpp"
#include "common/random_ids.hpp"
#include "files/file_routes.hpp"
#include "programs/worker_pool.hpp"
#include "remote/jump_hosts.hpp"
#include "remote/remote_config_store.hpp"
#include "remote/sftp_archive.hpp"
#include "remote/sftp_files.hpp"

namespace files {

namespace {

namespace asio = boost::asio;
using asio::awaitable;
using common::Json;
using http::Answer;
using http::ApiError;
using http::Request;
using http::Verb;
using remote::SftpError;
using remote::SftpFiles;

constexpr std::size_t upload_limit = std::size_t{1} << 42;  // 4 TiB, as for local uploads
constexpr std::size_t listing_limit = 10'000;

spdlog::logger& log() { return common::logger("pelmora.files"); }

// A login that did not succeed: 409 with the host key when the user has to decide about
// it, else 502 (the remote server refused or could not be reached).
struct LoginRefused : std::runtime_error {
    unsigned status;
    Json host_key;
    LoginRefused(unsigned status, std::string const& text, Json key)
        : std::runtime_error(text), status(status), host_key(std::move(key))
    {
    }
};

// The saved connection of the request, with its plain secrets and its jump hosts.
struct Target {
    std::string id;
    Json config;
    std::vector<Json> hops;
    std::string account;  // "user@host:port" for messages and the audit log
};

Target target_of(remote::SSHConfigManager& store, Request const& request)
{
    auto const configs = store.load_configs();
    auto const& id = request.path_param("config_id");
    auto const* saved = remote::find_config(configs, id);
    if (!saved || !saved->others.is_object()) throw ApiError(404, "配置不存在");
    Target target{id, remote::to_json(*saved), {}, ""};
    try {
        target.hops = remote::jump_chain(target.config, remote::to_json(configs));
    } catch (remote::JumpChainError const& e) {
        throw LoginRefused(502, std::string("SSH连接失败: ") + e.what(), nullptr);
    }
    target.account = saved->username.value_or("") + "@" + remote::hop_text(target.config);
    return target;
}

// Closing a remote file or connection waits for the server, so the last owner, wherever it
// lets go (often the event loop, when an answer has been sent), leaves that to the pool.
template <class Object> std::shared_ptr<Object> released_on_worker(Object* object)
{
    return std::shared_ptr<Object>(object,
                                   [](Object* done) { asio::post(programs::ssh_pool(), [done] { delete done; }); });
}

// Closes `files` on the pool, if any: closing waits for the server. (Should the pool be
// stopped first, at exit, the connection closes where the pool drops its work.)
void close_on_worker(std::unique_ptr<SftpFiles> files)
{
    if (files) asio::post(programs::ssh_pool(), [closing = std::move(files)]() mutable { closing.reset(); });
}

// A request's connection is kept for a while after it, so that the panel's next request to
// the same host (a listing after an upload, the next of several changes) need not log in
// again (50-100 ms). Only for the same saved configuration (its fields, secrets and jump
// hosts unchanged: the host key was checked at its login), only a connection that is
// still sound, one request at a time, at most `kept_limit` in all, each at most `kept_for`
// idle; the one kept of a configuration that changed closes at its next request.
//
// The routes own it, and every request's work and lent connection holds it too: work on the
// pool of libssh work may still end after main() has let go of the routes.
class KeptConnections : public std::enable_shared_from_this<KeptConnections> {
public:
    static constexpr std::size_t kept_limit = 4;
    static constexpr auto kept_for = std::chrono::seconds(20);

    // A kept connection of `id` made with `key`, or none. Blocking (it closes the stale).
    std::unique_ptr<SftpFiles> take(std::string const& id, std::string const& key)
    {
        std::unique_ptr<SftpFiles> found;
        std::vector<std::unique_ptr<SftpFiles>> stale;
        {
            std::lock_guard lock(mutex_);
            for (auto kept = kept_.begin(); kept != kept_.end();) {
                bool const expired = kept->since + kept_for < Clock::now();
                bool const same = kept->id == id && kept->key == key;
                if (same && !expired && !found) {
                    found = std::move(kept->files);
                } else if ((kept->id == id && !same) || expired) {
                    stale.push_back(std::move(kept->files));
                } else {
                    ++kept;
                    continue;
                }
                kept = kept_.erase(kept);
            }
        }
        return found;
    }

    // Gives back the connection that no longer fits, for the caller to close.
    std::unique_ptr<SftpFiles> keep(std::string const& id, std::string const& key, std::unique_ptr<SftpFiles> files)
    {
        std::unique_ptr<SftpFiles> dropped;
        {
            std::lock_guard lock(mutex_);
            if (kept_.size() == kept_limit) {
                dropped = std::move(kept_.front().files);
                kept_.erase(kept_.begin());
            }
            kept_.push_back({id, key, std::move(files), Clock::now()});
        }
        // Closes it once it has been idle for long enough, unless taken before.
        auto timer = std::make_shared<asio::steady_timer>(programs::ssh_pool(), kept_for + std::chrono::seconds(1));
        timer->async_wait([owner = weak_from_this(), timer](boost::system::error_code) {
            if (auto kept = owner.lock()) kept->close_expired();
        });
        return dropped;
    }

    // What is still kept when the service ends is closed on the pool, as the lent ones are:
    // the exit does not wait for the servers.
    ~KeptConnections()
    {
        for (auto& kept : kept_) {
            try {
                close_on_worker(std::move(kept.files));
            } catch (...) {
                // The pool cannot take it: the connection closes here, with its wait.
            }
        }
    }

private:
    using Clock = std::chrono::steady_clock;
    struct Kept {
        std::string id;
        std::string key;
        std::unique_ptr<SftpFiles> files;
        Clock::time_point since;
    };

    void close_expired()
    {
        std::vector<std::unique_ptr<SftpFiles>> expired;
        std::lock_guard lock(mutex_);
        std::erase_if(kept_, [&](Kept& kept) {
            if (kept.since + kept_for >= Clock::now()) return false;
            expired.push_back(std::move(kept.files));
            return true;
        });
    }

    std::mutex mutex_;
    std::vector<Kept> kept_;
};

// What the handlers below share: the saved connections, and the connections kept between
// requests.
struct RemoteHosts {
    remote::SSHConfigManager& store;
    std::shared_ptr<KeptConnections> kept;
};

// What a kept connection must match: the saved configuration and its hops, secrets included.
std::string connection_key(Target const& target)
{
    auto text = target.config.dump();
    for (auto const& hop : target.hops) text += "\n" + hop.dump();
    return common::sha256_hex(text);
}

// The request's use of `files`: when the last owner lets go, a sound connection is kept
// at once for the next request; one that is not is closed on the pool (that waits for the
// server).
std::shared_ptr<SftpFiles> lent(std::shared_ptr<KeptConnections> kept, std::string const& id, std::string const& key,
                                std::unique_ptr<SftpFiles> files)
{
    return std::shared_ptr<SftpFiles>(files.release(), [kept = std::move(kept), id, key](SftpFiles* done) {
        std::unique_ptr<SftpFiles> owned(done);
        if (owned->reusable()) owned = kept->keep(id, key, std::move(owned));
        close_on_worker(std::move(owned));
    });
}

// A kept connection that still answers, else a new login; with the account's home.
awaitable<std::pair<std::shared_ptr<SftpFiles>, std::string>> connect(std::shared_ptr<KeptConnections> kept_connections,
                                                                      Target const& target)
{
    std::optional<LoginRefused> refused;
    try {
        auto work = [kept_connections = std::move(kept_connections), id = target.id, key = connection_key(target),
                     config = target.config, hops = target.hops] {
            if (auto kept = kept_connections->take(id, key)) {
                try {
                    auto home = kept->home();
                    return std::make_pair(lent(kept_connections, id, key, std::move(kept)), home);
                } catch (SftpError const&) {  // the server closed it meanwhile
                }
            }
            auto files = lent(kept_connections, id, key, std::make_unique<SftpFiles>(config, hops));
            return std::make_pair(files, files->home());
        };
        co_return co_await programs::on_ssh_pool(std::move(work));
    } catch (remote::HostKeyFailure const& e) {
        refused.emplace(409, std::string("SSH连接失败: ") + e.what(), e.host_key);
    } catch (remote::LoginFailure const& e) {
        refused.emplace(502, std::string("SSH连接失败: ") + e.what(), nullptr);
    } catch (SftpError const& e) {
        refused.emplace(502, std::string("SFTP连接失败: ") + e.what(), nullptr);
    }
    log().warn("SFTP {}: {}", target.account, refused->what());
    throw *refused;
}

// An SftpError as the answer the user reads.
ApiError refusal(SftpError const& e, Target const& target, std::string_view action, std::string const& path)
{
    switch (e.code) {
    case SSH_FX_PERMISSION_DENIED:
    case SSH_FX_WRITE_PROTECT:
        return ApiError(
            403, "Permission denied: the account " + target.account + " may not " + std::string(action) + " " + path);
    case SSH_FX_NO_SUCH_FILE:
    case SSH_FX_NO_SUCH_PATH:
        return ApiError(404, "No such file or folder: " + path);
    case SSH_FX_FILE_ALREADY_EXISTS:
        return ApiError(409, "A file of this name already exists: " + path);
    case SSH_FX_CONNECTION_LOST:
    case SSH_FX_NO_CONNECTION:
        return ApiError(502, "The connection to " + target.account + " was lost: " + e.what());
    default:
        return ApiError(400, e.what());
    }
}

// Runs SFTP work on the pool of libssh work; a refusal becomes its answer and an audit line.
template <class Work>
auto on_host(Request const& request, Target const& target, std::string_view action, std::string const& path, Work work)
    -> awaitable<std::invoke_result_t<Work>>
{
    std::optional<SftpError> refused;
    try {
        co_return co_await programs::on_ssh_pool(std::move(work));
    } catch (SftpError const& e) {
        refused = e;
    }
    audit::record("file_refused", audit::client_of(request.peer),
                  target.account + " " + std::string(action) + " " + path + ": " + refused->what());
    log().warn("SFTP {} {} {} refused: {}", target.account, action, path, refused->what());
    throw refusal(*refused, target, action, path);
}

// P absolute, or relative to the home folder; the server resolves "..".
std::string resolve(std::string const& home, std::string const& path)
{
    if (path.find('\0') != std::string::npos) throw ApiError(400, "A path cannot contain a NUL character");
    if (path.empty()) return home;
    if (path.front() == '/') return path;
    return home == "/" ? "/" + path : home + "/" + path;
}

std::string parent_of(std::string const& path)
{
    auto const slash = path.rfind('/');
    if (slash == std::string::npos || slash == 0) return "/";
    return path.substr(0, slash);
}

std::string joined(std::string const& folder, std::string const& name)
{
    return folder.ends_with('/') ? folder + name : folder + "/" + name;
}

std::string text_member(Json const& body, char const* name)
{
    if (!body.is_object() || !body.contains(name) || !body[name].is_string())
        throw http::BodyMismatch(std::string(name) + " must be text");
    return body[name].get<std::string>();
}

// A connection and the account's home, for the handlers below.
struct Host {
    Target target;
    std::shared_ptr<SftpFiles> files;
    std::string home;
};

awaitable<Host> host_of(RemoteHosts const& hosts, Request const& request)
{
    Host host{target_of(hosts.store, request), nullptr, ""};
    auto [files, home] = co_await connect(hosts.kept, host.target);
    host.files = std::move(files);
    host.home = std::move(home);
    co_return host;
}

awaitable<Answer> list(RemoteHosts hosts, Request& request)
{
    auto const host = co_await host_of(hosts, request);
    auto const path = resolve(host.home, query_text(request, "path").value_or(""));
    auto files = host.files;
    auto work = [files, path] {
        bool truncated = false;
        auto entries = files->list(path, listing_limit, truncated);
        Json body;
        body["folder"] = files->real_path(path);
        body["entries"] = Json::array();
        for (auto const& entry : entries) body["entries"].push_back(remote::to_json(entry));
        body["truncated"] = truncated;
        return body;
    };
    auto body = co_await on_host(request, host.target, "list", path, std::move(work));
    body["home"] = host.home;
    audit::record("file_list", audit::client_of(request.peer), host.target.account + " " + path);
    co_return Answer::json(body);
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

    awaitable<std::size_t> read(char* out, std::size_t size)
    {
        if (used_ == filled_ && !pending_) {
            if (at_end_) co_return 0;
            fill_next();
        }
        while (pending_) {
            ready_.expires_at(asio::steady_timer::time_point::max());
            co_await ready_.async_wait(asio::as_tuple(asio::use_awaitable));  // cancelled when filled
        }
        if (failure_) std::rethrow_exception(failure_);
        auto const count = std::min(size, filled_ - used_);
        std::copy_n(piece_.data() + used_, count, out);
        used_ += count;
        if (used_ == filled_ && !at_end_) fill_next();
        co_return count;
    }

private:
    static constexpr std::size_t piece_size = 256 * 1024;

    void fill_next()
    {
        piece_.resize(piece_size);
        pending_ = true;
        used_ = filled_ = 0;
        asio::post(programs::ssh_pool(), [self = shared_from_this()] {
            std::size_t got = 0;
            std::exception_ptr failure;
            try {
                got = self->produce_(self->piece_.data(), self->piece_.size());
            } catch (...) {
                failure = std::current_exception();
            }
            asio::post(self->loop_, [self, got, failure] {
                self->filled_ = got;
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
    stream->read = [ahead](char* out, std::size_t size) { return ahead->read(out, size); };
    return stream;
}

// `length` bytes of a file from where its reader starts.
std::shared_ptr<http::BodyStream> remote_file_stream(asio::any_io_executor const& loop,
                                                     std::shared_ptr<remote::SftpReader> const& reader,
                                                     std::uint64_t length)
{
    auto produce = [reader, left = length](char* out, std::size_t size) mutable {
        auto const want = static_cast<std::size_t>(std::min<std::uint64_t>(size, left));
        auto const got = reader->read(out, want);
        if (got < want) throw std::runtime_error("the file became shorter while it was sent");
        left -= got;
        return got;
    };
    auto stream = read_ahead_stream(loop, std::move(produce));
    stream->length = length;
    return stream;
}

// A remote folder as a .tar.gz: made while it is sent, so it has no length.
awaitable<Answer> download_folder(Request& request, Host const& host, std::string const& path)
{
    auto files = host.files;
    auto open = [files, path] {
        auto const real = files->real_path(path);
        auto name = real.substr(real.rfind('/') + 1);
        if (name.empty()) name = "root";
        return std::make_pair(released_on_worker(new remote::SftpArchive(files, real, name)), name);
    };
    auto [archive, name] = co_await on_host(request, host.target, "read", path, std::move(open));
    audit::record("file_download", audit::client_of(request.peer),
                  host.target.account + " " + path + " (folder, tar.gz)");
    log().info("下载远程文件夹: {} {}", host.target.account, path);
    Answer answer;
    answer.content_type = "application/gzip";
    answer.headers.emplace_back("Content-Disposition", attachment_header(name + ".tar.gz"));
    // Init-capture: clang 14 cannot capture structured bindings.
    auto produce = [archive = archive](char* out, std::size_t size) { return archive->read(out, size); };
    answer.stream = read_ahead_stream(co_await asio::this_coro::executor, std::move(produce));
    co_return answer;
}

awaitable<Answer> download(RemoteHosts hosts, Request& request)
{
    auto const given = query_text(request, "path");
    if (!given || given->empty()) throw ApiError(400, "Which file? The parameter path is missing");
    auto const host = co_await host_of(hosts, request);
    auto const path = resolve(host.home, *given);
    auto files = host.files;
    auto look = [files, path] { return files->stat(path); };
    auto const entry = co_await on_host(request, host.target, "read", path, std::move(look));
    if (!entry) throw ApiError(404, "No such file or folder: " + path);
    if (entry->type == "folder") co_return co_await download_folder(request, host, path);
    if (entry->type != "file") throw ApiError(400, "Not a file or folder: " + path);

    auto const size = entry->size;
    auto const tag = "\"" + std::to_string(size) + "-" + std::to_string(entry->modified) + "\"";
    auto const modified = http_date(static_cast<std::time_t>(entry->modified));
    auto head = download_head(request, size, tag, modified, entry->name);
    if (head.refused) co_return std::move(head.answer);
    auto answer = std::move(head.answer);
    auto const first = head.first, length = head.length;
    auto open = [files, path, first] { return released_on_worker(new remote::SftpReader(files, path, first)); };
    auto reader = co_await on_host(request, host.target, "read", path, std::move(open));
    audit::record("file_download", audit::client_of(request.peer),
                  host.target.account + " " + path + (head.partial ? " from byte " + std::to_string(first) : ""));
    log().info("下载远程文件: {} {} ({} 字节, 自 {})", host.target.account, path, length, first);
    answer.content_type = "application/octet-stream";
    answer.stream = remote_file_stream(co_await asio::this_coro::executor, reader, length);
    co_return answer;
}

awaitable<Answer> conflicts(RemoteHosts hosts, Request& request)
{
    auto const body = request.json_body();
    if (!body.is_object() || !body.contains("names") || !body["names"].is_array())
        throw http::BodyMismatch("names must be a list of file names");
    std::vector<std::string> names;
    for (auto const& name : body["names"]) {
        if (!name.is_string()) throw http::BodyMismatch("names must be a list of file names");
        names.push_back(checked_upload_name(name.get<std::string>()).string());
    }
    auto const host = co_await host_of(hosts, request);
    auto const folder = resolve(host.home, body.value("folder", std::string()));
    auto files = host.files;
    auto look = [files, folder, names] {
        std::vector<std::string> existing;
        for (auto const& name : names) {
            if (files->lstat(joined(folder, name))) existing.push_back(name);
        }
        return existing;
    };
    auto existing = co_await on_host(request, host.target, "look into", folder, std::move(look));
    co_return Answer::json({{"folder", folder}, {"existing", existing}});
}

// Gives the finished upload `temporary` its name in `folder`; gives the path it got.
std::string place_upload(SftpFiles& files, std::string const& temporary, std::string const& folder,
                         std::string const& name, Conflict conflict)
{
    auto target = joined(folder, name);
    if (conflict == Conflict::refuse) {
        files.rename(temporary, target);
        return target;
    }
    if (conflict == Conflict::keep_both) {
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
    auto const aside = joined(folder, "." + name + ".pelmora-replaced-" + common::random_hex(8));
    files.rename(target, aside);
    try {
        files.rename(temporary, target);
    } catch (...) {
        try {
            files.rename(aside, target);
        } catch (SftpError const&) {
            log().error("替换失败, 原文件保留为 {}", aside);
        }
        throw;
    }
    try {
        files.remove(aside);
    } catch (SftpError const& e) {
        log().warn("替换后未能删除原文件 {}: {}", aside, e.what());
    }
    return target;
}

// As for local uploads: the upload files a killed service left in `folder` go when the
// next upload there has created its own (`own`, whose time and owner are the server's).
// Never stops the upload.
awaitable<void> remove_leftover_uploads(Request const& request, Host const& host, std::string const& folder,
                                        std::string const& own)
{
    if (!leftover_uploads_due("sftp:" + host.target.id + ":" + folder)) co_return;
    auto sweep = [files = host.files, folder, own] {
        std::vector<std::string> removed;
        try {
            auto const mine = files->lstat(own);
            if (!mine) return removed;
            auto const oldest = mine->modified - std::chrono::seconds(stale_upload_age).count();
            std::vector<std::string> stale;
            {
                remote::SftpFolder entries(*files, folder);
                while (auto entry = entries.next()) {
                    if (entry->type == "file" && entry->owner == mine->owner && entry->modified < oldest &&
                        is_upload_temporary_name(entry->name))
                        stale.push_back(entry->name);
                }
            }
            for (auto const& name : stale) {
                files->remove_file(joined(folder, name));
                removed.push_back(name);
            }
        } catch (std::exception const& e) {
            log().warn("未能清理 {} 中断上传留下的临时文件: {}", folder, e.what());
        }
        return removed;
    };
    auto const removed = co_await programs::on_ssh_pool(std::move(sweep));
    for (auto const& name : removed) {
        audit::record("file_upload_leftover_removed", audit::client_of(request.peer),
                      host.target.account + " " + joined(folder, name));
        log().info("已删除中断上传留下的临时文件: {} {}", host.target.account, joined(folder, name));
    }
}

awaitable<Answer> upload(RemoteHosts hosts, Request& request)
{
    auto const name = checked_upload_name(query_text(request, "name").value_or(""));
    auto const conflict_text = query_text(request, "conflict");
    bool const skip = conflict_text == "skip";
    auto const conflict = skip ? Conflict::refuse : conflict_of(conflict_text);
    auto const host = co_await host_of(hosts, request);
    auto const client = audit::client_of(request.peer);
    auto const folder_base = resolve(host.home, query_text(request, "folder").value_or(""));
    auto const target = joined(folder_base, name.string());
    auto const folder = parent_of(target);
    auto const file_name = name.filename().string();
    auto files = host.files;

    if (conflict == Conflict::refuse) {
        auto look = [files, target] { return files->lstat(target).has_value(); };
        if (co_await on_host(request, host.target, "look into", folder_base, std::move(look))) {
            if (skip) co_return Answer::json({{"skipped", true}, {"path", target}});
            throw ApiError(409, "A file of this name already exists: " + target);
        }
    }
    if (name.has_parent_path()) {
        auto make = [files, folder_base, relative = name.parent_path()] {
            auto path = folder_base;
            for (auto const& part : relative) {
                path = joined(path, part.string());
                auto const entry = files->stat(path);
                if (!entry) files->make_folder(path);
                else if (entry->type != "folder") throw SftpError(SSH_FX_FILE_ALREADY_EXISTS, path + ": not a folder");
            }
        };
        co_await on_host(request, host.target, "write in", folder_base, std::move(make));
    }
    auto const temporary = joined(folder, upload_temporary_name(file_name));
    // Opened, written and closed on the pool of libssh work only (closing waits for the server).
    auto create = [files, temporary] { return released_on_worker(new remote::SftpWriter(files, temporary)); };
    auto file = co_await on_host(request, host.target, "write in", folder, std::move(create));
    co_await remove_leftover_uploads(request, host, folder, temporary);
    auto discard = [&](std::string const& why) -> awaitable<void> {
        auto remove = [files, file, temporary] {
            file->close();
            try {
                files->remove(temporary);
            } catch (SftpError const&) {  // gone already, or the connection with it
            }
        };
        co_await programs::on_ssh_pool(std::move(remove));
        audit::record("file_upload_failed", client, host.target.account + " " + target + ": " + why);
        log().warn("远程上传未完成: {} {}: {}", host.target.account, target, why);
    };

    std::uint64_t received = 0;
    std::optional<std::string> failure;
    std::optional<ApiError> answer_failure;
    std::string placed;
    try {
        // A piece goes to the server while the next one arrives from the browser. The writer
        // holds a share of the file: a temporary destroyed twice would close it early.
        PieceWriter write_piece = [file](char const* data, std::size_t size, std::uint64_t) {
            auto write = [file, data, size] { file->write(data, size); };
            return programs::on_ssh_pool(std::move(write));
        };
        received = co_await receive_in_pieces(request, std::move(write_piece));
        if (request.body_length && received != *request.body_length) throw std::runtime_error("short body");
        // The server has all the data once the file closed without an error.
        auto place = [files, file, temporary, folder, file_name, conflict] {
            file->finish();
            return place_upload(*files, temporary, folder, file_name, conflict);
        };
        placed = co_await programs::on_ssh_pool(std::move(place));
    } catch (SftpError const& e) {
        failure = e.what();
        answer_failure = refusal(e, host.target, "write", target);
    } catch (std::exception const& e) {
        failure = e.what();
        answer_failure = ApiError(400, std::string("The upload was cut: ") + e.what());
    }
    if (failure) {
        co_await discard(*failure);
        throw *answer_failure;
    }
    audit::record("file_upload", client,
                  host.target.account + " " + placed + " (" + std::to_string(received) + " bytes)");
    log().info("上传远程文件: {} {} ({} 字节)", host.target.account, placed, received);
    co_return Answer::json({{"path", placed}, {"name", placed.substr(placed.rfind('/') + 1)}, {"size", received}});
}

// A plain name for a new entry in an existing folder.
std::string checked_name(std::string const& name)
{
    if (name.empty() || name == "." || name == ".." || name.size() > 255 || name.find('/') != std::string::npos ||
        name.find('\0') != std::string::npos)
        throw ApiError(400, "Not a file name: " + name);
    return name;
}

awaitable<Answer> make_folder(RemoteHosts hosts, Request& request)
{
    auto const given = text_member(request.json_body(), "path");
    auto const host = co_await host_of(hosts, request);
    auto const path = resolve(host.home, given);
    auto files = host.files;
    auto make = [files, path] { files->make_folder(path); };
    co_await on_host(request, host.target, "make the folder", path, std::move(make));
    audit::record("file_mkdir", audit::client_of(request.peer), host.target.account + " " + path);
    log().info("新建远程文件夹: {} {}", host.target.account, path);
    co_return Answer::json({{"path", path}});
}

awaitable<Answer> rename(RemoteHosts hosts, Request& request)
{
    auto const body = request.json_body();
    auto const given = text_member(body, "path");
    auto const name = checked_name(text_member(body, "name"));
    auto const host = co_await host_of(hosts, request);
    auto const path = resolve(host.home, given);
    auto const renamed = joined(parent_of(path), name);
    auto files = host.files;
    auto move = [files, path, renamed] { files->rename(path, renamed); };
    co_await on_host(request, host.target, "rename", path, std::move(move));
    audit::record("file_rename", audit::client_of(request.peer), host.target.account + " " + path + " -> " + renamed);
    log().info("重命名远程文件: {} {} -> {}", host.target.account, path, renamed);
    co_return Answer::json({{"path", renamed}});
}

awaitable<Answer> remove(RemoteHosts hosts, Request& request)
{
    auto const given = text_member(request.json_body(), "path");
    auto const host = co_await host_of(hosts, request);
    auto const path = resolve(host.home, given);
    auto files = host.files;
    auto check = [files, path] { return files->real_path(path); };
    if (co_await on_host(request, host.target, "delete", path, std::move(check)) == "/")
        throw ApiError(400, "The root folder cannot be deleted");
    auto work = [files, path] { files->remove(path); };
    co_await on_host(request, host.target, "delete", path, std::move(work));
    audit::record("file_delete", audit::client_of(request.peer), host.target.account + " " + path);
    log().info("删除远程文件: {} {}", host.target.account, path);
    co_return Answer::json({{"path", path}});
}

// A refused login answers with its own status, and with the host key the user may trust.
http::Handler answering_login_refusals(RemoteHosts const& hosts, awaitable<Answer> (*handler)(RemoteHosts, Request&))
{
    return [hosts, handler](Request& request) -> awaitable<Answer> {
        std::optional<LoginRefused> refused;
        try {
            co_return co_await handler(hosts, request);
        } catch (LoginRefused const& e) {
            refused = e;
        }
        Json body = {{"detail", refused->what()}};
        if (!refused->host_key.is_null()) body["host_key"] = refused->host_key;
        audit::record("file_refused", audit::client_of(request.peer), refused->what());
        co_return Answer::json(body, refused->status);
    };
}

}  // namespace

void add_remote_file_routes(http::Router& router, remote::SSHConfigManager& store, http::Guard guard,
                            DownloadAccess downloads)
{
    constexpr char const* base = "/api/remote-configs/{config_id}/files/";
    auto pattern = [base](char const* route) { return std::string(base) + route; };
    RemoteHosts const hosts{store, std::make_shared<KeptConnections>()};
    router.add({Verb::get, pattern("list"), guard, answering_login_refusals(hosts, list)});
    router.add({Verb::post, pattern("download-ticket"), guard, std::move(downloads.issue_ticket)});
    router.add({Verb::get, pattern("download"), std::move(downloads.guard), answering_login_refusals(hosts, download)});
    router.add({Verb::post, pattern("conflicts"), guard, answering_login_refusals(hosts, conflicts)});
    router.add({Verb::post, pattern("mkdir"), guard, answering_login_refusals(hosts, make_folder)});
    router.add({Verb::post, pattern("rename"), guard, answering_login_refusals(hosts, rename)});
    router.add({Verb::post, pattern("delete"), guard, answering_login_refusals(hosts, remove)});
    router.add({.method = Verb::post,
                .pattern = pattern("upload"),
                .guard = std::move(guard),
                .handler = answering_login_refusals(hosts, upload),
                .body_limit = upload_limit,
                .body = http::BodyKind::raw,
                .streams_body = true});
}

}  // namespace files
