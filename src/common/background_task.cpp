/*
 * Spawns a coroutine that its starter need not await, and lets others wait for its end or cancel
 * it. Each run has its own shared state, held by the completion handler and by waiters; cancelling
 * emits on its signal, and the handler then clears the running flag and wakes the waiters.
 */
#include "common/background_task.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/logging.hpp"

namespace common {

namespace asio = boost::asio;

void BackgroundTask::start(asio::any_io_executor const& executor, std::function<asio::awaitable<void>()> body,
                           std::string name)
{
    // A fresh state per run, so the late end of an earlier run cannot mark this one as ended.
    state_ = std::make_shared<State>();
    state_->running = true;
    auto state = state_;
    auto ended = [state, name = std::move(name)](std::exception_ptr const& failure) {
        // Cleared before the notify, because a woken waiter checks this flag again and would
        // otherwise go on waiting.
        state->running = false;
        state->ended.notify();
        if (!failure) return;
        try {
            std::rethrow_exception(failure);
        } catch (boost::system::system_error const& e) {
            // An aborted operation is how a cancelled body normally ends, so it is not logged.
            if (e.code() != asio::error::operation_aborted)
                logger("pelmora").error("{} ended by a failure: {}", name, e.what());
        } catch (std::exception const& e) {
            logger("pelmora").error("{} ended by a failure: {}", name, e.what());
        }
    };
    asio::co_spawn(
        executor, [body = std::move(body)]() -> asio::awaitable<void> { co_await body(); },
        asio::bind_cancellation_slot(state->signal.slot(), std::move(ended)));
}

asio::awaitable<void> BackgroundTask::wait()
{
    // The copy ties the waiter to this run even if a new start replaces the member meanwhile.
    auto state = state_;
    while (state && state->running) co_await state->ended.wait_until();
}

asio::awaitable<void> BackgroundTask::cancel_and_wait()
{
    if (!running()) co_return;
    state_->signal.emit(asio::cancellation_type::all);
    co_await wait();
}

bool is_cancellation(std::exception const& e)
{
    auto const* system = dynamic_cast<boost::system::system_error const*>(&e);
    return system && system->code() == asio::error::operation_aborted;
}

asio::awaitable<bool> cancelled()
{
    auto state = co_await asio::this_coro::cancellation_state;
    co_return state.cancelled() != asio::cancellation_type::none;
}

asio::awaitable<void> pause(std::chrono::milliseconds duration)
{
    asio::steady_timer timer(co_await asio::this_coro::executor, duration);
    co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace common
