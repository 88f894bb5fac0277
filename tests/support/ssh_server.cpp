/*
 * Runs a private sshd on a loopback port, with its own host key, configuration and log in a
 * temporary folder, and a local test account to log in to. The constructor prepares account,
 * folder and key, then tries start() on probed ports; start() writes the configuration, forks sshd
 * and returns once it sends an SSH banner. `host_key_` and `port_` feed both that configuration
 * and the strings tests use to check the host, so they must not change while sshd runs. Creating
 * the account, setting its password and running sshd this way need root.
 */
#include "support/ssh_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <stdexcept>
#include <thread>
#include <vector>

#include "common/json_file.hpp"
#include "common/text.hpp"
#include "programs/program_runner.hpp"

namespace test_support {

namespace {

using namespace std::chrono_literals;

programs::ProgramResult run(std::vector<std::string> argv)
{
    programs::ProgramCall call;
    call.argv = std::move(argv);
    call.timeout = 30s;
    return programs::run_blocking(call);
}

void run_checked(std::vector<std::string> argv, std::string const& what)
{
    // Errors carry both the runner's own description and what the program wrote to standard error.
    auto result = run(std::move(argv));
    if (!result.ok()) throw std::runtime_error(what + " failed: " + result.failure_text() + " " + result.err);
}

// True once something on 127.0.0.1:port sends an SSH banner.
bool answers_ssh(int port)
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool banner = false;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        pollfd waiting{fd, POLLIN, 0};
        char text[8] = {};
        // An accepted connection is not enough, since another program could hold the port; the
        // first four bytes must be "SSH-". The poll keeps a silent peer from blocking the caller
        // for more than 2 seconds.
        if (::poll(&waiting, 1, 2000) == 1 && ::read(fd, text, 4) == 4) banner = std::string(text, 4) == "SSH-";
    }
    ::close(fd);
    return banner;
}

}  // namespace

void ensure_ssh_test_account()
{
    if (!::getpwnam(ssh_test_user)) {
        // Another test process may create it at the same moment: judge by the result.
        run({"useradd", "--create-home", "--shell", "/bin/bash", ssh_test_user});
        if (!::getpwnam(ssh_test_user)) throw std::runtime_error("cannot create the account pelmora-test");
    }
    // chpasswd reads "user:password" lines on its standard input; the password stays off
    // every command line, where tests running beside this one look for leaked passwords.
    FILE* chpasswd = ::popen("chpasswd", "w");
    if (!chpasswd) throw std::runtime_error("cannot start chpasswd");
    std::fprintf(chpasswd, "%s:%s\n", ssh_test_user, ssh_test_password);
    // pclose waits for chpasswd to end, so the password is in place when this function returns. It
    // is set on each call, also for an account that already existed.
    if (::pclose(chpasswd) != 0) throw std::runtime_error("chpasswd failed");
}

UserKey make_user_key(std::string const& passphrase, std::string const& format)
{
    std::string pattern = (std::filesystem::temp_directory_path() / "pelmora_key_XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    std::filesystem::path const folder = pattern;
    auto const file = (folder / "key").string();
    std::vector<std::string> argv = {"ssh-keygen", "-q", "-N", passphrase, "-C", "pelmora-test-user", "-f", file};
    // "pem" gives a 2048-bit RSA key in the older PEM layout; another value of `format` gives an
    // ed25519 key. An empty passphrase leaves the private key unencrypted.
    if (format == "pem") argv.insert(argv.end(), {"-t", "rsa", "-b", "2048", "-m", "PEM"});
    else argv.insert(argv.end(), {"-t", "ed25519"});
    auto result = run(argv);
    UserKey key;
    if (result.ok()) {
        key.private_key = common::read_file(file);
        key.public_key = common::trim(common::read_file(file + ".pub"));
    }
    // The folder with the private key is removed before a failure of ssh-keygen is thrown, so it
    // goes in both cases.
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
    if (!result.ok()) throw std::runtime_error("ssh-keygen failed: " + result.err);
    return key;
}

int free_loopback_port()
{
    // Below the kernel's range of ephemeral ports, so that the many client connections of
    // other tests running at the same time never hold the port between probe and bind.
    int lowest_ephemeral = 32768;
    // If the file cannot be opened, the default above stays.
    std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> lowest_ephemeral;
    // With 32768 as the lowest ephemeral port, `first` is 20768 and the ports tried are 20768 to
    // 32767. With 10000 the difference would be negative, so 1024 takes over and keeps the choice
    // out of the privileged ports.
    int const first = std::max(1024, lowest_ephemeral - 12000);
    static std::mt19937 random(std::random_device{}());
    for (int attempt = 0; attempt < 200; ++attempt) {
        int const port = first + static_cast<int>(random() % static_cast<unsigned>(lowest_ephemeral - first));
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) break;
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        // Binding without listening is enough to learn whether the port is taken, and the close
        // that follows releases it for the caller. Two callers can still be given the same port,
        // so a failed bind later must be expected.
        bool const free = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        ::close(fd);
        if (free) return port;
    }
    throw std::runtime_error("no free loopback port");
}

