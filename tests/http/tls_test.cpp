// The port with a certificate: HTTPS and WSS on the real binary, plain HTTP sent on to
// https, old protocols refused, and a renewed certificate taken on SIGHUP while the open
// connections carry on.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <optional>
#include <string>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "programs/program_runner.hpp"
#include "support/service.hpp"

namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace beast = boost::beast;
using test_support::Service;

// Blocks until the program ends or 30 seconds pass. The result is handed back unchecked because
// some callers expect the program to fail.
programs::ProgramResult run(std::vector<std::string> argv)
{
    programs::ProgramCall call;
    call.argv = std::move(argv);
    call.timeout = std::chrono::seconds(30);
    return programs::run_blocking(call);
}

// A self-signed certificate for 127.0.0.1 with the given common name.
void make_certificate(std::filesystem::path const& folder, std::string const& name)
{
    // "-nodes" leaves the key without a passphrase. The elliptic curve key matters to the cipher
    // test, whose ECDHE-ECDSA suites need an ECDSA certificate. File names are fixed, so a second
    // call on the same folder replaces the pair, which is how the renewal is played.
    auto made = run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                     "-days", "2", "-subj", "/CN=" + name, "-addext", "subjectAltName=IP:127.0.0.1", "-keyout",
                     (folder / "key.pem").string(), "-out", (folder / "cert.pem").string()});
    // A failed ASSERT leaves only this function, which therefore has to return void; the calling
    // test goes on.
    ASSERT_TRUE(made.ok()) << made.err;
}

