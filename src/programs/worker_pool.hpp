// The worker pool: blocking work (tmux clients, tar, libcurl, bcrypt, libssh) runs here
// while the event loop goes on. `on_worker` posts a function to the pool and resumes the
// awaiting coroutine on its own executor (the loop) with the result or the exception.
#pragma once

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace programs {

boost::asio::thread_pool& worker_pool();

template <class Function>
auto on_worker(Function function) -> boost::asio::awaitable<std::invoke_result_t<Function>>
{
    using Result = std::invoke_result_t<Function>;
    // A named task, not a lambda temporary inside the co_await expression: GCC 12 destroys
    // such a temporary twice, which corrupts what the function captured.
    auto task = [function = std::move(function)]() mutable -> boost::asio::awaitable<Result> {
        if constexpr (std::is_void_v<Result>) {
            function();
            co_return;
        } else {
            co_return function();
        }
    };
    co_return co_await boost::asio::co_spawn(worker_pool(), std::move(task), boost::asio::use_awaitable);
}

}  // namespace programs
