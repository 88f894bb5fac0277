// Backup export and import through the real binary, with real tar and real files. Each
// service gets its own temporary directory (TMPDIR), so leftovers of an export or an
// import can be seen.
#include "backup/backup_routes.hpp"

#include <atomic>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <gtest/gtest.h>

#include "access/totp.hpp"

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

// Creates missing parent folders and truncates a file that already exists. The stream is a
// temporary, so it is flushed and closed at the end of the statement and the file is complete when
// the next step reads it.
void write(fs::path const& path, std::string const& bytes)
{
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

std::string read(fs::path const& path) { return common::read_file(path); }

// Lists one level only, without descending. The order of a directory iterator is unspecified, so
// the names are sorted to let tests compare them with a literal vector.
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
    // Uses the status of the path itself, not of what a link points to, so a link shows up as a
    // link. A path that does not exist matches none of the branches and gets no entry, so an item
    // that appears or disappears changes the map just as changed bytes do.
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
        // The status is again taken without following links: a real folder is walked, while a link
        // to a folder is recorded by the call above and not entered.
        if (fs::is_directory(fs::symlink_status(data / name)))
            for (auto const& entry : fs::recursive_directory_iterator(data / name)) record(entry.path());
    }
    return items;
}

// Waits until the program has ended. A failed program is reported only through the result, so
// callers have to check ok() themselves.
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
    // Packing "." from inside the folder gives member names such as "./customcmd.json", and takes
    // in dot files such as .ssh_encrypt_key. Links are stored as links, because tar is not told to
    // follow them.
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
    // The caller's lines are appended inside the "with" block, so each must be indented by four
    // spaces and end with a newline. The helper writes data only for regular files; for other
    // kinds just the header with its link target goes in.
    std::string const script = "import io, sys, tarfile\n"
                               "def add(t, name, data=b'x', kind=tarfile.REGTYPE, link=''):\n"
                               "    i = tarfile.TarInfo(name); i.type = kind; i.linkname = link\n"
                               "    if kind == tarfile.REGTYPE:\n"
                               "        i.size = len(data); t.addfile(i, io.BytesIO(data))\n"
                               "    else:\n"
                               "        t.addfile(i)\n"
                               "with tarfile.open(sys.argv[1], 'w:gz') as t:\n" +
        members;
    // The archive path is passed as an argument, so it needs no quoting inside the Python text.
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
    // Gzip members written one after another unpack as one stream, which is why the zeros need
    // compressing only once. The size must be a whole number of MiB, since the shift drops the
    // rest and the data would then be shorter than the header says: 2 GiB gives 2048 repeats. The
    // last 1024 zero bytes are the two empty 512-byte blocks that end a tar.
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

// Reads the high-water mark of resident memory that Linux keeps for a process. It only rises while
// the program runs, so the difference between two readings also catches a peak that has already
// passed. Child processes are not counted. The result is -1 when the process is gone or the line
// is absent.
long peak_resident_kib(int pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        // The label "VmHWM:" is six characters long; stol skips the blanks after it and stops at
        // the unit.
        if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
    }
    return -1;
}

// The member names of a gzip tar, as tar lists them.
std::set<std::string> members_of(std::string const& archive)
{
    TemporaryFolder folder;
    write(folder.path / "a.tar.gz", archive);
    auto const listing = run({"tar", "-tzf", (folder.path / "a.tar.gz").string()});
    if (!listing.ok()) throw std::runtime_error("tar: " + listing.err);
    // A set makes the result independent of the order in the archive. Names are kept exactly as
    // printed, so folders end in a slash, as in "./backgrounds/".
    std::set<std::string> names;
    std::istringstream lines(listing.out);
    for (std::string line; std::getline(lines, line);) names.insert(line);
    return names;
}

// Answers the service gives to a cheap request, sent one after another from a thread of
// its own while it lives: the longest wait is how long the event loop was held.
class LoopProbe {
public:
    // The thread keeps a reference to the service, so the service has to outlive the probe.
    // Requests go out one at a time: if the loop is held for 300 ms, the request waiting at that
    // moment takes about that long, and that is what gets recorded.
    explicit LoopProbe(Service& service)
        : thread_([this, &service] {
              while (!stop_) {
                  auto const start = std::chrono::steady_clock::now();
                  service.http(bhttp::verb::get, "/api/auth/check");
                  auto const took =
                      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
                  // Loading and storing in two steps is enough here, because this thread is the
                  // only writer; the atomic just lets the test read the value.
                  longest_ = std::max(longest_.load(), took.count());
                  ++answers_;
                  // The pause lies outside the measured time, so it limits the request rate
                  // without adding to the longest wait.
                  std::this_thread::sleep_for(std::chrono::milliseconds(5));
              }
          })
    {
    }
    ~LoopProbe() { stop(); }
    // Joining waits for the request in flight, so the figures are final once this returns. A
    // second call does nothing more, which lets the destructor call it again after a test has
    // stopped the probe itself.
    void stop()
    {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    long longest_ms() const { return longest_; }
    long answers() const { return answers_; }

private:
    // Members are initialised in the order of declaration. The thread must stay last, because it
    // uses the flag and the counters as soon as it starts.
    std::atomic<bool> stop_ = false;
    std::atomic<long> longest_ = 0;
    std::atomic<long> answers_ = 0;
    std::thread thread_;
};

// Gives an empty text when no audit log exists yet, so a search in it fails as an ordinary
// expectation and not with an exception from reading.
std::string audit_text(fs::path const& data)
{
    std::error_code ec;
    return fs::exists(data / "pelmora_audit.log", ec) ? read(data / "pelmora_audit.log") : std::string();
}

ServiceOptions with_temp_dir(fs::path const& folder)
{
    ServiceOptions options;
    options.environment["TMPDIR"] = folder.string();
    return options;
}

// GoogleTest builds a new fixture for each test, so each one starts with its own service, data
// directory and temporary directory. The member order matters: the temporary directory must exist
// before the service is started with its path, and the token and data path come from the running
// service. Destruction runs in reverse, so the service goes before its TMPDIR.
class BackupRoutes : public ::testing::Test {
protected:
    TemporaryFolder temp;  // the service's TMPDIR
    Service service{with_temp_dir(temp.path)};
    Headers bearer = service.bearer();
    fs::path data = service.data_dir();

