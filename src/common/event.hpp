// Event: what a coroutine on the loop thread waits for until another one says it has
// happened (a condition variable of the event loop). notify() wakes every waiter; a
// waiter that must not miss a notification between its last look and its wait compares
// generation() before and after. Loop thread only.
#pragma once

#include <chrono>
#include <cstdint>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

namespace common {

class Event {
public:
    using Clock = std::chrono::steady_clock;

    Event() = default;
    Event(Event const&) = delete;
    Event& operator=(Event const&) = delete;

    // Returns after the next notify(), or at `deadline`, or when the waiting coroutine is
    // cancelled (whichever comes first); never throws for any of them.
    boost::asio::awaitable<void> wait_until(Clock::time_point deadline = Clock::time_point::max());
    void notify();
    std::uint64_t generation() const { return generation_; }

private:
    std::vector<boost::asio::steady_timer*> waiters_;
    std::uint64_t generation_ = 0;
};

}  // namespace common
