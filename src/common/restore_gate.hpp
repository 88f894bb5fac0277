// Configuration writes and the backup take turns. A restore holds the gate from unpacking
// to its last replaced item (its copies are made on the worker pool, then swapped in by
// rename in one step of the loop); an export holds it while it copies the items. A write
// of the configuration they copy (theme, backgrounds, custom commands) waits for the gate
// first, so a save made meanwhile lands on the restored configuration instead of being
// overwritten by it, and an export is one consistent state. Restores and exports wait for
// each other the same way. Loop thread only, so no lock.
#pragma once

#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

namespace common {

class RestoreGate {
public:
    // Open again when dropped.
    class Hold {
    public:
        explicit Hold(RestoreGate& gate) : gate_(&gate) { }
        Hold(Hold&& other) noexcept : gate_(std::exchange(other.gate_, nullptr)) { }
        Hold& operator=(Hold&&) = delete;
        ~Hold()
        {
            if (gate_) gate_->open();
        }

    private:
        RestoreGate* gate_;
    };

    bool is_closed() const { return closed_; }
    // Resumes once no restore holds the gate.
    boost::asio::awaitable<void> wait_until_open();
    // Waits until the gate is open, then holds it.
    boost::asio::awaitable<Hold> close();

private:
    void open();

    bool closed_ = false;
    std::vector<boost::asio::steady_timer*> waiting_;
};

RestoreGate& restore_gate();

// A route handler that waits for a running restore before it writes.
template <class Handler> auto after_restore(Handler handler)
{
    return [handler = std::move(handler)](auto& request) -> decltype(handler(request)) {
        co_await restore_gate().wait_until_open();
        co_return co_await handler(request);
    };
}

}  // namespace common