    void TearDown() override
    {
        // This runs before the fixture's members are destroyed, so the service's log and error
        // output can still be fetched. They are printed only for a failed test.
        if (HasFailure()) std::cerr << "---- service log ----\n" << service.log_text() << service.stderr_text();
    }

    // The current password goes with every import unless `fields` names one already.
    static HttpAnswer upload_archive(Service& to, std::string const& filename, std::string const& archive,
                                     Headers headers, std::optional<std::string> const& passphrase = std::nullopt,
                                     Headers fields = {})
    {
        // The boundary must not occur in the archive bytes, or the form would be split in the
        // wrong place.
        std::string const boundary = "pelmoraBoundary7MA4YWxk";
        std::string body;
        if (passphrase) fields.emplace_back("passphrase", *passphrase);
        // Only the presence of the field counts, not its value. A test can therefore send an empty
        // password on purpose, and it is not replaced by the right one.
        bool const has_password =
            std::any_of(fields.begin(), fields.end(), [](auto const& field) { return field.first == "password"; });
        if (!has_password) fields.emplace_back("password", Service::password);
        // The text fields are placed in front of the file part, in the order given, with the
        // passphrase after the caller's own fields.
        for (auto const& [name, value] : fields)
            body +=
                "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value + "\r\n";
        // The line break after the archive belongs to the closing delimiter, so the server gets
        // the archive bytes unchanged.
        body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"backup_file\"; filename=\"" + filename +
            "\"\r\nContent-Type: application/gzip\r\n\r\n" + archive + "\r\n--" + boundary + "--\r\n";
        // The headers were taken by value, so the caller's token list does not collect a content
        // type with each upload.
        headers.emplace_back("Content-Type", "multipart/form-data; boundary=" + boundary);
        return to.http(bhttp::verb::post, "/api/backup/import", body, headers);
    }

    HttpAnswer upload_archive(std::string const& filename, std::string const& archive)
    {
        return upload_archive(service, filename, archive, bearer);
    }

    // An export with the current password again (and a passphrase when given).
    static HttpAnswer export_archive(Service& from, Headers headers, std::string const& passphrase = {})
    {
        Json body{{"password", Service::password}};
        // An empty passphrase is left out of the JSON altogether, which asks for a plain export
        // and not for one encrypted with an empty phrase.
        if (!passphrase.empty()) body["passphrase"] = passphrase;
        headers.emplace_back("Content-Type", "application/json");
        return from.http(bhttp::verb::post, "/api/backup/export", body.dump(), headers);
    }

    HttpAnswer export_archive(std::string const& passphrase = {})
    {
        return export_archive(service, bearer, passphrase);
    }

