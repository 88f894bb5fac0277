// Large request bodies through the real binary: an upload tens of MiB long is received
// into an unnamed file in the data directory, so the server's memory grows by far less
// than the body, and that file is gone once the request ends, however it ends.
#include "http/server.hpp"

#include <fstream>
#include <set>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "common/random_ids.hpp"
#include "support/service.hpp"

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace test_support;
using Verb = boost::beast::http::verb;

constexpr std::size_t mib = 1024 * 1024;
std::string const boundary = "pelmoraLargeBody";

// A field of /proc/<pid>/status in KiB (VmHWM: the peak resident size so far).
long status_kib(int pid, std::string const& field)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with(field + ":")) return std::stol(line.substr(field.size() + 1));
    }
    return -1;
}

// What the server's descriptors name.
std::vector<std::string> open_files(Service const& service)
{
    std::vector<std::string> targets;
    for (auto const& entry : fs::directory_iterator("/proc/" + std::to_string(service.pid()) + "/fd")) {
        std::error_code ec;
        auto const target = fs::read_symlink(entry.path(), ec).string();
        if (!ec) targets.push_back(target);
    }
    return targets;
}

// Files without a name in the data directory that the server holds open: request bodies
// in flight (one file may be open under more than one descriptor).
int body_files_open(Service const& service)
{
    std::set<std::string> files;
    for (auto const& target : open_files(service)) {
        if (target.starts_with(service.data_dir().string()) && target.ends_with("(deleted)")) files.insert(target);
    }
    return static_cast<int>(files.size());
}

std::vector<std::string> data_entries(Service const& service)
{
    std::vector<std::string> names;
    for (auto const& entry : fs::recursive_directory_iterator(service.data_dir()))
        names.push_back(entry.path().lexically_relative(service.data_dir()).string());
    std::sort(names.begin(), names.end());
    return names;
}

std::string form_head(std::string const& filename)
{
    return "--" + boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + filename +
        "\"\r\nContent-Type: image/png\r\n\r\n";
}

std::string const form_tail = "\r\n--" + boundary + "--\r\n";

class LargeBody : public ::testing::Test {
protected:
    Service service;
    std::vector<std::pair<std::string, std::string>> headers = [this] {
        auto bearer = service.bearer();
        bearer.emplace_back("Content-Type", "multipart/form-data; boundary=" + boundary);
        return bearer;
    }();

    void TearDown() override
    {
        if (HasFailure()) std::cerr << "---- service log ----\n" << service.log_text() << service.stderr_text();
    }
};

TEST_F(LargeBody, UploadOfFortyMebibytesIsStoredWithoutHoldingItInMemory)
{
    auto image = std::string("\x89PNG\r\n\x1a\n", 8) + common::random_bytes(40 * mib);
    auto const peak_before = status_kib(service.pid(), "VmHWM");

    auto const answer =
        service.http(Verb::post, "/api/theme/background/upload", form_head("big.png") + image + form_tail, headers);

    auto const growth_kib = status_kib(service.pid(), "VmHWM") - peak_before;
    std::cout << "peak resident size grew by " << growth_kib << " KiB for a " << image.size() / 1024 << " KiB upload\n";
    ASSERT_EQ(answer.status, 200u) << answer.body;
    auto const filename = answer.json()["data"]["filename"].get<std::string>();
    EXPECT_EQ(filename, "bg_" + common::md5_hex(image) + ".png");
    EXPECT_EQ(common::read_file(service.data_dir() / "backgrounds" / filename), image);
    EXPECT_LT(growth_kib, 8 * 1024);
    EXPECT_TRUE(eventually([&] { return body_files_open(service) == 0; }, 2s));
}

TEST_F(LargeBody, BodyFileIsGoneAfterARefusalAndAfterTheClientLeavesMidBody)
{
    auto const entries_before = data_entries(service);

    // Refused by its content once the whole body is in.
    auto const refused = service.http(Verb::post, "/api/theme/background/upload",
                                      form_head("text.png") + std::string(3 * mib, 't') + form_tail, headers);
    EXPECT_EQ(refused.status, 400u) << refused.body;
    EXPECT_TRUE(eventually([&] { return body_files_open(service) == 0; }, 2s));

    // Refused by the body limit while it arrives (chunked: no length to refuse it on).
    {
        asio::io_context context;
        asio::ip::tcp::socket socket(context);
        socket.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(service.port())});
        std::string head = "POST /api/theme/background/upload HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n";
        for (auto const& [name, value] : headers) head += name + ": " + value + "\r\n";
        asio::write(socket, asio::buffer(head + "\r\n"));
        std::string const chunk = "100000\r\n" + std::string(mib, 'c') + "\r\n";
        boost::system::error_code ec;
        for (int i = 0; i < 110 && !ec; ++i) asio::write(socket, asio::buffer(chunk), ec);
        std::string reply(4096, '\0');
        // The answer may be lost to the reset of a close with unread bytes; when it arrives it is 413.
        auto const size = socket.read_some(asio::buffer(reply), ec);
        if (size > 0) {
            EXPECT_TRUE(reply.substr(0, size).starts_with("HTTP/1.1 413")) << reply.substr(0, size);
        }
    }
    EXPECT_TRUE(eventually([&] { return body_files_open(service) == 0; }, 2s));

    // The client leaves after part of a declared 40 MiB.
    {
        asio::io_context context;
        asio::ip::tcp::socket socket(context);
        socket.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(service.port())});
        std::string head =
            "POST /api/theme/background/upload HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(40 * mib) +
            "\r\n";
        for (auto const& [name, value] : headers) head += name + ": " + value + "\r\n";
        asio::write(socket, asio::buffer(head + "\r\n" + form_head("gone.png") + std::string(4 * mib, 'g')));

        EXPECT_TRUE(eventually([&] { return body_files_open(service) == 1; }, 5s))
            << "no body file while receiving; open: " << testing::PrintToString(open_files(service));
        socket.close();
    }
    EXPECT_TRUE(eventually([&] { return body_files_open(service) == 0; }, 5s));
    EXPECT_EQ(data_entries(service), entries_before);
}

}  // namespace
