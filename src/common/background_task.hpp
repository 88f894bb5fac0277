// A long-lived coroutine on the event loop whose owner can cancel it and wait for its end
// (read tasks of terminals, the hourly clean-up, remote monitors). Loop thread only.
#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/steady_timer.hpp>

#include "common/event.hpp"

namespace common {

// Helpers for the coroutines that such tasks run.
bool is_cancellation(std::exception const& e);  // the error of a cancelled wait
boost::asio::awaitable<bool> cancelled();       // the running coroutine was asked to stop
boost::asio::awaitable<void> pause(std::chrono::milliseconds duration);

class BackgroundTask {
public:
    // Starts `body`; `name` appears in the log line of a failure that escapes it.
    void start(boost::asio::any_io_executor const& executor, std::function<boost::asio::awaitable<void>()> body,
               std::string name);

    bool running() const { return state_ && state_->running; }

    // Asks the task to stop at its next wait and returns once it has ended.
    boost::asio::awaitable<void> cancel_and_wait();

    // Waits for the end without asking it to stop.
    boost::asio::awaitable<void> wait();

private:
    struct State {
        boost::asio::cancellation_signal signal;
        bool running = false;
        Event ended;
    };
    std::shared_ptr<State> state_;
};

}  // namespace common