    // Theme settings, custom commands and two background images, written as their stores
    // would; a saved connection through its route, so its password is encrypted.
    void fill_items(Service& target, Headers const& headers)
    {
        auto const dir = target.data_dir();
        write(dir / "pelmora_theme_settings.json", R"({"fontSize": 15, "background": "a.png"})");
        write(dir / "customcmd.json", R"([{"id": "cmd_1", "name": "列表", "command": "ls -la"}])");
        write(dir / "backgrounds" / "a.png", common::random_bytes(3000));
        write(dir / "backgrounds" / "b.png", common::random_bytes(3 * 1024 * 1024));  // above 1 MiB
        // Going through the route also brings about pelmora_remote_configs.json and
        // .ssh_encrypt_key, which later tests expect to find in the export.
        Json const config{
            {"name", "NAS 2"}, {"host", "10.0.0.2"}, {"port", 22}, {"username", "admin"}, {"password", "pa55 word"}};
        auto const created = target.http(bhttp::verb::post, "/api/remote-configs", config.dump(), headers).json();
        // A failed ASSERT leaves only this helper. The test that called it is marked as failed but
        // carries on.
        ASSERT_EQ(created["success"], true) << created.dump();
    }
};

// Moves a full set of items from one service to a second, independent one and compares the two
// data directories byte for byte. It then reads the connections through the second service's
// route, which shows that the running service really uses the restored files.
TEST_F(BackupRoutes, ExportThenImportOnAFreshServiceRestoresEveryItem)
{
    fill_items(service, bearer);
    // A connection that goes through the first one, and a port forward of the first.
    auto const first_id =
        service.http(bhttp::verb::get, "/api/remote-configs", "", bearer).json()["configs"].begin().key();
    Json const via{{"name", "via NAS 2"}, {"host", "10.0.0.3"}, {"port", 22},
                   {"username", "admin"}, {"password", "x"},    {"jump_host", first_id}};
    // The second connection names the first by its id, so the link between them survives only if
    // the import keeps ids unchanged.
    ASSERT_EQ(service.http(bhttp::verb::post, "/api/remote-configs", via.dump(), bearer).json()["success"], true);
    Json const forward{{"listen_port", 8081}, {"target_host", "router"}, {"target_port", 80}};
    ASSERT_EQ(service.http(bhttp::verb::post, "/api/remote-configs/" + first_id + "/forwards", forward.dump(), bearer)
                  .json()["success"],
              true);
    // Whole seconds: the archive keeps modification times to the second.
    auto const past =
        std::chrono::floor<std::chrono::seconds>(fs::file_time_type::clock::now() - std::chrono::hours(24 * 100));
    // A date 100 days back cannot be mistaken for the time of the import, so the later comparison
    // fails if the restore stamps files anew.
    fs::last_write_time(data / "backgrounds" / "a.png", past);
    // Taken after the last change to the data and before the export, so it describes exactly what
    // the archive should hold.
    auto const exported_items = items_of(data);

    auto const download = export_archive();

    ASSERT_EQ(download.status, 200u) << download.body;
    EXPECT_EQ(download.headers.at("content-type"), "application/gzip");
    // The match results point into the disposition text, so that text has to stay alive until the
    // captured file name is used for the upload below.
    std::smatch name;
    auto const& disposition = download.headers.at("content-disposition");
    ASSERT_TRUE(std::regex_match(disposition, name,
                                 std::regex(R"(attachment; filename="(pelmora_backup_\d{8}_\d{6}\.tar\.gz)\")")))
        << disposition;
    // The client can have the whole answer a moment before the service removes its archive, so the
    // check polls. The import below is checked at once, since its temporary files must be gone
    // when it answers.
    EXPECT_TRUE(eventually([&] { return fs::is_empty(temp.path); })) << "left: " << names_in(temp.path).size();

    TemporaryFolder other_temp;
    Service other{with_temp_dir(other_temp.path)};
    auto const other_bearer = other.bearer();
    // The login data is not one of the five items. Keeping a copy lets the test show that the
    // import leaves the target's own login alone.
    auto const other_auth = read(other.data_dir() / "pelmora_auth.json");

    auto const imported = upload_archive(other, name[1].str(), download.body, other_bearer);

    EXPECT_EQ(imported.json(), (Json{{"success", true}, {"message", "备份导入成功"}}));
    EXPECT_EQ(items_of(other.data_dir()), exported_items);
    EXPECT_EQ(fs::last_write_time(other.data_dir() / "backgrounds" / "a.png"), past);
    EXPECT_EQ(read(other.data_dir() / "pelmora_auth.json"), other_auth);
    auto const listed = other.http(bhttp::verb::get, "/api/remote-configs", "", other_bearer).json();
    ASSERT_EQ(listed["configs"].size(), 2u) << listed.dump();
    // The password is stored encrypted, so getting the plain text back here needs the key file
    // restored along with the configurations and put to use without a restart.
    EXPECT_EQ(listed["configs"][first_id]["password"], "pa55 word");
    EXPECT_EQ(listed["configs"][first_id]["forwards"][0]["target_host"], "router");
    // Of the two connections, the one that is not the first must be the one that goes through it.
    for (auto const& [id, config] : listed["configs"].items()) {
        if (id != first_id) {
            EXPECT_EQ(config["jump_host"], first_id) << config.dump();
        }
    }
    EXPECT_TRUE(fs::is_empty(other_temp.path));
}

// The archive holds only custom commands, so any change to the second factor can come only from
// the form fields. The test goes through a plain restore, two refused requests to clear it, and
// one that succeeds.
TEST_F(BackupRoutes, RestoreKeepsTheSecondFactorUnlessAskedToClearItWithACode)
{
    namespace totp = access_control::totp;
    auto const setup = service
                           .http(bhttp::verb::post, "/api/auth/second-factor/setup",
                                 Json{{"password", Service::password}}.dump(), bearer)
                           .json();
    auto const key = totp::base32_decode(setup.value("secret", "")).value();
    // Computes the code for a time step counted from now, where 0 is the current step, negative
    // numbers are past steps and positive ones future steps.
    auto const code_at = [&key](int steps) {
        return totp::code_for_step(key, totp::step_at(std::chrono::system_clock::now()) + steps);
    };
    auto const enabled = service
                             .http(bhttp::verb::post, "/api/auth/second-factor/enable",
                                   Json{{"code", code_at(0)}, {"password", Service::password}}.dump(), bearer)
                             .json();
    ASSERT_EQ(enabled["success"], true) << enabled.dump();
    // Enabling the second factor hands out a new token, and all later requests in this test use
    // that one in place of the fixture's.
    Headers const renewed{{"Authorization", "Bearer " + enabled["token"].get<std::string>()}};
    auto const is_on = [&] {
        return service.http(bhttp::verb::get, "/api/auth/second-factor", "", renewed).json()["enabled"];
    };
    TemporaryFolder source;
    write(source.path / "customcmd.json", "[]");
    auto const archive = pack(source.path);

    // Without the field that asks for clearing, the import needs no code and the second factor
    // stays on.
    EXPECT_EQ(upload_archive(service, "a.tgz", archive, renewed).json()["success"], true);
    EXPECT_EQ(is_on(), true);

    // Both codes are computed once, before the loop. The wrong one is three steps old at that
    // point, and time spent in the loop only makes it older.
    struct Row {
        char const* what;
        std::string code;
        char const* error;
    } const rows[] = {{"no code", "", "请输入两步验证码"}, {"wrong code", code_at(-3), "两步验证码错误"}};
    for (auto const& row : rows) {
        // This text differs from the "[]" in the archive, so a restore that ran before the code
        // was checked would be noticed.
        write(data / "customcmd.json", "kept");
        auto const answer = upload_archive(service, "a.tgz", archive, renewed, std::nullopt,
                                           {{"clear_second_factor", "1"}, {"second_factor_code", row.code}});
        EXPECT_EQ(answer.json()["error"], row.error) << row.what << ": " << answer.body;
        EXPECT_EQ(is_on(), true) << row.what;
        EXPECT_EQ(read(data / "customcmd.json"), "kept") << row.what << ": nothing is restored";
    }

    // The current step's code was already used for enabling, so the code of the next step is sent,
    // which the service is expected to accept.
    auto const cleared = upload_archive(service, "a.tgz", archive, renewed, std::nullopt,
                                        {{"clear_second_factor", "1"}, {"second_factor_code", code_at(1)}});
    EXPECT_EQ(cleared.json()["success"], true) << cleared.body;
    // This also shows that the token still works after the restore: a refused request would carry
    // no "enabled" member, and null is not equal to false.
    EXPECT_EQ(is_on(), false);
    EXPECT_EQ(read(data / "customcmd.json"), "[]");
}

// The file is restored byte for byte although it is not JSON, and the command list then simply
// reads as empty. Text that does parse but breaks the rules of the store is refused instead, as a
// later test checks.
TEST_F(BackupRoutes, ArchiveHoldingOnlyCustomCommandsReplacesOnlyThatFile)
{
    fill_items(service, bearer);
    auto items = items_of(data);
    TemporaryFolder source;
    write(source.path / "customcmd.json", "not json {");

    auto const answer = upload_archive("only.tgz", pack(source.path));

    EXPECT_EQ(answer.json()["success"], true) << answer.body;
    // Only this one entry of the snapshot is altered. Comparing the whole map then proves both
    // that the file was replaced and that the other four items were left as they were.
    items["customcmd.json"] = "not json {";
    EXPECT_EQ(items_of(data), items);
    auto const listed = service.http(bhttp::verb::get, "/api/custom-commands", "", bearer).json();
    EXPECT_EQ(listed["commands"], Json::array()) << listed.dump();
    // Each item that the archive lacks must be named in the log as skipped, not treated as a
    // reason to delete or to fail.
    auto const log = service.log_text();
    for (auto const* skipped :
         {"pelmora_theme_settings.json", "backgrounds", "pelmora_remote_configs.json", ".ssh_encrypt_key"})
        EXPECT_NE(log.find(std::string("备份中不存在此项目，跳过: ") + skipped), std::string::npos) << skipped;
    EXPECT_TRUE(fs::is_empty(temp.path));
}

// The folder is replaced, not merged: b.png and c.png exist only in the old data and must vanish,
// while a.png gets the new bytes. The link inside the archive's folder is dropped without failing
// the import.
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

// Here the items themselves are links, one to a folder and one to a file. They count as nothing to
// restore, so the existing images and key stay, while the regular customcmd.json from the same
// archive is still imported.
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

// Each case must fail as a whole. The last two archives also carry a proper customcmd.json, so a
// restore that skipped the bad members and took the rest would show up in the snapshot.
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
    // The first two rows use an archive that is fine, so only the file name can be the reason; the
    // second shows that the ending is matched with regard to case. In the last row the order of
    // members matters: the link comes first, so that the next member would be written through it
    // into the outside folder.
    std::vector<Case> const cases = {
        {"backup.zip", valid, "无效的备份文件格式"},
        {"BACKUP.TAR.GZ", valid, "无效的备份文件格式"},
        {"x.tgz", "this is not a gzip tar", "tar 解压失败: "},
        {"escape.tar.gz",
         crafted("    add(t, '../escape.txt')\n"
                 "    add(t, '" +
                 (outside.path / "absolute.txt").string() +
                 "')\n"
                 "    add(t, 'customcmd.json', b'[]')\n"),
         "tar 解压失败: "},
        {"through-link.tar.gz",
         crafted("    add(t, 'backgrounds', kind=tarfile.SYMTYPE, link='" + outside.path.string() +
                 "')\n"
                 "    add(t, 'backgrounds/evil.png', b'evil')\n"
                 "    add(t, 'customcmd.json', b'[]')\n"),
         "tar 解压失败: "},
    };
    for (auto const& row : cases) {
        auto const answer = upload_archive(row.filename, row.archive).json();

        EXPECT_EQ(answer["success"], false) << row.filename;
        // Only the start is compared, because what follows is the message of tar itself.
        EXPECT_TRUE(answer["error"].get<std::string>().starts_with(row.error_start)) << row.filename << ": " << answer;
        EXPECT_EQ(items_of(data), items) << row.filename;
        // This catches the absolute member and the one that goes through the link; the line below
        // catches unpacked files and uploads left in the service's TMPDIR.
        EXPECT_TRUE(fs::is_empty(outside.path)) << row.filename;
        EXPECT_TRUE(fs::is_empty(temp.path)) << row.filename;
    }
    EXPECT_FALSE(fs::exists(data / "escape.txt"));
    EXPECT_FALSE(fs::exists(data.parent_path() / "escape.txt"));
}

