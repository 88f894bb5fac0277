// Backup export and import through the real binary, with real tar and real files. Each
// service gets its own temporary directory (TMPDIR), so leftovers of an export or an
// import can be seen.
#include "backup/backup_routes.hpp"

#include <fstream>
#include <map>
#include <regex>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <gtest/gtest.h>

#include "backup/backup_manager.hpp"
#include "common/json_file.hpp"
#include "common/random_ids.hpp"
#include "programs/program_runner.hpp"
#include "support/service.hpp"

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using common::Json;
using namespace test_support;
using Headers = std::vector<std::pair<std::string, std::string>>;

void write(fs::path const& path, std::string const& bytes)
{
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

std::string read(fs::path const& path) { return common::read_file(path); }

std::vector<std::string> names_in(fs::path const& folder)
{
    std::vector<std::string> names;
    for (auto const& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// What the five items hold: relative path (below the data directory) to bytes, and a
// mark for links, so that "nothing changed" compares everything that an import may touch.
std::map<std::string, std::string> items_of(fs::path const& data)
{
    std::map<std::string, std::string> items;
    auto record = [&](fs::path const& path) {
        auto const status = fs::symlink_status(path);
        auto const name = fs::relative(path, data).string();
        if (fs::is_symlink(status)) items[name] = "link to " + fs::read_symlink(path).string();
        else if (fs::is_regular_file(status)) items[name] = read(path);
        else if (fs::is_directory(status)) items[name] = "<directory>";
    };
    for (auto const* name : {"pelmora_theme_settings.json", "customcmd.json", "pelmora_remote_configs.json",
                             ".ssh_encrypt_key", "backgrounds"}) {
        record(data / name);
        if (fs::is_directory(fs::symlink_status(data / name)))
            for (auto const& entry : fs::recursive_directory_iterator(data / name)) record(entry.path());
    }
    return items;
}

programs::ProgramResult run(std::vector<std::string> argv)
{
    programs::ProgramCall call;
    call.argv = std::move(argv);
    return programs::run_blocking(call);
}

// The bytes of a gzip tar of `folder`'s contents, made by tar itself.
std::string pack(fs::path const& folder)
{
    TemporaryFolder out;
    auto const archive = out.path / "a.tar.gz";
    auto const result = run({"tar", "-czf", archive.string(), "-C", folder.string(), "."});
    if (!result.ok()) throw std::runtime_error("tar: " + result.err);
    return read(archive);
}

// A gzip tar with exactly the members that the Python lines add to `t` (tarfile), for
// member names and links that tar would not write from a folder.
std::string crafted(std::string const& members)
{
    TemporaryFolder out;
    auto const archive = out.path / "a.tar.gz";
    std::string const script = "import io, sys, tarfile\n"
                               "def add(t, name, data=b'x', kind=tarfile.REGTYPE, link=''):\n"
                               "    i = tarfile.TarInfo(name); i.type = kind; i.linkname = link\n"
                               "    if kind == tarfile.REGTYPE:\n"
                               "        i.size = len(data); t.addfile(i, io.BytesIO(data))\n"
                               "    else:\n"
                               "        t.addfile(i)\n"
                               "with tarfile.open(sys.argv[1], 'w:gz') as t:\n" +
                               members;
    auto const result = run({"python3", "-c", script, archive.string()});
    if (!result.ok()) throw std::runtime_error("python3: " + result.err);
    return read(archive);
}

// A gzip tar whose one member, customcmd.json, holds `size` zero bytes: the tar header and
// the end blocks as gzip members of their own, and between them one gzip member of 1 MiB
// of zeros repeated, so that about 1 KiB of archive unpacks to each MiB.
std::string gzip_bomb(std::uint64_t size)
{
    TemporaryFolder out;
    auto const archive = out.path / "bomb.tar.gz";
    std::string const script = "import gzip, sys, tarfile\n"
                               "size = int(sys.argv[2])\n"
                               "info = tarfile.TarInfo('customcmd.json'); info.size = size\n"
                               "zeros = gzip.compress(bytes(1 << 20))\n"
                               "with open(sys.argv[1], 'wb') as f:\n"
                               "    f.write(gzip.compress(info.tobuf(tarfile.GNU_FORMAT)))\n"
                               "    for _ in range(size >> 20): f.write(zeros)\n"
                               "    f.write(gzip.compress(bytes(1024)))\n";
    auto const result = run({"python3", "-c", script, archive.string(), std::to_string(size)});
    if (!result.ok()) throw std::runtime_error("python3: " + result.err);
    return read(archive);
}

long peak_resident_kib(int pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
    }
    return -1;
}

ServiceOptions with_temp_dir(fs::path const& folder)
{
    ServiceOptions options;
    options.environment["TMPDIR"] = folder.string();
    return options;
}

class BackupRoutes : public ::testing::Test {
protected:
    TemporaryFolder temp;      // the service's TMPDIR
    Service service{with_temp_dir(temp.path)};
    Headers bearer = service.bearer();
    fs::path data = service.data_dir();

    void TearDown() override
    {
        if (HasFailure()) std::cerr << "---- service log ----\n" << service.log_text() << service.stderr_text();
    }

    static HttpAnswer upload_archive(Service& to, std::string const& filename, std::string const& archive, Headers headers)
    {
        std::string const boundary = "pelmoraBoundary7MA4YWxk";
        std::string body = "--" + boundary +
                           "\r\nContent-Disposition: form-data; name=\"backup_file\"; filename=\"" + filename +
                           "\"\r\nContent-Type: application/gzip\r\n\r\n" + archive + "\r\n--" + boundary + "--\r\n";
        headers.emplace_back("Content-Type", "multipart/form-data; boundary=" + boundary);
        return to.http(bhttp::verb::post, "/api/backup/import", body, headers);
    }

    HttpAnswer upload_archive(std::string const& filename, std::string const& archive)
    {
        return upload_archive(service, filename, archive, bearer);
    }

    // Theme settings, custom commands and two background images, written as their stores
    // would; a saved connection through its route, so its password is encrypted.
    void fill_items(Service& target, Headers const& headers)
    {
        auto const dir = target.data_dir();
        write(dir / "pelmora_theme_settings.json", R"({"fontSize": 15, "background": "a.png"})");
        write(dir / "customcmd.json", R"([{"id": "cmd_1", "name": "列表", "command": "ls -la"}])");
        write(dir / "backgrounds" / "a.png", common::random_bytes(3000));
        write(dir / "backgrounds" / "b.png", common::random_bytes(3 * 1024 * 1024));   // above 1 MiB
        Json const config{{"name", "NAS 2"}, {"host", "10.0.0.2"}, {"port", 22}, {"username", "admin"},
                          {"password", "pa55 word"}};
        auto const created = target.http(bhttp::verb::post, "/api/remote-configs", config.dump(), headers).json();
        ASSERT_EQ(created["success"], true) << created.dump();
    }
};

TEST_F(BackupRoutes, ExportThenImportOnAFreshServiceRestoresEveryItem)
{
    fill_items(service, bearer);
    // Whole seconds: the archive keeps modification times to the second.
    auto const past = std::chrono::floor<std::chrono::seconds>(fs::file_time_type::clock::now() - std::chrono::hours(24 * 100));
    fs::last_write_time(data / "backgrounds" / "a.png", past);
    auto const exported_items = items_of(data);

    auto const download = service.http(bhttp::verb::get, "/api/backup/export", "", bearer);

    ASSERT_EQ(download.status, 200u) << download.body;
    EXPECT_EQ(download.headers.at("content-type"), "application/gzip");
    std::smatch name;
    auto const& disposition = download.headers.at("content-disposition");
    ASSERT_TRUE(std::regex_match(disposition, name,
                                 std::regex(R"(attachment; filename="(pelmora_backup_\d{8}_\d{6}\.tar\.gz)\")")))
        << disposition;
    EXPECT_TRUE(eventually([&] { return fs::is_empty(temp.path); })) << "left: " << names_in(temp.path).size();

    TemporaryFolder other_temp;
    Service other{with_temp_dir(other_temp.path)};
    auto const other_bearer = other.bearer();
    auto const other_auth = read(other.data_dir() / "pelmora_auth.json");

    auto const imported = upload_archive(other, name[1].str(), download.body, other_bearer);

    EXPECT_EQ(imported.json(), (Json{{"success", true}, {"message", "备份导入成功"}}));
    EXPECT_EQ(items_of(other.data_dir()), exported_items);
    EXPECT_EQ(fs::last_write_time(other.data_dir() / "backgrounds" / "a.png"), past);
    EXPECT_EQ(read(other.data_dir() / "pelmora_auth.json"), other_auth);
    auto const listed = other.http(bhttp::verb::get, "/api/remote-configs", "", other_bearer).json();
    ASSERT_EQ(listed["configs"].size(), 1u) << listed.dump();
    EXPECT_EQ(listed["configs"].begin().value()["password"], "pa55 word");
    EXPECT_TRUE(fs::is_empty(other_temp.path));
}

TEST_F(BackupRoutes, ArchiveHoldingOnlyCustomCommandsReplacesOnlyThatFile)
{
    fill_items(service, bearer);
    auto items = items_of(data);
    TemporaryFolder source;
    write(source.path / "customcmd.json", "not json {");

    auto const answer = upload_archive("only.tgz", pack(source.path));

    EXPECT_EQ(answer.json()["success"], true) << answer.body;
    items["customcmd.json"] = "not json {";
    EXPECT_EQ(items_of(data), items);
    auto const listed = service.http(bhttp::verb::get, "/api/custom-commands", "", bearer).json();
    EXPECT_EQ(listed["commands"], Json::array()) << listed.dump();
    auto const log = service.log_text();
    for (auto const* skipped : {"pelmora_theme_settings.json", "backgrounds", "pelmora_remote_configs.json",
                                ".ssh_encrypt_key"})
        EXPECT_NE(log.find(std::string("备份中不存在此项目，跳过: ") + skipped), std::string::npos) << skipped;
    EXPECT_TRUE(fs::is_empty(temp.path));
}

TEST_F(BackupRoutes, BackgroundsBecomeExactlyTheArchiveImagesWithoutLinks)
{
    for (auto const* image : {"a.png", "b.png", "c.png"}) write(data / "backgrounds" / image, "old");
    TemporaryFolder source;
    write(source.path / "backgrounds" / "a.png", "new a");
    fs::create_symlink("/etc/passwd", source.path / "backgrounds" / "passwd.png");

    auto const answer = upload_archive("backup.tar.gz", pack(source.path));

    EXPECT_EQ(answer.json()["success"], true) << answer.body;
    EXPECT_EQ(names_in(data / "backgrounds"), std::vector<std::string>{"a.png"});
    EXPECT_EQ(read(data / "backgrounds" / "a.png"), "new a");
}

TEST_F(BackupRoutes, SymbolicLinkItemsAreSkipped)
{
    fill_items(service, bearer);
    auto items = items_of(data);
    TemporaryFolder outside;
    write(outside.path / "images" / "planted.png", "planted");
    write(outside.path / "key", "not the key");
    TemporaryFolder source;
    fs::create_directory_symlink(outside.path / "images", source.path / "backgrounds");
    fs::create_symlink(outside.path / "key", source.path / ".ssh_encrypt_key");
    write(source.path / "customcmd.json", "[]");

    auto const answer = upload_archive("backup.tar.gz", pack(source.path));

    EXPECT_EQ(answer.json()["success"], true) << answer.body;
    items["customcmd.json"] = "[]";
    EXPECT_EQ(items_of(data), items);
}

TEST_F(BackupRoutes, RefusedArchivesChangeNothingAndLeaveNothingBehind)
{
    fill_items(service, bearer);
    auto const items = items_of(data);
    TemporaryFolder source;
    write(source.path / "customcmd.json", "[]");
    auto const valid = pack(source.path);
    TemporaryFolder outside;
    struct Case {
        std::string filename;
        std::string archive;
        std::string error_start;
    };
    std::vector<Case> const cases = {
        {"backup.zip", valid, "无效的备份文件格式"},
        {"BACKUP.TAR.GZ", valid, "无效的备份文件格式"},
        {"x.tgz", "this is not a gzip tar", "tar 解压失败: "},
        {"escape.tar.gz",
         crafted("    add(t, '../escape.txt')\n"
                 "    add(t, '" + (outside.path / "absolute.txt").string() + "')\n"
                 "    add(t, 'customcmd.json', b'[]')\n"),
         "tar 解压失败: "},
        {"through-link.tar.gz",
         crafted("    add(t, 'backgrounds', kind=tarfile.SYMTYPE, link='" + outside.path.string() + "')\n"
                 "    add(t, 'backgrounds/evil.png', b'evil')\n"
                 "    add(t, 'customcmd.json', b'[]')\n"),
         "tar 解压失败: "},
    };
    for (auto const& row : cases) {
        auto const answer = upload_archive(row.filename, row.archive).json();

        EXPECT_EQ(answer["success"], false) << row.filename;
        EXPECT_TRUE(answer["error"].get<std::string>().starts_with(row.error_start)) << row.filename << ": " << answer;
        EXPECT_EQ(items_of(data), items) << row.filename;
        EXPECT_TRUE(fs::is_empty(outside.path)) << row.filename;
        EXPECT_TRUE(fs::is_empty(temp.path)) << row.filename;
    }
    EXPECT_FALSE(fs::exists(data / "escape.txt"));
    EXPECT_FALSE(fs::exists(data.parent_path() / "escape.txt"));
}

TEST_F(BackupRoutes, RequestsWithoutAValidTokenAreRefusedAndKeepNoUpload)
{
    fill_items(service, bearer);
    auto const items = items_of(data);
    TemporaryFolder source;
    write(source.path / "customcmd.json", "[]");
    auto const archive = pack(source.path);
    struct Case {
        Headers headers;
        std::string error;
    };
    std::vector<Case> const cases = {
        {{}, "缺少认证令牌"},
        {{{"Authorization", "bearer x"}}, "缺少认证令牌"},
        {{{"Authorization", "Bearer not-a-token"}}, "认证令牌无效"},
    };
    for (auto const& row : cases) {
        auto const imported = upload_archive(service, "backup.tar.gz", archive, row.headers);
        auto const exported = service.http(bhttp::verb::get, "/api/backup/export", "", row.headers);

        EXPECT_EQ(imported.status, 200u) << row.error;
        EXPECT_EQ(imported.json(), (Json{{"success", false}, {"error", row.error}}));
        EXPECT_EQ(exported.status, 401u) << row.error;
        EXPECT_EQ(exported.json(), (Json{{"detail", row.error}}));
        EXPECT_EQ(items_of(data), items) << row.error;
        EXPECT_TRUE(fs::is_empty(temp.path)) << row.error;
    }
}

TEST_F(BackupRoutes, FormWithoutTheBackupFilePartIs422)
{
    std::string const body = "--b\r\nContent-Disposition: form-data; name=\"other\"; filename=\"x.tgz\"\r\n\r\nx\r\n--b--\r\n";
    Headers headers = bearer;
    headers.emplace_back("Content-Type", "multipart/form-data; boundary=b");

    auto const answer = service.http(bhttp::verb::post, "/api/backup/import", body, headers);

    EXPECT_EQ(answer.status, 422u);
}

// Sends only the header of a request and reads the answer, as a client whose body the
// server refuses before reading it.
bhttp::response<bhttp::string_body> answer_to_header(int port, std::string const& header)
{
    asio::io_context context;
    asio::ip::tcp::socket socket(context);
    socket.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)});
    asio::write(socket, asio::buffer(header));
    boost::beast::flat_buffer buffer;
    bhttp::response<bhttp::string_body> response;
    bhttp::read(socket, buffer, response);
    return response;
}

