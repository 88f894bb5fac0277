/*
 * Runs the service binary as a child process and talks to it over real loopback sockets. Service
 * lays out a temporary root, composes the child's environment, spawns it and polls until it
 * answers; stopping reaps the process, and the destructor then ends its tmux server before
 * deleting the root. SocketClient reads WebSocket frames on a thread of its own into a queue
 * guarded by a mutex, from which the test thread's receive and wait helpers take them. Waiting on
 * outside state, such as the log or the child's exit, goes through `eventually`, which polls until
 * a deadline.
 */
#include "support/service.hpp"

#include <arpa/inet.h>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <future>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sstream>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "support/ssh_server.hpp"

// POSIX leaves this declaration to the program. Service copies the test process's own variables
// from it.
extern char** environ;

namespace test_support {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;

namespace {

// A file that does not exist yields an empty string, so the log can be polled before the service
// has created it.
std::string read_text(std::filesystem::path const& file)
{
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void write_text(std::filesystem::path const& file, std::string const& text)
{
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
}

std::filesystem::path make_temporary_folder(std::string const& prefix)
{
    // mkdtemp replaces the six X characters in place, which is why it gets the string's own
    // writable buffer; afterwards `pattern` holds the name of the folder that now exists.
    std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "XXXXXX")).string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    return pattern;
}

bool port_answers(int port)
{
    asio::io_context context;
    tcp::socket socket(context);
    boost::system::error_code ec;
    socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)), ec);
    return !ec;
}

}  // namespace

// Binding to `source` before connecting fixes the address the server sees as its peer. The local
// port stays 0, so the kernel picks a free one. The caller owns the returned descriptor and must
// close it.
int connect_from(std::string const& source, int port)
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, source.c_str(), &local.sin_addr);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

std::string raw_exchange(int port, std::string const& request, std::string const& until,
                         std::chrono::milliseconds timeout, std::string const& source)
{
    int fd = connect_from(source, port);
    if (fd < 0) throw std::runtime_error("connect failed");
    std::size_t sent = 0;
    while (sent < request.size()) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error return; without it
        // SIGPIPE would end the test process. A failed send only stops the sending: the loop below
        // still collects an answer the server gave before it hung up.
        auto n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
    }
    std::string answer;
    auto const deadline = std::chrono::steady_clock::now() + timeout;
    // The whole answer is searched after each read, so a marker split over two reads is still
    // found. Bytes that arrive in the same read after the marker are kept too. An empty `until`
    // reads on until the peer closes or the time runs out.
    while (until.empty() || answer.find(until) == std::string::npos) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd ready{fd, POLLIN, 0};
        if (::poll(&ready, 1, static_cast<int>(left.count())) <= 0) break;
        char buffer[4096];
        auto n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        answer.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return answer;
}

bool eventually(std::function<bool()> const& condition, std::chrono::milliseconds timeout)
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(20ms);
    }
    // One last check after the deadline, so a condition that came true during the final sleep
    // still counts and a zero timeout still tests once.
    return condition();
}

TemporaryFolder::TemporaryFolder() : path(make_temporary_folder("pelmora_test_")) { }
TemporaryFolder::~TemporaryFolder()
{
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
}

SmallDisk::SmallDisk(std::string const& size)
{
    auto const command =
        "mount -t tmpfs -o size=" + size + ",mode=0755 tmpfs '" + folder.path.string() + "' 2>/dev/null";
    // Mounting fails without the needed rights; that shows in `mounted` instead of an exception,
    // and the command's error text is dropped.
    mounted = std::system(command.c_str()) == 0;
}

SmallDisk::~SmallDisk()
{
    // This body runs before the member `folder` is destroyed, so the mount is gone when the folder
    // is removed. The lazy unmount detaches it even while a process still has a file open there.
    if (mounted) [[maybe_unused]]
        auto status = std::system(("umount -l '" + folder.path.string() + "'").c_str());
}