// The two routes report the same problem differently: import answers 200 with success false and an
// error, export answers 401 with a detail.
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
    // The scheme is matched with regard to case, so "bearer x" counts as no token at all, while
    // "Bearer" with an unknown value counts as an invalid one.
    std::vector<Case> const cases = {
        {{}, "缺少认证令牌"},
        {{{"Authorization", "bearer x"}}, "缺少认证令牌"},
        {{{"Authorization", "Bearer not-a-token"}}, "认证令牌无效"},
    };
    for (auto const& row : cases) {
        auto const imported = upload_archive(service, "backup.tar.gz", archive, row.headers);
        auto const exported = export_archive(service, row.headers);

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
    // Built by hand, because the upload helper always names its part backup_file. The part does
    // have a file name, so it is the field name alone that does not fit.
    std::string const body =
        "--b\r\nContent-Disposition: form-data; name=\"other\"; filename=\"x.tgz\"\r\n\r\nx\r\n--b--\r\n";
    Headers headers = bearer;
    headers.emplace_back("Content-Type", "multipart/form-data; boundary=b");

    auto const answer = service.http(bhttp::verb::post, "/api/backup/import", body, headers);

    EXPECT_EQ(answer.status, 422u);
}

// Sends only the header of a request and reads the answer, as a client whose body the
// server refuses before reading it.
bhttp::response<bhttp::string_body> answer_to_header(int port, std::string const& header)
{
    // Uses blocking calls without a time limit, so a server that waited for the announced body
    // would hang the test here. The header passed in must end with an empty line.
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
    // One byte more than the archive limit and the allowance for the form together. The size is
    // only announced in Content-Length, and no body follows, so the refusal can rest on the header
    // alone.
    auto const size = backup::import_archive_limit + backup::import_form_overhead + 1;

    auto const response = answer_to_header(service.port(),
                                           "POST /api/backup/import HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                           "Authorization: " +
                                               bearer[0].second +
                                               "\r\n"
                                               "Content-Type: multipart/form-data; boundary=b\r\n"
                                               "Content-Length: " +
                                               std::to_string(size) + "\r\n\r\n");

    EXPECT_EQ(response.result_int(), 200);
    auto const answer = Json::parse(response.body());
    EXPECT_EQ(answer["success"], false);
    EXPECT_EQ(answer["error"], "备份文件过大，最大支持 512 MiB");
    EXPECT_EQ(items_of(data), items);
    EXPECT_TRUE(fs::is_empty(temp.path));
}

