/*
 * Makes each waiting coroutine sleep on a timer in its own frame, which notify() cancels early;
 * waiters_ only borrows pointers to these timers.
 */
#include "common/event.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace common {

namespace asio = boost::asio;

asio::awaitable<void> Event::wait_until(Clock::time_point deadline)
{
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
    waiters_.push_back(&timer);
    // Declared after the timer and so destroyed before it, this removes the pointer however the
    // coroutine ends.
    struct Leave {
        std::vector<asio::steady_timer*>& waiters;
        asio::steady_timer* timer;
        ~Leave() { std::erase(waiters, timer); }
    } leave{waiters_, &timer};
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

void Event::notify()
{
    ++generation_;
    for (auto* waiter : waiters_) waiter->cancel();
}

}  // namespace common