void SmallDisk::fill() const
{
    std::ofstream filler(folder.path / "filler", std::ios::binary);
    std::string const block(4096, 'x');
    // Flushing after each block hands it to the file system at once, so a full disk shows up as a
    // failed stream and ends the loop.
    while (filler.write(block.data(), static_cast<std::streamsize>(block.size())) && filler.flush()) { }
    std::ofstream(folder.path / "filler-small", std::ios::binary) << 'x';
}

void SmallDisk::make_room() const
{
    // Removing a name that does not exist is no error, so this may also be called without a fill()
    // before it.
    std::filesystem::remove(folder.path / "filler");
    std::filesystem::remove(folder.path / "filler-small");
}

// ---------------------------------------------------------------- WebSocket client

struct SocketClient::State {
    // The context comes first because the stream is built on it. `mutex` guards `frames` and
    // `closed`; the stream itself has no lock and is used from the context's thread once that
    // runs, which is why sending and closing are posted to it.
    asio::io_context context;
    websocket::stream<tcp::socket> stream{context};
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<SocketFrame> frames;
    bool closed = false;
};

SocketClient::SocketClient(std::string host, int port, std::string target) : state_(std::make_shared<State>())
{
    // Resolving, connecting and the handshake run blocking on the caller's thread, so a refusal
    // leaves the constructor as an exception before a thread exists.
    tcp::resolver resolver(state_->context);
    auto endpoints = resolver.resolve(host, std::to_string(port));
    asio::connect(state_->stream.next_layer(), endpoints);
    state_->stream.read_message_max(64 * 1024 * 1024);
    state_->stream.handshake(host + ":" + std::to_string(port), target);

    auto state = state_;
    // The read loop is a function that holds a shared pointer to itself, so each completed read
    // can start the next. State and buffer are shared in the same way and stay valid while a read
    // is pending.
    auto read_more = std::make_shared<std::function<void()>>();
    auto buffer = std::make_shared<beast::flat_buffer>();
    *read_more = [state, buffer, read_more] {
        state->stream.async_read(*buffer, [state, buffer, read_more](boost::system::error_code ec, std::size_t) {
            std::lock_guard lock(state->mutex);
            if (ec) {
                state->closed = true;
                state->changed.notify_all();
                *read_more = nullptr;  // ends the cycle of shared pointers
                return;
            }
            state->frames.push_back({state->stream.got_text(), beast::buffers_to_string(buffer->data())});
            // async_read appends to the buffer; without emptying it the next frame would begin
            // with the bytes of this one.
            buffer->consume(buffer->size());
            state->changed.notify_all();
            // Posting lets this handler return and release the mutex before the next read starts.
            asio::post(state->context, [read_more] {
                if (*read_more) (*read_more)();
            });
        });
    };
    (*read_more)();
    // The thread starts after the first read is queued, because run() returns as soon as the
    // context has no work.
    thread_ = std::thread([state] { state->context.run(); });
}

SocketClient::~SocketClient()
{
    close();
    if (thread_.joinable()) thread_.join();
}

void SocketClient::send_text(std::string text)
{
    auto state = state_;
    std::promise<void> done;
    // The write runs on the context's thread, so it cannot overlap with the read handler's use of
    // the stream. `done` may be captured by reference since this function waits for it before
    // returning. A write error is not passed on to the caller.
    asio::post(state->context, [state, text = std::move(text), &done] {
        boost::system::error_code ec;
        state->stream.text(true);
        state->stream.write(asio::buffer(text), ec);
        done.set_value();
    });
    done.get_future().wait();
}

void SocketClient::send_binary(std::string bytes)
{
    auto state = state_;
    std::promise<void> done;
    asio::post(state->context, [state, bytes = std::move(bytes), &done] {
        boost::system::error_code ec;
        state->stream.binary(true);
        state->stream.write(asio::buffer(bytes), ec);
        done.set_value();
    });
    done.get_future().wait();
}

