// Memory that the allocator keeps after a load (many terminals opened at once, the buffers of
// an output flood) goes back to the system a little after the load ends, instead of staying
// resident for the rest of the service's life. Nothing runs while the service is quiet: a
// return is asked for when sockets and terminals end. Loop thread only.
#pragma once

#include <chrono>

#include <boost/asio/any_io_executor.hpp>

namespace common {

// Gives free memory back `after` from now; asks meanwhile are covered by that one return.
void return_memory_soon(boost::asio::any_io_executor const& executor,
                        std::chrono::milliseconds after = std::chrono::seconds(2));

// Gives the allocator's free memory back to the system now (every arena).
void return_memory_now();

}  // namespace common
