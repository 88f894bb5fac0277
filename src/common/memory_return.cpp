#include "common/memory_return.hpp"

#include <malloc.h>

#include <memory>

#include <boost/asio/steady_timer.hpp>

namespace common {

namespace {
bool return_pending = false;
}  // namespace

void return_memory_now() { ::malloc_trim(0); }

void return_memory_soon(boost::asio::any_io_executor const& executor, std::chrono::milliseconds after)
{
    if (return_pending) return;
    return_pending = true;
    auto timer = std::make_shared<boost::asio::steady_timer>(executor, after);
    // A cancelled wait (the loop stopping) returns nothing; the process ends anyway.
    timer->async_wait([timer](boost::system::error_code const& ec) {
        return_pending = false;
        if (!ec) return_memory_now();
    });
}

}  // namespace common