void SocketClient::close()
{
    auto state = state_;
    // The thread is joined at the end of the first close, so a second call, such as the
    // destructor's, finds nothing to do.
    if (!thread_.joinable()) return;
    asio::post(state->context, [state] {
        // Limits the closing handshake: if the peer does not finish it within 3 seconds, the raw
        // socket is closed, which makes the pending read fail and sets `closed`.
        auto give_up = std::make_shared<asio::steady_timer>(state->context, 3s);
        // Weak: a timer still queued when the client goes must not keep the state alive.
        give_up->async_wait([weak = std::weak_ptr<State>(state), give_up](boost::system::error_code) {
            boost::system::error_code ignored;
            if (auto state = weak.lock()) state->stream.next_layer().close(ignored);
        });
        // `closed` is read without the mutex here because the read handler that writes it runs on
        // this same thread.
        if (state->closed || !state->stream.is_open()) {
            boost::system::error_code ignored;
            state->stream.next_layer().close(ignored);
            give_up->cancel();
            return;
        }
        state->stream.async_close(websocket::close_code::normal, [state, give_up](boost::system::error_code) {});
    });
    {
        std::unique_lock lock(state->mutex);
        // Waits longer than the 3-second timer above, so the forced close has time to take effect
        // before the context is stopped.
        state->changed.wait_for(lock, 5s, [&] { return state->closed; });
    }
    state->context.stop();
    thread_.join();
    // A read or close still queued holds the state: it ends here, on the closed socket, so
    // that nothing keeps the state alive after the client.
    boost::system::error_code ignored;
    state->stream.next_layer().close(ignored);
    // A stopped context runs nothing until it is restarted; poll() then runs the handlers that are
    // ready and returns without blocking.
    state->context.restart();
    state->context.poll();
}

bool SocketClient::closed() const
{
    std::lock_guard lock(state_->mutex);
    // Reports closed only once the queue is drained, so a test still gets the frames that arrived
    // before the connection ended.
    return state_->closed && state_->frames.empty();
}

std::optional<SocketFrame> SocketClient::receive(std::chrono::milliseconds timeout)
{
    std::unique_lock lock(state_->mutex);
    state_->changed.wait_for(lock, timeout, [&] { return !state_->frames.empty() || state_->closed; });
    if (state_->frames.empty()) return std::nullopt;
    auto frame = std::move(state_->frames.front());
    state_->frames.pop_front();
    return frame;
}

std::string SocketClient::wait_for_text(std::function<bool(std::string const&)> accept,
                                        std::chrono::milliseconds timeout)
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        auto frame = receive(left);
        // No frame means either a time-out or a closed socket with an empty queue. Only the second
        // ends the wait here; the first goes back to the deadline check.
        if (!frame) {
            if (closed()) break;
            continue;
        }
        // Binary frames met on the way are added to `output`, so a later wait_for_output still
        // finds them.
        if (!frame->text) {
            output += frame->data;
            continue;
        }
        texts.push_back(frame->data);
        if (accept(frame->data)) return frame->data;
    }
    throw std::runtime_error("no matching text frame; texts seen: " + std::to_string(texts.size()) +
                             (texts.empty() ? "" : ", last: " + texts.back()));
}

std::string SocketClient::wait_for_output(std::string const& marker, std::chrono::milliseconds timeout)
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    // The search covers everything gathered so far, also by earlier calls, so a marker already in
    // `output` returns at once without reading a frame. To wait for a new occurrence, clear
    // `output` first.
    while (output.find(marker) == std::string::npos) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) throw std::runtime_error("output without '" + marker + "': " + output);
        auto frame = receive(left);
        if (!frame) {
            if (closed()) throw std::runtime_error("socket closed; output: " + output);
            continue;
        }
        if (frame->text) texts.push_back(frame->data);
        else output += frame->data;
    }
    return output;
}

unsigned upgrade_status(int port, std::string const& target)
{
    asio::io_context context;
    websocket::stream<tcp::socket> stream(context);
    stream.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
    websocket::response_type response;
    boost::system::error_code ec;
    // The overload with a response keeps the server's HTTP answer when it declines the upgrade, so
    // its status can be returned; `ec` keeps the refusal from being thrown.
    stream.handshake(response, "127.0.0.1", target, ec);
    if (!ec) {
        stream.close(websocket::close_code::normal, ec);
        return 101;
    }
    return response.result_int();
}