SshServer::SshServer(std::string sftp_subsystem) : sftp_subsystem_(std::move(sftp_subsystem))
{
    ensure_ssh_test_account();
    std::string pattern = (std::filesystem::temp_directory_path() / "pelmora_sshd_XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    folder_ = pattern;
    std::filesystem::create_directories("/run/sshd");  // sshd's privilege separation folder
    generate_host_key();
    // A port taken between the probe and sshd's bind gets a second and third chance.
    for (int attempt = 0;; ++attempt) {
        port_ = free_loopback_port();
        try {
            start();
            return;
        } catch (std::exception const&) {
            // Attempts count from 0, so the third failure is the final one. The folder is removed
            // here because the destructor does not run for an object whose constructor throws.
            if (attempt == 2) {
                std::error_code ec;
                std::filesystem::remove_all(folder_, ec);
                throw;
            }
        }
    }
}

SshServer::~SshServer()
{
    stop();
    std::error_code ec;
    std::filesystem::remove_all(folder_, ec);
}

void SshServer::generate_host_key()
{
    // Each key gets a new file name, because ssh-keygen asks before it overwrites an existing
    // file. sshd uses the new key only after start() has written it into the configuration.
    host_key_ = folder_ / ("host_key_" + std::to_string(++key_generation_));
    run_checked({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "pelmora-test-host", "-f", host_key_.string()},
                "ssh-keygen");
}

std::string SshServer::host_public_key() const
{
    auto text = common::trim(common::read_file(host_key_.string() + ".pub"));
    // Keeps key type and key and drops the comment: in "ssh-ed25519 AAAA pelmora-test-host" the
    // first space is at 11, the search from 12 finds the second at 16, and "ssh-ed25519 AAAA"
    // remains.
    auto second_space = text.find(' ', text.find(' ') + 1);
    return text.substr(0, second_space);
}

std::string SshServer::known_hosts_line() const
{
    // known_hosts writes the host as [address]:port when the port is not 22.
    return "[127.0.0.1]:" + std::to_string(port_) + " " + host_public_key();
}

std::string SshServer::log_text() const
{
    // The error messages of start() use this log, possibly before sshd has created it, so an
    // unreadable file counts as empty.
    try {
        return common::read_file(folder_ / "sshd.log");
    } catch (std::exception const&) {
        return "";
    }
}

void SshServer::start()
{
    auto const config = folder_ / "sshd_config";
    std::string text;
    text += "Port " + std::to_string(port_) + "\n";
    text += "ListenAddress 127.0.0.1\n";
    text += "HostKey " + host_key_.string() + "\n";
    text += "PidFile " + (folder_ / "sshd.pid").string() + "\n";
    // Password logins checked against the shadow file (sshd runs as root), no PAM.
    text += "UsePAM no\n";
    text += "PasswordAuthentication yes\n";
    text += "KbdInteractiveAuthentication no\n";
    text += "PubkeyAuthentication yes\n";
    // sshd reads it as the test account: the folder lets it pass, the file lets it read.
    text += "AuthorizedKeysFile " + authorized_keys().string() + "\n";
    text += "PermitRootLogin no\n";
    text.append("AllowUsers ").append(user_).append("\n");
    // The temporary folder is not a hardened home; sshd need not inspect its modes.
    text += "StrictModes no\n";
    text += "UseDNS no\n";
    text += "PrintMotd no\n";
    text += "PrintLastLog no\n";
    text += "MaxStartups 50:30:100\n";
    text += "MaxSessions 50\n";
    text += "LoginGraceTime 30\n";
    text += "Subsystem sftp " + sftp_subsystem_ + "\n";
    // Written anew at each start, so a retry on another port or a restart with a new host key
    // takes effect.
    common::write_file_atomically(config, text, 0600);

    auto const log = (folder_ / "sshd.log").string();
    // -D keeps sshd in the foreground, so the forked process id remains the server's own and can
    // be signalled and waited for. -e sends its log to standard error, which the child redirects
    // to sshd.log.
    std::vector<std::string> argv = {"/usr/sbin/sshd", "-D", "-e", "-f", config.string()};
    std::vector<char*> args;
    // Prepared before fork(): the test process may have other threads, and a child of such a
    // process should not allocate memory before exec.
    for (auto& arg : argv) args.push_back(arg.data());
    args.push_back(nullptr);

    // sshd gets SIGTERM when the test process ends, also when a crash skips stop().
    pid_t const parent = ::getpid();
    pid_t const pid = ::fork();
    if (pid < 0) throw std::runtime_error("cannot start /usr/sbin/sshd");
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        // If the parent died before prctl took effect, no signal would ever come. A changed parent
        // id reveals that, and the child ends itself.
        if (::getppid() != parent) ::_exit(1);
        int const input = ::open("/dev/null", O_RDONLY);
        // Appending keeps the output of earlier starts, so log_text() spans restarts.
        int const output = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        if (input < 0 || output < 0) ::_exit(1);
        ::dup2(input, 0);
        ::dup2(output, 1);
        ::dup2(output, 2);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    pid_ = pid;

    auto const deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        // An sshd that gives up at once, for example because the port is taken, is noticed here
        // without waiting for the deadline. It has been reaped by then, so `pid_` is cleared to
        // keep stop() from signalling an id that may be reused.
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            throw std::runtime_error("sshd ended at start: " + log_text());
        }
        if (answers_ssh(port_)) return;
        std::this_thread::sleep_for(20ms);
    }
    stop();
    throw std::runtime_error("sshd does not answer on port " + std::to_string(port_) + ": " + log_text());
}

