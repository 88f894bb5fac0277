/*
 * Runs the Python image server script as a child process and learns its port from the first line
 * the child prints. The constructor spawns the child, reads that line and drops both pipes; from
 * then on url() needs just the port and the destructor just the pid, to kill and reap the child.
 */
#include "support/image_server.hpp"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "programs/program_runner.hpp"

namespace test_support {

namespace {

std::filesystem::path script_path()
{
    // CTest names the source folder; a test binary run by hand finds it from this file.
    if (char const* source = std::getenv("PELMORA_SOURCE_DIR"))
        return std::filesystem::path(source) / "tests/support/image_server.py";
    return std::filesystem::absolute(std::filesystem::path(__FILE__)).parent_path() / "image_server.py";
}

// The first line the child writes, within ten seconds.
std::string read_line(int fd)
{
    std::string line;
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd wait_for{fd, POLLIN, 0};
        // Waits in slices of 100 ms, so the deadline is checked again while the child stays
        // silent.
        if (::poll(&wait_for, 1, 100) <= 0) continue;
        char c;
        // Reads byte by byte up to the newline; end of file, as when the child exits early, leads
        // to the throw below.
        if (::read(fd, &c, 1) != 1) break;
        if (c == '\n') return line;
        line += c;
    }
    throw std::runtime_error("the image server did not report its port");
}

}  // namespace

ImageServer::ImageServer()
{
    std::string error;
    auto child = programs::spawn_with_pipes({"python3", script_path().string()}, error);
    if (!child) throw std::runtime_error("cannot start the image server: " + error);
    pid_ = child->pid;
    ::close(child->stdin_fd);
    // The destructor does not run when the constructor throws, so the child is killed and reaped
    // here.
    try {
        port_ = std::stoi(read_line(child->stdout_fd));
    } catch (...) {
        ::close(child->stdout_fd);
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        throw;
    }
    ::close(child->stdout_fd);
}

ImageServer::~ImageServer()
{
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
}

std::string ImageServer::url(std::string_view path) const
{
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

int unused_port()
{
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // Port 0 lets the kernel pick a free port, which getsockname reads back.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

}  // namespace test_support