// ---------------------------------------------------------------- the service

Service::Service(ServiceOptions options)
{
    root_ = make_temporary_folder("pelmora_service_");
    // A data directory given in the options is used in place and, when it lies outside `root_`,
    // survives this object, so a second Service can start on the same data.
    data_dir_ = options.data_dir.value_or(root_ / "data");
    install_dir_ = root_ / "install";
    write_text(install_dir_ / "ui" / "index.html", "<title>{{title}}</title>index");
    write_text(install_dir_ / "ui" / "terminal.html", "<title>{{title}}</title>terminal {{terminal_type}}");
    write_text(install_dir_ / "ui" / "assets" / "app.js", "console.log('pelmora');\n");
    std::filesystem::create_directories(root_ / "tmux");

    // The port is only probed here, not held; the service binds it itself after it has read
    // VORN_SERVICE_PORT.
    port_ = free_loopback_port();
    environment_ = {{"VORN_PKGVAR", data_dir_.string()},
                    {"VORN_APPDEST", install_dir_.string()},
                    {"VORN_SERVICE_PORT", std::to_string(port_)},
                    {"TMUX_TMPDIR", (root_ / "tmux").string()}};
    // Comes after the defaults so that a test can replace them, the port variable included.
    // `port_` keeps the probed value in that case.
    for (auto const& [key, value] : options.environment) environment_[key] = value;

    std::vector<std::string> variables;
    for (char** entry = environ; *entry; ++entry) {
        std::string variable = *entry;
        auto key = variable.substr(0, variable.find('='));
        // An inherited variable is skipped when `environment_` names it, and empty values are not
        // added below, so "" really removes a variable from the child. TMUX is dropped as well,
        // because it would tie the child to the tmux session the tests may be running in.
        if (!environment_.contains(key) && key != "TMUX") variables.push_back(variable);
    }
    for (auto const& [key, value] : environment_)
        if (!value.empty()) variables.push_back(key + "=" + value);
    std::vector<char*> envp;
    // These pointers refer into the strings of `variables`, so that vector must be complete before
    // the first one is taken. The same holds for `arguments` and `argv` below.
    for (auto& variable : variables) envp.push_back(variable.data());
    envp.push_back(nullptr);

    char const* binary = std::getenv("PELMORA_BINARY");
    if (!binary) throw std::runtime_error("PELMORA_BINARY is not set");
    std::vector<std::string> arguments = options.launcher;
    arguments.emplace_back(binary);
    std::vector<char*> argv;
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    // With a launcher this is the launcher's command and the binary is its last argument; without
    // one it is the binary itself. posix_spawnp looks a name without a slash up in PATH.
    std::string const& program = arguments.front();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, (root_ / "stdout.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, (root_ / "stderr.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid;
    int error = ::posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) throw std::runtime_error("cannot start " + program);
    pid_ = pid;

    if (options.wait_until_ready) {
        bool ready = eventually(
            [&] {
                int status;
                // A child that has already ended stops the polling at once instead of using up the
                // 20 seconds. Setting `pid_` to -1 is what marks this as a failure below, although
                // the condition returns true.
                if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                    pid_ = -1;
                    return true;
                }
                // Both signs are needed: the port must accept a connection and the log must hold
                // the message that startup is complete.
                return port_answers(port_) && log_text().find("Pelmora 启动完成") != std::string::npos;
            },
            20s);
        if (!ready || pid_ < 0) throw std::runtime_error("the service did not start: " + stderr_text());
    }
}

Service::~Service()
{
    // The order matters: the service goes first, then the tmux server, which is reached through a
    // socket below `root_` and could no longer be addressed once that folder is deleted.
    stop();
    tmux({"kill-server"});
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
}