// The message shows the numbers: the limit is 1024 MiB, and the archive unpacks to twice that,
// 2048 MiB, while it is itself only about 2 MiB long.
TEST_F(BackupRoutes, GzipBombIsRefusedWithoutUnpackingIt)
{
    fill_items(service, bearer);
    auto const items = items_of(data);
    auto const bomb = gzip_bomb(2 * backup::unpacked_limit);
    // Read after the archive has been built and just before the upload, so that the difference
    // covers the import alone. Building it costs the service nothing, as it happens in the test
    // and in Python.
    auto const peak_before = peak_resident_kib(service.pid());

    auto const answer = upload_archive("bomb.tar.gz", bomb).json();

    EXPECT_LT(bomb.size(), 4u * 1024 * 1024);
    EXPECT_EQ(answer["success"], false);
    EXPECT_EQ(answer["error"], "备份解压后过大 (2048 MiB)，最大支持 1024 MiB");
    EXPECT_EQ(items_of(data), items);
    EXPECT_TRUE(fs::is_empty(temp.path));
    // Both values are in KiB, so the service may grow by less than 16 MiB. That leaves room for
    // handling the upload but not for holding the unpacked data.
    EXPECT_LT(peak_resident_kib(service.pid()) - peak_before, 16 * 1024);
}

