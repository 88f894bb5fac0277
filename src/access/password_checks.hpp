// Where passwords are checked: bcrypt on a pool of its own, and the current password asked
// again (step-up) before a change of the sign-in methods, through the password throttle.
#pragma once

#include <optional>
#include <string>
#include <type_traits>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "http/answers.hpp"
#include "http/request.hpp"
#include "programs/worker_pool.hpp"

namespace access_control {

// bcrypt takes a fraction of a second of CPU by design. It runs on a pool of its own with
// a bounded queue, so a flood of logins cannot hold up the tmux, tar and SSH work of the
// shared worker pool, nor pile up without end.
inline constexpr unsigned bcrypt_threads = 2;
inline constexpr unsigned bcrypt_queue_limit = 16;

boost::asio::thread_pool& bcrypt_pool();
unsigned& bcrypt_jobs();  // loop thread only

// Runs `work` on the bcrypt pool; nullopt when its queue is full.
template <class Function>
boost::asio::awaitable<std::optional<std::invoke_result_t<Function>>> on_bcrypt_pool(Function work)
{
    if (bcrypt_jobs() >= bcrypt_queue_limit) co_return std::nullopt;
    ++bcrypt_jobs();
    struct Done {
        ~Done() { --bcrypt_jobs(); }
    } done;
    co_return co_await programs::on_pool(bcrypt_pool(), std::move(work));
}

// 429 "服务器繁忙，请稍后再试": the bcrypt queue is full.
http::Answer busy();

// The step-up check: nullopt when `password` is the administrator's, otherwise the answer
// to give (`success` false "请输入当前密码" or "密码错误", 429 to wait). Loop thread.
boost::asio::awaitable<std::optional<http::Answer>> refuse_wrong_password(http::Request const& request,
                                                                          std::string password);

}  // namespace access_control