TEST_F(BackupRoutes, OversizedUploadIsRefusedBeforeItsBodyIsRead)
{
    auto const items = items_of(data);
    auto const size = backup::import_archive_limit + backup::import_form_overhead + 1;

    auto const response = answer_to_header(
        service.port(), "POST /api/backup/import HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                        "Authorization: " + bearer[0].second + "\r\n"
                        "Content-Type: multipart/form-data; boundary=b\r\n"
                        "Content-Length: " + std::to_string(size) + "\r\n\r\n");

    EXPECT_EQ(response.result_int(), 200);
    auto const answer = Json::parse(response.body());
    EXPECT_EQ(answer["success"], false);
    EXPECT_EQ(answer["error"], "备份文件过大，最大支持 512 MiB");
    EXPECT_EQ(items_of(data), items);
    EXPECT_TRUE(fs::is_empty(temp.path));
}

TEST_F(BackupRoutes, GzipBombIsRefusedWithoutUnpackingIt)
{
    fill_items(service, bearer);
    auto const items = items_of(data);
    auto const bomb = gzip_bomb(2 * backup::unpacked_limit);
    auto const peak_before = peak_resident_kib(service.pid());

    auto const answer = upload_archive("bomb.tar.gz", bomb).json();

    EXPECT_LT(bomb.size(), 4u * 1024 * 1024);
    EXPECT_EQ(answer["success"], false);
    EXPECT_EQ(answer["error"], "备份解压后过大 (2048 MiB)，最大支持 1024 MiB");
    EXPECT_EQ(items_of(data), items);
    EXPECT_TRUE(fs::is_empty(temp.path));
    EXPECT_LT(peak_resident_kib(service.pid()) - peak_before, 16 * 1024);
}

TEST_F(BackupRoutes, ArchiveOfABrokenOffDownloadIsRemovedToo)
{
    write(data / "backgrounds" / "big.png", common::random_bytes(24 * 1024 * 1024));

    asio::io_context context;
    asio::ip::tcp::socket socket(context);
    socket.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(service.port())});
    asio::write(socket, asio::buffer("GET /api/backup/export HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: " +
                                     bearer[0].second + "\r\n\r\n"));
    std::array<char, 4096> start{};
    socket.read_some(asio::buffer(start));
    EXPECT_TRUE(std::string_view(start.data(), 15) == "HTTP/1.1 200 OK");
    EXPECT_FALSE(fs::is_empty(temp.path)) << "the archive exists while it is being sent";
    socket.close();

    EXPECT_TRUE(eventually([&] { return fs::is_empty(temp.path); }));
}

}  // namespace
