/*
 * Opens a TCP socket that accepts IPv6 and IPv4 clients and hands it to an Asio acceptor. The
 * socket is built with plain system calls, whose errors become SystemError; the IPv4 fallback is
 * built by Asio, which throws its own exception type. The outer handlers turn both kinds into one
 * critical log line and a null result. Until the acceptor takes over, the descriptor belongs to
 * `listening`.
 */
#include "app/listener.hpp"

#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

#include "common/file_descriptor.hpp"
#include "common/logging.hpp"

namespace app {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

spdlog::logger& log() { return common::logger("pelmora"); }

// An operating-system error, written as "[Errno N] text".
struct SystemError : std::runtime_error {
    explicit SystemError(int error)
        : std::runtime_error("[Errno " + std::to_string(error) + "] " + std::strerror(error))
    {
    }
};

constexpr int backlog = 128;

// Must run before the port is narrowed to 16 bits, where 70000 would silently become 4464. Port 0
// passes and lets the system choose a free port.
void check_port(long long port)
{
    if (port < 0 || port > 65535) throw std::overflow_error("bind(): port must be 0-65535.");
}

std::unique_ptr<tcp::acceptor> ipv4_listener(asio::io_context& loop, long long port)
{
    auto acceptor = std::make_unique<tcp::acceptor>(loop);
    tcp::endpoint endpoint(asio::ip::address_v4::any(), static_cast<unsigned short>(port));
    acceptor->open(endpoint.protocol());
    acceptor->set_option(tcp::acceptor::reuse_address(true));
    acceptor->bind(endpoint);
    acceptor->listen(backlog);
    return acceptor;
}

}  // namespace

std::unique_ptr<tcp::acceptor> open_listener(asio::io_context& loop, long long port)
{
    common::FileDescriptor listening;
    try {
        listening.reset(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (!listening) throw SystemError(errno);
        int one = 1;
        if (::setsockopt(listening.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) throw SystemError(errno);

        // Zero switches the IPv6-only mode off, so that IPv4 clients reach the same socket.
        int zero = 0;
        if (::setsockopt(listening.get(), IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero) != 0) {
            log().warn("⚠️ 无法设置 IPV6_V6ONLY: {}", SystemError(errno).what());
            listening.reset();
            log().warn("⚠️ IPv6 不可用，使用 IPv4 only 模式");
            log().info("监听地址: 0.0.0.0:{} (仅 IPv4)", port);
            check_port(port);
            return ipv4_listener(loop, port);
        }
        log().info("✅ IPv6 双栈模式已启用（IPv4+IPv6）");

        // The inner handler takes only SystemError. A port out of range throws
        // std::overflow_error, which goes past it to the outer handlers, since IPv4 could not use
        // that port either.
        try {
            check_port(port);
            sockaddr_in6 address{};
            address.sin6_family = AF_INET6;
            address.sin6_addr = in6addr_any;
            address.sin6_port = htons(static_cast<std::uint16_t>(port));
            if (::bind(listening.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
                throw SystemError(errno);
            if (::listen(listening.get(), backlog) != 0) throw SystemError(errno);
            log().info("监听地址: [::]:{} (IPv4+IPv6 双栈)", port);
            auto acceptor = std::make_unique<tcp::acceptor>(loop, tcp::v6(), listening.get());
            // Given up only once the acceptor exists: if its constructor throws, `listening` still
            // owns the descriptor, and afterwards two owners would both close it.
            listening.release();
            acceptor->non_blocking(true);
            return acceptor;
        } catch (SystemError const& e) {
            log().error("❌ IPv6 双栈启动失败: {}", e.what());
            log().warn("⚠️ 回退到 IPv4 only 模式");
            // Dropped before the IPv4 attempt, because a dual-stack socket already bound to the
            // port would make the second bind fail.
            listening.reset();
            log().info("监听地址: 0.0.0.0:{} (IPv4 回退)", port);
            return ipv4_listener(loop, port);
        }
    } catch (boost::system::system_error const& e) {
        log().critical("❌ 启动失败: OSError: [Errno {}] {}", e.code().value(), e.code().message());
    } catch (SystemError const& e) {
        log().critical("❌ 启动失败: OSError: {}", e.what());
    } catch (std::overflow_error const& e) {
        log().critical("❌ 启动失败: OverflowError: {}", e.what());
    } catch (std::exception const& e) {
        log().critical("❌ 启动失败: RuntimeError: {}", e.what());
    }
    return nullptr;
}

}  // namespace app
