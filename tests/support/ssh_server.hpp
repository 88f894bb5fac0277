// A real OpenSSH server for tests: /usr/sbin/sshd -D -e with its own configuration and a
// freshly generated ed25519 host key in a temporary folder, listening on 127.0.0.1 and a
// free port, password authentication on for one test account (created when missing, its
// password set on every start), and key authentication with the keys given to
// authorize_key (an authorized_keys file of this server's own, not the account's).
// Tests run as root (useradd, chpasswd, the shadow file).
//
//   test_support::SshServer server;            // started and answering, or throws
//   ... connect to 127.0.0.1:server.port() as server.user() / server.password() ...
//   server.restart_with_new_host_key();        // same port, another host key
//   server.stop();                             // also done by the destructor
//
// Only the sshd started here is ever signalled (by its pid); it also gets SIGTERM when the
// thread that started it ends, so make the server from the test's main thread. Its log
// lines (sshd -e) are kept in the folder: log_text() helps when a test fails.
#pragma once

#include <filesystem>
#include <string>

namespace test_support {

inline constexpr char const* ssh_test_user = "pelmora-test";
inline constexpr char const* ssh_test_password = "Pelmora-Test-Pass-7";

class SshServer {
public:
    // `sftp_subsystem`: the command sshd runs for SFTP sessions (its internal server
    // unless a test needs one that answers otherwise).
    explicit SshServer(std::string sftp_subsystem = "internal-sftp");
    ~SshServer();
    SshServer(SshServer const&) = delete;
    SshServer& operator=(SshServer const&) = delete;

    int port() const { return port_; }
    std::string const& user() const { return user_; }
    std::string const& password() const { return password_; }
    // The private host key file; its public half is the same path with ".pub" appended.
    std::filesystem::path const& host_key() const { return host_key_; }
    // "ssh-ed25519 AAAA..." of the current host key (without its comment).
    std::string host_public_key() const;
    // The known-hosts line an SSH client writes for this server: "[127.0.0.1]:port key".
    std::string known_hosts_line() const;
    std::string log_text() const;
    // The key's fingerprint as `ssh-keygen -lf` prints it for the public host key: "SHA256:...".
    std::string host_key_fingerprint() const;

    // Adds one authorized_keys line ("ssh-ed25519 AAAA... comment") for the test account.
    void authorize_key(std::string const& public_key_line);

    // Stops sshd, generates a new host key and starts it again on the same port.
    void restart_with_new_host_key();
    // Ends the sshd started here (SIGTERM, then SIGKILL after 5 s); safe to call twice.
    void stop();

private:
    void generate_host_key();
    void start();
    std::filesystem::path authorized_keys() const;

    std::filesystem::path folder_;
    std::filesystem::path host_key_;
    std::string user_ = ssh_test_user;
    std::string password_ = ssh_test_password;
    std::string sftp_subsystem_;
    int port_ = 0;
    int pid_ = -1;
    int key_generation_ = 0;
};

// A client key pair made by ssh-keygen: the private key file's text and the public line.
struct UserKey {
    std::string private_key;
    std::string public_key;  // "ssh-ed25519 AAAA... comment"
};
// `format` "openssh" (ed25519) or "pem" (rsa 2048, the PEM format); an empty passphrase
// leaves the key unencrypted.
UserKey make_user_key(std::string const& passphrase = "", std::string const& format = "openssh");

// Makes sure the test account exists and has the test password.
void ensure_ssh_test_account();

// A free TCP port on 127.0.0.1 at the time of the call.
int free_loopback_port();

}  // namespace test_support
