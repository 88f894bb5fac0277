// The worker pool: blocking work (tmux clients, tar, libcurl, bcrypt, libssh) runs here
// while the event loop goes on. `on_worker` posts a function to the pool and resumes the
// awaiting coroutine on its own executor (the loop) with the result or the exception.
// The work itself is never interrupted: a cancelled caller resumes when it is done.
#pragma once

#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <type_traits>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace programs {

boost::asio::thread_pool& worker_pool();

// The pool of local file work (listings, opens, reads and writes of the account's files):
// a file on a hung mount holds its thread for good, so that is kept away from the rest.
// Never destroyed, so that the exit does not wait for such a thread.
boost::asio::thread_pool& file_pool();

// The pool of libssh work (SFTP, connection tests, host keys): a server that accepts and
// then never answers holds a thread until libssh's time-outs, so that waiting is kept away
// from the tmux clients and local files of the shared pool.
boost::asio::thread_pool& ssh_pool();

namespace detail {
struct Nothing { };
}  // namespace detail

// Like on_worker, on another pool (e.g. one of its own for work that must not crowd out
// the shared pool).
template <class Function>
auto on_pool(boost::asio::thread_pool& pool, Function function)
    -> boost::asio::awaitable<std::invoke_result_t<Function>>
{
    using Result = std::invoke_result_t<Function>;
    using Value = std::conditional_t<std::is_void_v<Result>, detail::Nothing, Result>;
    // Named, not a lambda temporary inside the co_await expression: GCC 12 destroys such a
    // temporary twice, which corrupts what it captured.
    auto initiation = [&pool](auto handler, Function work) {
        boost::asio::post(pool, [handler = std::move(handler), work = std::move(work)]() mutable {
            std::exception_ptr failure;
            Value value{};
            try {
                // Moved out so that what it captured is let go before the caller resumes
                // (a connection handed back for the next request, say).
                auto job = std::move(work);
                if constexpr (std::is_void_v<Result>) job();
                else value = job();
            } catch (...) {
                failure = std::current_exception();
            }
            auto executor = boost::asio::get_associated_executor(handler);
            boost::asio::dispatch(executor,
                                  [handler = std::move(handler), failure, value = std::move(value)]() mutable {
                                      std::move(handler)(failure, std::move(value));
                                  });
        });
    };
    auto value =
        co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void(std::exception_ptr, Value)>(
            std::move(initiation), boost::asio::use_awaitable, std::move(function));
    if constexpr (!std::is_void_v<Result>) co_return value;
}

// The work did not end within its time limit; it goes on on its thread, and what it gives
// in the end is dropped there.
struct WorkTimedOut : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Like on_pool, but the caller resumes after `limit` at the latest, with WorkTimedOut. The
// work may outlive the caller then: it must own all it uses (captures by value, results
// that clean up after themselves, as a descriptor that closes).
template <class Function>
auto on_pool_within(boost::asio::thread_pool& pool, std::chrono::steady_clock::duration limit, Function function)
    -> boost::asio::awaitable<std::invoke_result_t<Function>>
{
    using Result = std::invoke_result_t<Function>;
    using Value = std::conditional_t<std::is_void_v<Result>, detail::Nothing, Result>;
    // The timer is the caller's wake-up: the work cancels it when done.
    struct Race {
        explicit Race(boost::asio::any_io_executor const& loop) : timer(loop) { }
        boost::asio::steady_timer timer;
        std::mutex mutex;
        bool finished = false;
        std::optional<Value> value;
        std::exception_ptr failure;
    };
    auto race = std::make_shared<Race>(co_await boost::asio::this_coro::executor);
    race->timer.expires_after(limit);
    boost::asio::post(pool, [race, work = std::move(function)]() mutable {
        std::optional<Value> value;
        std::exception_ptr failure;
        try {
            if constexpr (std::is_void_v<Result>) {
                work();
                value.emplace();
            } else {
                value.emplace(work());
            }
        } catch (...) {
            failure = std::current_exception();
        }
        {
            std::lock_guard lock(race->mutex);
            race->finished = true;
            race->value = std::move(value);
            race->failure = failure;
        }
        // The timer belongs to the loop: cancelled there, and let go there last.
        boost::asio::post(race->timer.get_executor(), [race] { race->timer.cancel(); });
    });
    auto [ec] = co_await race->timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    std::lock_guard lock(race->mutex);
    if (!race->finished) {
        if (ec) throw std::system_error(ec, "the work's caller was cancelled");
        throw WorkTimedOut("no answer within the time limit");
    }
    if (race->failure) std::rethrow_exception(race->failure);
    if constexpr (!std::is_void_v<Result>) co_return std::move(*race->value);
}

template <class Function> auto on_worker(Function function) -> boost::asio::awaitable<std::invoke_result_t<Function>>
{
    co_return co_await on_pool(worker_pool(), std::move(function));
}

template <class Function> auto on_ssh_pool(Function function) -> boost::asio::awaitable<std::invoke_result_t<Function>>
{
    co_return co_await on_pool(ssh_pool(), std::move(function));
}

}  // namespace programs