std::filesystem::path SshServer::authorized_keys() const { return folder_ / "authorized_keys"; }

void SshServer::authorize_key(std::string const& public_key_line)
{
    std::string text;
    std::error_code ec;
    // Earlier keys are kept and the new one is added as a further line. sshd reads the file at
    // login, so no restart is needed.
    if (std::filesystem::exists(authorized_keys(), ec)) text = common::read_file(authorized_keys());
    text += public_key_line + "\n";
    common::write_file_atomically(authorized_keys(), text, 0644);
    // mkdtemp creates the folder with mode 0700. This makes it 0711: the test account can reach
    // the file by its name but cannot list the folder.
    std::filesystem::permissions(folder_,
                                 std::filesystem::perms::owner_all | std::filesystem::perms::group_exec |
                                     std::filesystem::perms::others_exec);
}

std::string SshServer::host_key_fingerprint() const
{
    auto result = run({"ssh-keygen", "-l", "-E", "sha256", "-f", host_key_.string() + ".pub"});
    if (!result.ok()) throw std::runtime_error("ssh-keygen -lf failed: " + result.err);
    // "256 SHA256:... comment (ED25519)"
    auto const text = common::trim(result.out);
    // Cuts out the second field: in "256 SHA256:abc comment (ED25519)" `start` is 4 and the next
    // space is at 14, so the ten characters "SHA256:abc" are returned.
    auto const start = text.find(' ') + 1;
    return text.substr(start, text.find(' ', start) - start);
}

void SshServer::restart_with_new_host_key()
{
    // The port stays the same, so a client that remembers this server meets a different key at a
    // known address. The old sshd must be gone before the new one can bind that port.
    stop();
    generate_host_key();
    start();
}

void SshServer::stop()
{
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    auto const deadline = std::chrono::steady_clock::now() + 5s;
    int status = 0;
    // waitpid gives 0 while sshd still runs and also reaps it once it has ended, so no zombie is
    // left. After 5 seconds SIGKILL ends it, and the blocking waitpid then returns promptly.
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
            break;
        }
        std::this_thread::sleep_for(10ms);
    }
    pid_ = -1;
}

}  // namespace test_support
