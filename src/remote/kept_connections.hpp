// SFTP connections kept between requests, and the letting go of SFTP objects: closing a
// remote file or connection waits for the server, so that happens on the pool of libssh
// work (programs::ssh_pool), wherever the last owner lets go (often the event loop, when
// an answer has been sent).
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/post.hpp>

#include "programs/worker_pool.hpp"
#include "remote/sftp_files.hpp"

namespace remote {

// An object whose deletion is left to the pool.
template <class Object> std::shared_ptr<Object> released_on_worker(Object* object)
{
    return std::shared_ptr<Object>(
        object, [](Object* done) { boost::asio::post(programs::ssh_pool(), [done] { delete done; }); });
}

// Closes `files` on the pool, if any. (Should the pool be stopped first, at exit, the
// connection closes where the pool drops its work.)
void close_on_worker(std::unique_ptr<SftpFiles> files);

// A request's connection is kept for a while after it, so that the next request to the
// same host (a listing after an upload, the next of several changes) need not log in again
// (50-100 ms). Only for the same saved configuration (`key`: its fields, secrets and jump
// hosts unchanged, the host key was checked at its login), only a connection that is still
// sound, one request at a time, at most `kept_limit` in all, each at most `kept_for` idle;
// the one kept of a configuration that changed closes at its next request.
//
// Its owner and every request's lent connection hold it: work on the pool of libssh work
// may still end after main() has let go of the routes.
class KeptConnections : public std::enable_shared_from_this<KeptConnections> {
public:
    static constexpr std::size_t kept_limit = 4;
    static constexpr auto kept_for = std::chrono::seconds(20);

    // A kept connection of `id` made with `key`, or none. Blocking (it closes the stale).
    std::unique_ptr<SftpFiles> take(std::string const& id, std::string const& key);

    // The request's use of `files`: when the last owner lets go, a sound connection is kept
    // at once for the next request; one that is not is closed on the pool.
    std::shared_ptr<SftpFiles> lend(std::string const& id, std::string const& key, std::unique_ptr<SftpFiles> files);

    // What is still kept when the service ends is closed on the pool, as the lent ones are:
    // the exit does not wait for the servers.
    ~KeptConnections();

private:
    using Clock = std::chrono::steady_clock;
    struct Kept {
        std::string id;
        std::string key;
        std::unique_ptr<SftpFiles> files;
        Clock::time_point since;
    };

    // Gives back the connection that no longer fits, for the caller to close.
    std::unique_ptr<SftpFiles> keep(std::string const& id, std::string const& key, std::unique_ptr<SftpFiles> files);
    void close_expired();

    std::mutex mutex_;
    std::vector<Kept> kept_;
};

}  // namespace remote