TEST_F(BackupRoutes, ArchiveOfABrokenOffDownloadIsRemovedToo)
{
    // Random bytes do not compress, so the archive stays near 24 MiB. That is meant to be more
    // than the socket buffers take in, so that the service is still sending when the client goes
    // away.
    write(data / "backgrounds" / "big.png", common::random_bytes(24 * 1024 * 1024));

    asio::io_context context;
    asio::ip::tcp::socket socket(context);
    socket.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(service.port())});
    std::string const body = Json{{"password", Service::password}}.dump();
    // The request text is a temporary that lives until the end of this statement. That is long
    // enough, because the write is synchronous.
    asio::write(
        socket,
        asio::buffer("POST /api/backup/export HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: " + bearer[0].second +
                     "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                     "\r\n\r\n" + body));
    // Takes a few bytes only, to know that the answer has begun, and leaves the rest unread. The
    // status line compared below is 15 characters long.
    std::array<char, 4096> start{};
    socket.read_some(asio::buffer(start));
    EXPECT_TRUE(std::string_view(start.data(), 15) == "HTTP/1.1 200 OK");
    EXPECT_FALSE(fs::is_empty(temp.path)) << "the archive exists while it is being sent";
    socket.close();

    // The service learns of the closed connection only when its sending fails, so the removal may
    // come a little later.
    EXPECT_TRUE(eventually([&] { return fs::is_empty(temp.path); }));
}

// Puts links, a pipe and files of another owner among the items. The export must still succeed
// with the service's own files, leave out the others, and name what it skipped in the log and in
// the audit log.
TEST_F(BackupRoutes, ExportTakesOnlyTheServicesOwnRegularFilesAndFoldersAndNoLinks)
{
    fill_items(service, bearer);
    TemporaryFolder outside;
    write(outside.path / "shadow", "root secret");
    fs::permissions(outside.path / "shadow", static_cast<fs::perms>(0600));
    // What the shells' account (UID 1000) can plant in a shared data directory.
    auto const planted_by_account = [](fs::path const& path) {
        // Changes the owner of the path itself, without following a link. Giving a file to another
        // user needs root or the matching capability, so the test fails here when run without it.
        ASSERT_EQ(::lchown(path.c_str(), 1000, 1000), 0) << path;
    };
    // The link can be created only once the file of that name is gone.
    fs::remove(data / "customcmd.json");
    fs::create_symlink(outside.path / "shadow", data / "customcmd.json");
    fs::remove(data / "pelmora_theme_settings.json");
    write(data / "pelmora_theme_settings.json", R"({"planted": true})");
    planted_by_account(data / "pelmora_theme_settings.json");
    fs::create_symlink(outside.path / "shadow", data / "backgrounds" / "link.png");
    // Opening a pipe for reading normally blocks until someone writes to it, so an export that
    // tried to read this entry could hang.
    ASSERT_EQ(::mkfifo((data / "backgrounds" / "pipe.png").c_str(), 0600), 0);
    write(data / "backgrounds" / "theirs.png", "theirs");
    planted_by_account(data / "backgrounds" / "theirs.png");
    // Only the folder is handed to the other account; inner.png keeps the owner it was created
    // with. It must be left out all the same, because the export does not enter a folder of
    // another owner.
    write(data / "backgrounds" / "theirs" / "inner.png", "inner");
    planted_by_account(data / "backgrounds" / "theirs");

    auto const download = export_archive();

    ASSERT_EQ(download.status, 200u) << download.body;
    auto const members = members_of(download.body);
    for (auto const* kept :
         {"./backgrounds/a.png", "./backgrounds/b.png", "./pelmora_remote_configs.json", "./.ssh_encrypt_key"})
        EXPECT_TRUE(members.contains(kept)) << kept;
    for (auto const* left :
         {"./customcmd.json", "./pelmora_theme_settings.json", "./backgrounds/link.png", "./backgrounds/pipe.png",
          "./backgrounds/theirs.png", "./backgrounds/theirs/", "./backgrounds/theirs/inner.png"})
        EXPECT_FALSE(members.contains(left)) << left;
    auto const log = service.log_text();
    for (auto const* left : {"customcmd.json", "backgrounds/link.png", "backgrounds/pipe.png", "backgrounds/theirs"})
        EXPECT_NE(log.find("备份跳过不属于本服务的项目: " + (data / left).string()), std::string::npos) << left;
    auto const audit = audit_text(data);
    EXPECT_NE(audit.find(R"("event":"backup_export")"), std::string::npos) << audit;
    // The audit entry gives the full path together with the reason for leaving it out.
    EXPECT_NE(audit.find((data / "customcmd.json").string() + " (symbolic link)"), std::string::npos) << audit;
}

// First goes through requests that must be refused without creating an archive, then makes one
// proper export. At the end the audit log must hold both the refusal and the export.
TEST_F(BackupRoutes, ExportAsksForTheCurrentPasswordAgain)
{
    fill_items(service, bearer);
    auto with_json = bearer;
    with_json.emplace_back("Content-Type", "application/json");
    struct Case {
        bhttp::verb method;
        std::string body;
        unsigned status;
        std::string detail;
    };
    // The rows also fix the order of the checks. In the fifth, "x" is not the current password,
    // yet the complaint is about "short", whose 5 characters are fewer than the 8 required, so the
    // form of the request is checked before the password.
    std::vector<Case> const cases = {
        {bhttp::verb::get, "", 405, R"(导出备份需要再次输入当前密码: 请用 POST 发送 JSON {"password": ...})"},
        {bhttp::verb::post, "{}", 400, "请输入当前密码"},
        {bhttp::verb::post, "not json", 400, R"(请求格式错误：需要 JSON 对象 {"password": ...})"},
        {bhttp::verb::post, R"({"password": 7})", 400, "请求格式错误：password 必须是文本"},
        {bhttp::verb::post, R"({"password": "x", "passphrase": "short"})", 400, "备份密码短语至少需要 8 个字符"},
        {bhttp::verb::post, R"({"password": "not-the-password"})", 403, "密码错误"},
    };
    for (auto const& row : cases) {
        auto const answer = service.http(row.method, "/api/backup/export", row.body, with_json);

        EXPECT_EQ(answer.status, row.status) << row.body;
        EXPECT_EQ(answer.json(), (Json{{"detail", row.detail}})) << row.body;
    }
    EXPECT_TRUE(names_in(temp.path).empty()) << "nothing was exported";

    EXPECT_EQ(export_archive().status, 200u);
    auto const audit = audit_text(data);
    EXPECT_NE(audit.find(R"("event":"backup_export_refused","client":"127.0.0.1","detail":"密码错误")"),
              std::string::npos)
        << audit;
    EXPECT_NE(audit.find(R"("event":"backup_export")"), std::string::npos) << audit;
    // The word struct is needed here, because stat is also the name of the function called below.
    struct stat info { };
    ASSERT_EQ(::stat((data / "pelmora_audit.log").c_str(), &info), 0);
    // The mask removes the file type bits, so that only the permissions are compared: read and
    // write for the owner and nothing for others.
    EXPECT_EQ(info.st_mode & 07777, 0600u);
}

TEST_F(BackupRoutes, ImportAsksForTheCurrentPasswordAgain)
{
    fill_items(service, bearer);
    auto const items = items_of(data);
    TemporaryFolder source;
    write(source.path / "customcmd.json", "[]");
    auto const archive = pack(source.path);
    // An empty password and a wrong one get different messages. The upload helper sends the empty
    // one as it is, since the field is present.
    struct Row {
        char const* password;
        char const* error;
    } const rows[] = {{"", "请输入当前密码"}, {"not-the-password", "密码错误"}};

    for (auto const& row : rows) {
        auto const answer =
            upload_archive(service, "a.tgz", archive, bearer, std::nullopt, {{"password", row.password}});

        EXPECT_EQ(answer.json(), (Json{{"success", false}, {"error", row.error}})) << row.password;
        EXPECT_EQ(items_of(data), items) << row.password;
        EXPECT_TRUE(fs::is_empty(temp.path)) << row.password;
    }
    EXPECT_NE(audit_text(data).find(R"("event":"backup_import_refused","client":"127.0.0.1","detail":"密码错误")"),
              std::string::npos)
        << audit_text(data);
    // The same archive goes through with the right password, so the refusals above were not caused
    // by its content.
    EXPECT_EQ(upload_archive("a.tgz", archive).json()["success"], true);
}

// Stores that no route would write are refused whole before anything is replaced: their
// text would reach tmux session names and ssh configurations.
TEST_F(BackupRoutes, RestoredStoresThatBreakTheRulesOfTheirRoutesAreRefused)
{
    fill_items(service, bearer);
    auto const items = items_of(data);
    // Taken from the file and not from the route, so the copies have the stored form, which is
    // what an archive contains.
    auto const stored = Json::parse(read(data / "pelmora_remote_configs.json"));
    auto const id = stored.begin().key();
    // Returns the whole store with one change to its only connection. All else stays as the
    // service wrote it, so the error in the answer must come from that change.
    auto const with = [&](std::function<void(Json&)> const& change) {
        auto copy = stored;
        change(copy[id]);
        return copy.dump(2);
    };
    // A forward that is valid in all its members; the next helper replaces exactly one of them for
    // each row.
    Json const forward{{"id", "fwd_0011aabb"},
                       {"listen_port", 8081},
                       {"target_host", "router"},
                       {"target_port", 80},
                       {"all_interfaces", false}};
    auto const with_forward = [&](char const* member, Json value) {
        return with([&](Json& config) {
            auto changed = forward;
            changed[member] = std::move(value);
            config["forwards"] = Json::array({changed});
        });
    };
    // Messages name the connection by its id, except when the id itself is invalid. Two examples:
    // a jump_host set to the connection's own id gives the chain "NAS 2 -> NAS 2", and port 80 is
    // refused for listening, where the range starts at 1024, though it is allowed as a target.
    // Commands are counted from 1, so a fault in the second entry is reported as number 2.
    struct Row {
        char const* file;
        std::string content;
        std::string error;
    } const rows[] = {
        {"pelmora_remote_configs.json", Json{{"remote_#(id)", stored[id]}}.dump(),
         "备份中的远程连接配置无效: 配置 (id 无效): id 无效"},
        {"pelmora_remote_configs.json", with([](Json& c) { c["host"] = "h\n    ProxyCommand sh"; }),
         "备份中的远程连接配置无效: 配置 " + id + ": 主机地址无效"},
        {"pelmora_remote_configs.json", with([](Json& c) { c["username"] = "a b"; }),
         "备份中的远程连接配置无效: 配置 " + id + ": 用户名无效"},
        {"pelmora_remote_configs.json", with([](Json& c) { c["port"] = 70000; }),
         "备份中的远程连接配置无效: 配置 " + id + ": 端口必须在 1-65535 范围内"},
        {"pelmora_remote_configs.json", with([&](Json& c) { c["jump_host"] = id; }),
         "备份中的远程连接配置无效: 配置 " + id + ": 跳板机链路形成循环: NAS 2 -> NAS 2"},
        {"pelmora_remote_configs.json", with([](Json& c) { c["jump_host"] = "gone"; }),
         "备份中的远程连接配置无效: 配置 " + id + ": 跳板机配置不存在: gone"},
        {"pelmora_remote_configs.json", with_forward("id", "fwd_#(id)"),
         "备份中的远程连接配置无效: 配置 " + id + ": 端口转发: id 无效"},
        {"pelmora_remote_configs.json", with_forward("target_host", "h\nLocalCommand x"),
         "备份中的远程连接配置无效: 配置 " + id + ": 端口转发: 目标主机无效"},
        {"pelmora_remote_configs.json", with_forward("listen_port", 80),
         "备份中的远程连接配置无效: 配置 " + id + ": 端口转发: NAS 端口必须在 1024-65535 范围内"},
        {"pelmora_remote_configs.json", with_forward("target_port", "80; x"),
         "备份中的远程连接配置无效: 配置 " + id + ": 端口转发: 目标端口必须在 1-65535 范围内"},
        {"customcmd.json", R"({"commands": [{"name": "ok", "code": "ls"}, {"name": "", "code": "ls"}]})",
         "备份中的自定义命令无效: 第 2 条: 命令名称和内容不能为空"},
        {"customcmd.json", R"({"commands": [{"name": "ok", "code": 5}]})",
         "备份中的自定义命令无效: 第 1 条: code: a string is required"},
    };

    for (auto const& row : rows) {
        // A new folder for each row, so that the file of an earlier row does not end up in a later
        // archive.
        TemporaryFolder source;
        write(source.path / row.file, row.content);
        // A valid item goes along with the invalid one. The unchanged snapshot then shows that all
        // stores are checked before the first file is replaced.
        write(source.path / "pelmora_theme_settings.json", R"({"fontSize": 20})");

        auto const answer = upload_archive("b.tar.gz", pack(source.path)).json();

        EXPECT_EQ(answer, (Json{{"success", false}, {"error", row.error}})) << row.content;
        EXPECT_EQ(items_of(data), items) << row.content << ": nothing is replaced";
        EXPECT_TRUE(fs::is_empty(temp.path)) << row.content;
    }
}

// Checks the encrypted format from both sides: the openssl program can open the export, and the
// service can read it back. Only the matching passphrase leads to a restore.
TEST_F(BackupRoutes, EncryptedExportOpensWithOpenSslAndImportsOnlyWithItsPassphrase)
{
    fill_items(service, bearer);
    auto const items = items_of(data);
    std::string const passphrase = "correct horse battery";

    auto const download = export_archive(passphrase);

    ASSERT_EQ(download.status, 200u) << download.body;
    std::smatch name;
    auto const& disposition = download.headers.at("content-disposition");
    ASSERT_TRUE(std::regex_match(disposition, name,
                                 std::regex(R"(attachment; filename="(pelmora_backup_\d{8}_\d{6}\.tar\.gz\.enc)\")")))
        << disposition;
    // This is the marker that openssl enc puts at the start of salted output, before the salt.
    EXPECT_TRUE(download.body.starts_with("Salted__"));
    // By hand, with the Debian tools.
    TemporaryFolder by_hand;
    write(by_hand.path / "backup.tar.gz.enc", download.body);
    // Cipher, key derivation and iteration count are not recorded in the file, so they must be
    // given here exactly as the export uses them. If one of them changes in the service, this
    // command and backups made earlier no longer open.
    auto const decrypted =
        run({"openssl", "enc", "-d", "-aes-256-cbc", "-pbkdf2", "-iter", "600000", "-pass", "pass:" + passphrase, "-in",
             (by_hand.path / "backup.tar.gz.enc").string(), "-out", (by_hand.path / "backup.tar.gz").string()});
    ASSERT_TRUE(decrypted.ok()) << decrypted.err;
    EXPECT_TRUE(members_of(read(by_hand.path / "backup.tar.gz")).contains("./customcmd.json"));

    // Makes the data differ from the backup. Without this, the final comparison would hold even if
    // the last import did nothing.
    write(data / "customcmd.json", "[]");
    struct Case {
        std::optional<std::string> passphrase;
        Json answer;
    };
    // The successful row has to come last, since it is the one that brings the snapshot's content
    // back.
    std::vector<Case> const cases = {
        {std::nullopt, {{"success", false}, {"error", "备份文件已加密，请输入导出时设置的密码短语"}}},
        {"wrong horse battery", {{"success", false}, {"error", "密码短语错误，或备份文件已损坏"}}},
        {passphrase, {{"success", true}, {"message", "备份导入成功"}}},
    };
    for (auto const& row : cases) {
        auto const answer = upload_archive(service, name[1].str(), download.body, bearer, row.passphrase);
        EXPECT_EQ(answer.json(), row.answer) << row.passphrase.value_or("(none)");
    }
    // Equality means that the changed customcmd.json was restored and that the two refused
    // attempts left no lasting trace.
    EXPECT_EQ(items_of(data), items);
    EXPECT_TRUE(eventually([&] { return fs::is_empty(temp.path); })) << ::testing::PrintToString(names_in(temp.path));
}

// Sends one archive over the member limit and one below it while a second thread keeps timing a
// cheap request. This checks the limit and also that neither import keeps the service from
// answering others.
TEST_F(BackupRoutes, ArchivesWithTooManyMembersAreRefusedAndNoImportHoldsTheLoop)
{
    fill_items(service, bearer);
    auto const items = items_of(data);
    auto const many = crafted("    for i in range(20000): add(t, 'backgrounds/%d.png' % i)\n");
    // Has 4500 images and one more file, 4501 members in all, which stays below the limit of 5000
    // and still gives the import plenty to do.
    auto const large = crafted("    for i in range(4500): add(t, 'backgrounds/%d.png' % i)\n"
                               "    add(t, 'customcmd.json', b'[]')\n");
    long baseline = 0;
    {
        // Measures the same request for one second without an import. The later bound is relative
        // to this, so that a slow machine does not fail the test by itself.
        LoopProbe idle(service);
        std::this_thread::sleep_for(std::chrono::seconds(1));
        idle.stop();
        baseline = idle.longest_ms();
    }

    LoopProbe probe(service);
    auto const refused = upload_archive("many.tar.gz", many).json();
    auto const accepted = upload_archive("large.tar.gz", large).json();
    probe.stop();

    EXPECT_EQ(refused, (Json{{"success", false}, {"error", "备份文件包含的条目过多 (20000 个)，最多支持 5000 个"}}));
    EXPECT_EQ(accepted["success"], true) << accepted;
    EXPECT_EQ(names_in(data / "backgrounds").size(), 4500u);
    EXPECT_NE(items_of(data), items);
    std::cout << "loop probe: longest answer " << probe.longest_ms() << " ms over " << probe.answers()
              << " requests during the imports (idle: " << baseline << " ms)\n";
    RecordProperty("longest_answer_ms", static_cast<int>(probe.longest_ms()));
    // Without enough answers the longest wait would say little, as the probe might hardly have run
    // during the imports.
    EXPECT_GT(probe.answers(), 10);
    EXPECT_LT(probe.longest_ms(), baseline + 200) << "the event loop was held";
}

TEST_F(BackupRoutes, ImportOnAFullDiskSaysSoAndChangesNothing)
{
    // Only the data directory lies on the small disk; TMPDIR is elsewhere. The upload and its
    // unpacking therefore have room, and space runs out where the items are put in place.
    test_support::SmallDisk disk("4m");
    ASSERT_TRUE(disk.mounted);
    TemporaryFolder full_temp;
    auto options = with_temp_dir(full_temp.path);
    options.data_dir = disk.folder.path / "data";
    Service full(options);
    auto const full_bearer = full.bearer();
    write(full.data_dir() / "customcmd.json", R"([{"id": "cmd_1", "name": "kept", "command": "ls"}])");
    write(full.data_dir() / "backgrounds" / "kept.png", "kept");
    auto const items = items_of(full.data_dir());
    TemporaryFolder source;
    write(source.path / "customcmd.json", "[]");
    // Zeros compress to a few KiB, so the archive is small to send, but the image takes 8 MiB when
    // written out, twice the size of the disk.
    write(source.path / "backgrounds" / "big.png", std::string(8 * 1024 * 1024, '\0'));

    auto const answer = upload_archive(full, "big.tar.gz", pack(source.path), full_bearer);

    ASSERT_EQ(answer.status, 200u) << answer.body;
    auto const json = answer.json();
    EXPECT_EQ(json["success"], false);
    EXPECT_TRUE(json["error"].get<std::string>().starts_with("磁盘空间不足")) << json;
    EXPECT_EQ(items_of(full.data_dir()), items);
    // The snapshot covers only the five items, so folders with this prefix in the data directory
    // would go unnoticed there and are looked for separately.
    for (auto const& entry : fs::directory_iterator(full.data_dir()))
        EXPECT_FALSE(entry.path().filename().string().starts_with(".pelmora_restore_")) << entry.path();
    EXPECT_TRUE(eventually([&] { return fs::is_empty(full_temp.path); }));
    // Ends the service while the disk that holds its data directory is still mounted.
    full.stop();
}

}  // namespace
