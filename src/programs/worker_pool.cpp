#include "programs/worker_pool.hpp"

namespace programs {

boost::asio::thread_pool& worker_pool()
{
    // Four threads: tmux clients and tar are short, libcurl and libssh wait on the network.
    static boost::asio::thread_pool pool(4);
    return pool;
}

boost::asio::thread_pool& file_pool()
{
    static auto* pool = new boost::asio::thread_pool(4);
    return *pool;
}

boost::asio::thread_pool& ssh_pool()
{
    // Four connections at a time; further ones wait for a thread, not the shared pool.
    static boost::asio::thread_pool pool(4);
    return pool;
}

}  // namespace programs