// A terminal over WSS: sends one line and reads until `marker` comes back.
class SecureTerminal {
public:
    // Layers come up from the bottom: TCP connection, TLS handshake, WebSocket handshake, each
    // running over the one before. These calls take no error code, so a failure throws and fails
    // the test.
    SecureTerminal(int port, std::string const& target) : tls_(asio::ssl::context::tls_client), ws_(loop_, tls_)
    {
        // The certificate is self-signed, so no chain could be verified.
        tls_.set_verify_mode(asio::ssl::verify_none);
        auto& tcp_layer = beast::get_lowest_layer(ws_);
        tcp_layer.connect(
            asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
        tcp_layer.expires_after(10s);
        ws_.next_layer().handshake(asio::ssl::stream_base::client);
        ws_.handshake("127.0.0.1:" + std::to_string(port), target);
    }

    bool echoes(std::string const& line, std::string const& marker)
    {
        ws_.write(asio::buffer(line));
        std::string seen;
        // Output may arrive split over several messages, so the search runs over everything read
        // so far and not over the last message alone.
        while (seen.find(marker) == std::string::npos) {
            beast::flat_buffer buffer;
            beast::error_code ec;
            beast::get_lowest_layer(ws_).expires_after(10s);
            ws_.read(buffer, ec);
            // A closed or broken connection ends the wait as a plain false.
            if (ec) return false;
            seen += beast::buffers_to_string(buffer.data());
        }
        return true;
    }

private:
    // Order matters: ws_ is built from loop_ and tls_, so both must be declared before it, and
    // they are destroyed after it.
    asio::io_context loop_;
    asio::ssl::context tls_;
    beast::websocket::stream<beast::ssl_stream<beast::tcp_stream>> ws_;
};

TEST(Tls, ThePortSpeaksHttpsAndWssAndSendsPlainHttpOn)
{
    test_support::TemporaryFolder certificates;
    make_certificate(certificates.path, "first");
    Service service({.environment = {{"VORN_TLS_CERT", (certificates.path / "cert.pem").string()},
                                     {"VORN_TLS_KEY", (certificates.path / "key.pem").string()}},
                     .data_dir = std::nullopt,
                     .wait_until_ready = true});
    auto const base = "https://127.0.0.1:" + std::to_string(service.port());

    // Has to run before the setup call below, since it expects needs_setup to be true still. "-k"
    // accepts the self-signed certificate.
    auto check = run({"curl", "-sk", base + "/api/auth/check"});
    EXPECT_EQ(check.out, R"({"success":true,"needs_setup":true,"needs_setup_code":false})");
    // Lower and upper bound are both 1.1, so curl cannot settle on a newer protocol.
    auto old_protocol = run({"curl", "-sk", "--tlsv1.1", "--tls-max", "1.1", base + "/api/auth/check"});
    EXPECT_FALSE(old_protocol.ok()) << old_protocol.err;

    // Plain HTTP sent to the very port that speaks TLS. The redirect must keep the path and the
    // query.
    auto plain =
        test_support::raw_exchange(service.port(), "GET /terminal/local?name=x HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    EXPECT_TRUE(plain.starts_with("HTTP/1.1 308")) << plain;
    EXPECT_NE(
        plain.find("Location: https://127.0.0.1:" + std::to_string(service.port()) + "/terminal/local?name=x\r\n"),
        std::string::npos)
        << plain;

    // A token over HTTPS, then a terminal over WSS.
    auto setup = run({"curl", "-sk", "-H", "Content-Type: application/json", "-d",
                      std::string(R"({"password": ")") + Service::password + "\"}", base + "/api/auth/setup"});
    auto const token = common::Json::parse(setup.out).at("token").get<std::string>();
    // The token travels in the query, as the handshake in SecureTerminal sets no header of its
    // own.
    SecureTerminal terminal(service.port(), "/ws/terminal/secure?token=" + token);
    // The shell works out 6*7, so "tls-42" is not in the typed line that the terminal echoes, only
    // in the command's output. "\r" stands for the Enter key.
    EXPECT_TRUE(terminal.echoes("echo tls-$((6*7))\r", "tls-42"));

    // A renewed certificate: new connections get it at SIGHUP, the open terminal carries on.
    make_certificate(certificates.path, "renewed");
    ASSERT_EQ(::kill(service.pid(), SIGHUP), 0);
    // kill() returning 0 says only that the signal was sent. The log line tells that the reload is
    // done; connecting earlier could still show the first certificate.
    ASSERT_TRUE(service.wait_for_log("已重新加载 TLS 证书"));
    // A separate process makes a new connection, so it is given the certificate now in use.
    auto shown = run({"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(service.port())});
    EXPECT_NE(shown.out.find("subject=CN = renewed"), std::string::npos) << shown.out;
    // This is the connection opened before the reload, with its shell still answering.
    EXPECT_TRUE(terminal.echoes("echo still-$((6*7))\r", "still-42"));
}

// A service on a fresh self-signed certificate; the key's mode is `key_mode`.
struct SecureService {
    // The files and the key's mode must be in place before the service starts, as it reads them on
    // the way up. The default mode is 0600.
    explicit SecureService(std::filesystem::perms key_mode = std::filesystem::perms::owner_read |
                               std::filesystem::perms::owner_write)
    {
        make_certificate(certificates.path, "pelmora");
        std::filesystem::permissions(certificates.path / "key.pem", key_mode);
        service.emplace(
            test_support::ServiceOptions{.environment = {{"VORN_TLS_CERT", (certificates.path / "cert.pem").string()},
                                                         {"VORN_TLS_KEY", (certificates.path / "key.pem").string()}},
                                         .data_dir = std::nullopt,
                                         .wait_until_ready = true});
    }

    // Declared ahead of the service so that it is destroyed after it: the folder outlives the
    // process that uses its files.
    test_support::TemporaryFolder certificates;
    // Optional because the service can start only once the constructor body has written the
    // certificate.
    std::optional<Service> service;
};

TEST(Tls, Tls12OffersOnlyTheSuitesOfModernBrowsers)
{
    SecureService secure;
    auto const base = "https://127.0.0.1:" + std::to_string(secure.service->port()) + "/api/auth/check";
    struct Row {
        char const* suite;
        bool accepted;
    };
    // CBC with SHA-1 or SHA-2 MACs is gone; AEAD suites with forward secrecy stay.
    for (auto row : {Row{"ECDHE-ECDSA-AES128-SHA", false}, Row{"ECDHE-ECDSA-AES256-SHA", false},
                     Row{"ECDHE-ECDSA-AES128-SHA256", false}, Row{"ECDHE-ECDSA-AES256-SHA384", false},
                     Row{"ECDHE-ECDSA-AES128-GCM-SHA256", true}, Row{"ECDHE-ECDSA-AES256-GCM-SHA384", true},
                     Row{"ECDHE-ECDSA-CHACHA20-POLY1305", true}}) {
        // One suite is offered per call. The cap at 1.2 is needed because "--ciphers" does not
        // govern TLS 1.3, which could otherwise connect whatever the row says. Without "-f", curl
        // fails on a refused handshake but not on an HTTP error status.
        auto result = run({"curl", "-sk", "--tlsv1.2", "--tls-max", "1.2", "--ciphers", row.suite, base});
        EXPECT_EQ(result.ok(), row.accepted) << row.suite << ": " << result.err;
    }
    auto tls13 = run({"curl", "-sk", "--tlsv1.3", base});
    EXPECT_TRUE(tls13.ok()) << tls13.err;
}

TEST(Tls, PlainHttpIsSentToTheAddressItReachedNotToTheHostItNames)
{
    SecureService secure;
    auto const port = std::to_string(secure.service->port());
    // curl prints the answer's header; -g takes the brackets of an IPv6 address literally.
    for (std::string address : {"127.0.0.1", "[::1]"}) {
        // "-D -" with the body sent to /dev/null leaves just the header in answer.out. The Host
        // header names another site, so a redirect built from it would not match the expected
        // Location.
        auto answer = run({"curl", "-sg", "-o", "/dev/null", "-D", "-", "-H", "Host: evil.example",
                           "http://" + address + ":" + port + "/terminal/local?name=x"});
        EXPECT_NE(answer.out.find("308"), std::string::npos) << address << ": " << answer.out << answer.err;
        EXPECT_NE(answer.out.find("Location: https://" + address + ":" + port + "/terminal/local?name=x\r\n"),
                  std::string::npos)
            << answer.out;
    }
    // Without a Host header (HTTP/1.0) the address is known all the same.
    auto bare = test_support::raw_exchange(secure.service->port(), "GET /x HTTP/1.0\r\n\r\n");
    EXPECT_NE(bare.find("Location: https://127.0.0.1:" + port + "/x\r\n"), std::string::npos) << bare;
}

TEST(Tls, AKeyFileOthersCanReadIsWarnedAbout)
{
    using std::filesystem::perms;
    char const* const warning = "TLS 私钥文件";
    // Owner read and write plus read for group and others is 0400 + 0200 + 0040 + 0004 = 0644, the
    // mode looked for in the log.
    SecureService open_key(perms::owner_read | perms::owner_write | perms::group_read | perms::others_read);
    EXPECT_TRUE(open_key.service->wait_for_log(warning));
    EXPECT_NE(open_key.service->log_text().find("0644"), std::string::npos) << open_key.service->log_text();

    // Mended and loaded again: no second warning.
    std::filesystem::permissions(open_key.certificates.path / "key.pem", perms::owner_read | perms::owner_write);
    ASSERT_EQ(::kill(open_key.service->pid(), SIGHUP), 0);
    ASSERT_TRUE(open_key.service->wait_for_log("已重新加载 TLS 证书"));
    auto const log = open_key.service->log_text();
    // First and last occurrence at the same position means the warning is there once; that it is
    // there at all was established above.
    EXPECT_EQ(log.find(warning), log.rfind(warning)) << log;

    // The counterpart with the default mode 0600, where the warning must be absent.
    SecureService private_key;
    EXPECT_EQ(private_key.service->log_text().find(warning), std::string::npos) << private_key.service->log_text();
}

TEST(Tls, ACertificateThatCannotBeUsedStopsTheStart)
{
    test_support::TemporaryFolder certificates;
    // Nothing is written to the folder, so both paths name missing files. Waiting for readiness is
    // switched off because this service is not expected to get ready.
    Service service({.environment = {{"VORN_TLS_CERT", (certificates.path / "absent.pem").string()},
                                     {"VORN_TLS_KEY", (certificates.path / "absent.key").string()}},
                     .data_dir = std::nullopt,
                     .wait_until_ready = false});
    // Polled, since the message appears some time after the process is launched.
    EXPECT_TRUE(
        test_support::eventually([&] { return service.stderr_text().find("cannot be used") != std::string::npos; }));
}

}  // namespace
