/*
 * Parks coroutines on timers that do not expire by themselves; open() cancels those timers to wake
 * them.
 */
#include "common/restore_gate.hpp"

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace common {

namespace asio = boost::asio;

asio::awaitable<void> RestoreGate::wait_until_open()
{
    // Checked again after each wake-up, because another woken coroutine may have closed the gate
    // first.
    while (closed_) {
        asio::steady_timer wake(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
        // Leaves the list also when the waiting coroutine is destroyed instead of resumed.
        struct Listed {
            std::vector<asio::steady_timer*>& waiting;
            asio::steady_timer* timer;
            ~Listed() { std::erase(waiting, timer); }
        } listed{waiting_, &wake};
        waiting_.push_back(&wake);
        // as_tuple delivers the cancellation as a value; otherwise the wake-up would throw.
        co_await wake.async_wait(asio::as_tuple(asio::use_awaitable));
    }
}

asio::awaitable<RestoreGate::Hold> RestoreGate::close()
{
    co_await wait_until_open();
    // Nothing suspends between the last check and this line, so two callers cannot both hold the
    // gate.
    closed_ = true;
    co_return Hold(*this);
}

void RestoreGate::open()
{
    closed_ = false;
    for (auto* timer : waiting_) timer->cancel();
}

RestoreGate& restore_gate()
{
    static RestoreGate gate;
    return gate;
}

}  // namespace common
