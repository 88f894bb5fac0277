/*
 * Passes SFTP connections from one request to the next. take() hands out a kept connection that
 * matches, lend() wraps a connection in a shared pointer whose deleter gives it to keep(), and
 * keep() stores it and sets a timer that runs close_expired(). The list is guarded by mutex_;
 * connections taken out of it are destroyed after the lock is released, since closing waits for
 * the server.
 */
#include "remote/kept_connections.hpp"

#include <boost/asio/steady_timer.hpp>

namespace remote {

void close_on_worker(std::unique_ptr<SftpFiles> files)
{
    if (files) boost::asio::post(programs::ssh_pool(), [closing = std::move(files)]() mutable { closing.reset(); });
}

std::unique_ptr<SftpFiles> KeptConnections::take(std::string const& id, std::string const& key)
{
    std::unique_ptr<SftpFiles> found;
    std::vector<std::unique_ptr<SftpFiles>> stale;
    {
        std::lock_guard lock(mutex_);
        for (auto kept = kept_.begin(); kept != kept_.end();) {
            bool const expired = kept->since + kept_for < Clock::now();
            bool const same = kept->id == id && kept->key == key;
            // A second match stays in the list for another request, while a connection of this id
            // with another key goes even when fresh.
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

std::shared_ptr<SftpFiles> KeptConnections::lend(std::string const& id, std::string const& key,
                                                 std::unique_ptr<SftpFiles> files)
{
    return std::shared_ptr<SftpFiles>(files.release(), [kept = shared_from_this(), id, key](SftpFiles* done) {
        std::unique_ptr<SftpFiles> owned(done);
        // What keep() returns is the entry it pushed out, or null, so the next line closes
        // whichever connection is left over.
        if (owned->reusable()) owned = kept->keep(id, key, std::move(owned));
        close_on_worker(std::move(owned));
    });
}

std::unique_ptr<SftpFiles> KeptConnections::keep(std::string const& id, std::string const& key,
                                                 std::unique_ptr<SftpFiles> files)
{
    std::unique_ptr<SftpFiles> dropped;
    {
        std::lock_guard lock(mutex_);
        // Entries are added at the back, so the front one has been idle longest.
        if (kept_.size() == kept_limit) {
            dropped = std::move(kept_.front().files);
            kept_.erase(kept_.begin());
        }
        kept_.push_back({id, key, std::move(files), Clock::now()});
    }
    // Closes it once it has been idle for long enough, unless taken before.
    auto timer = std::make_shared<boost::asio::steady_timer>(programs::ssh_pool(), kept_for + std::chrono::seconds(1));
    // The handler holds the timer, which would otherwise be cancelled when keep() returns.
    timer->async_wait([owner = weak_from_this(), timer](boost::system::error_code) {
        if (auto kept = owner.lock()) kept->close_expired();
    });
    return dropped;
}

KeptConnections::~KeptConnections()
{
    for (auto& kept : kept_) {
        try {
            close_on_worker(std::move(kept.files));
        } catch (...) {
            // The pool cannot take it: the connection closes here, with its wait.
        }
    }
}

void KeptConnections::close_expired()
{
    // Declared before the lock, so destroyed after it: the closing runs without the mutex.
    std::vector<std::unique_ptr<SftpFiles>> expired;
    std::lock_guard lock(mutex_);
    std::erase_if(kept_, [&](Kept& kept) {
        if (kept.since + kept_for >= Clock::now()) return false;
        expired.push_back(std::move(kept.files));
        return true;
    });
}

}  // namespace remote