int Service::stop()
{
    // Without this check a `pid_` of -1 would reach kill(), where -1 addresses all processes the
    // caller may signal.
    if (pid_ <= 0) return -1;
    ::kill(pid_, SIGTERM);
    int status = 0;
    bool ended = eventually([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, 20s);
    if (!ended) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
    }
    pid_ = -1;
    // Follows the shell's convention for a death by signal: a service that had to be killed with
    // SIGKILL (9) gives 137, a normal exit gives its own status.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

void Service::kill_hard()
{
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
}

std::string Service::log_text() const { return read_text(data_dir_ / "pelmora.log"); }
std::string Service::stderr_text() const { return read_text(root_ / "stderr.txt"); }
std::string Service::stdout_text() const { return read_text(root_ / "stdout.txt"); }

bool Service::wait_for_log(std::string const& text, std::chrono::milliseconds timeout) const
{
    return eventually([&] { return log_text().find(text) != std::string::npos; }, timeout);
}

HttpAnswer Service::http(bhttp::verb method, std::string const& target, std::string const& body,
                         std::vector<std::pair<std::string, std::string>> const& headers)
{
    asio::io_context context;
    beast::tcp_stream stream(context);
    stream.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port_)));
    bhttp::request<bhttp::string_body> request{method, target, 11};
    request.set(bhttp::field::host, "127.0.0.1");
    bool has_type = false;
    for (auto const& [name, value] : headers) {
        // set() replaces an earlier field of the same name, so a caller can override the Host set
        // above.
        request.set(name, value);
        if (beast::iequals(name, "content-type")) has_type = true;
    }
    if (!body.empty() && !has_type) request.set(bhttp::field::content_type, "application/json");
    request.body() = body;
    // Derives Content-Length from the body, so it must come after the body is assigned.
    request.prepare_payload();
    bhttp::write(stream, request);
    beast::flat_buffer buffer;
    bhttp::response_parser<bhttp::string_body> parser;
    // Raises the parser's default limit, so that large downloads can be read whole into memory.
    parser.body_limit(512 * 1024 * 1024);
    bhttp::read(stream, buffer, parser);
    auto const& response = parser.get();
    HttpAnswer answer;
    answer.status = response.result_int();
    answer.body = response.body();
    for (auto const& field : response) {
        std::string name(field.name_string());
        for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        // Names are lowered so that lookups need not care how the server writes them. When a
        // header is repeated, the last value stays.
        answer.headers[name] = std::string(field.value());
    }
    return answer;
}

std::string Service::token()
{
    common::Json body{{"password", password}};
    // Setup succeeds while no password is set; later calls fall through to a login with the same
    // password. The first answer is therefore allowed to fail, the second is not.
    auto answer = http(bhttp::verb::post, "/api/auth/setup", body.dump()).json();
    if (answer["success"] != true) answer = http(bhttp::verb::post, "/api/auth/login", body.dump()).json();
    if (answer["success"] != true) throw std::runtime_error("no token: " + answer.dump());
    return answer["token"].get<std::string>();
}

std::vector<std::pair<std::string, std::string>> Service::bearer() { return {{"Authorization", "Bearer " + token()}}; }

std::unique_ptr<SocketClient> Service::open_socket(std::string const& target)
{
    return std::make_unique<SocketClient>("127.0.0.1", port_, target);
}

std::pair<int, std::string> Service::tmux(std::vector<std::string> arguments) const
{
    // Never root's own tmux server of the machine.
    if (environment_.at("TMUX_TMPDIR").empty()) return {-1, {}};
    std::string command = "TMUX_TMPDIR='" + environment_.at("TMUX_TMPDIR") + "' tmux";
    for (auto const& argument : arguments) {
        command += " '";
        // Each argument is put in single quotes for the shell, and a quote inside one closes the
        // string, adds an escaped quote and opens it again: a'b becomes 'a'\''b'.
        for (char c : argument) command += c == '\'' ? std::string("'\\''") : std::string(1, c);
        command += "'";
    }
    command += " 2>&1";
    std::string output;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return {-1, {}};
    char buffer[4096];
    while (auto n = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
    int status = ::pclose(pipe);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

}  // namespace test_support
