// Files between the browser and a local terminal, through the real binary, a real shell of
// the account with UID 1000 and real sockets: what the account may not read or write is
// refused, links do not lead around that, ranges resume, folders arrive as tar.gz, uploads
// land under their name only when complete, and a large file streams with flat memory.
#include <arpa/inet.h>
#include <fstream>
#include <mutex>
#include <netinet/in.h>
#include <set>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "http/file_answers.hpp"
#include "support/service.hpp"
#include "transfer_client.hpp"

namespace {

namespace fs = std::filesystem;
using namespace test_support;
using Verb = boost::beast::http::verb;

// Drives the file routes of a running service and compares its answers with the disk, the audit
// log and /proc. The fixture opens a terminal, learns its session id and moves its shell into a
// folder owned by this account; requests then name that session, and relative paths start at the
// shell's folder. The tests must run as root, since they give files away with chown and use root's
// own files as the forbidden ones. Small helper types provide a nearly full disk, a mute server
// and a hung mount, and undo them when they go out of scope. The range test at the end calls its
// functions directly.
constexpr uid_t account_uid = 1000;

class FileTransfer : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Lets the account enter the folder whatever mode it was created with.
        fs::permissions(folder.path, fs::perms(0755));
        ASSERT_EQ(::chown(folder.path.c_str(), account_uid, account_uid), 0);
        socket = service.open_socket("/ws/terminal/files?token=" + token);
        // The id arrives as a text message such as "session_id:abc"; what follows the prefix goes
        // into the request paths.
        auto id = socket->wait_for_text([](auto const& t) { return t.starts_with("session_id:"); }, 20s);
        session = id.substr(std::string("session_id:").size());
        socket->send_text("cd '" + folder.path.string() + "'\r");
        // The shell handles the typed cd in its own time, so the listing is asked until it reports
        // the new folder. Without this wait, relative paths in a test could still start at the old
        // one.
        ASSERT_TRUE(eventually(
            [&] {
                auto answer = get("/list");
                return answer.status == 200 && answer.json()["shell_folder"] == folder.path.string();
            },
            20s))
            << get("/list").body;
    }

    // A file of the account in the shell's folder.
    fs::path account_file(std::string const& name, std::string const& text)
    {
        // The name may contain sub-folders, but they must exist already. The file is written by
        // root, so it belongs to the account only after the chown.
        auto path = folder.path / name;
        write_file(path, text);
        EXPECT_EQ(::chown(path.c_str(), account_uid, account_uid), 0);
        return path;
    }

    HttpAnswer get(std::string const& route, std::vector<std::pair<std::string, std::string>> headers = {})
    {
        headers.emplace_back("Authorization", "Bearer " + token);
        // The route is appended as it stands, so a query in it must already be percent-encoded.
        return service.http(Verb::get, "/api/files/" + session + route, {}, headers);
    }

    HttpAnswer download(std::string const& path, std::vector<std::pair<std::string, std::string>> headers = {})
    {
        // Encoding lets names with quotes, spaces or line breaks survive the query.
        return get("/download?path=" + percent_encoded(path), std::move(headers));
    }

    HttpAnswer upload(std::string const& name, std::string const& body, std::string const& conflict = {},
                      std::string const& folder_parameter = {})
    {
        std::string target = "/api/files/" + session + "/upload?name=" + percent_encoded(name);
        // Left out when empty, so the service applies its default. The value is not encoded and
        // must be a plain word such as keep_both.
        if (!conflict.empty()) target += "&conflict=" + conflict;
        if (!folder_parameter.empty()) target += "&folder=" + percent_encoded(folder_parameter);
        return service.http(Verb::post, target, body,
                            {{"Authorization", "Bearer " + token}, {"Content-Type", "application/octet-stream"}});
    }

    // Files in the folder whose name marks an upload in progress.
    int temporary_files() const
    {
        int count = 0;
        // Walks sub-folders too, and looks at the last part of each path, so the name of a parent
        // folder does not count.
        for (auto const& entry : fs::recursive_directory_iterator(folder.path))
            if (entry.path().filename().string().find(".pelmora-upload-") != std::string::npos) ++count;
        return count;
    }

    // Members are destroyed in reverse order: the socket closes first, then the service stops, and
    // the folder it worked in is removed last.
    TemporaryFolder folder;
    Service service;
    // Asks the running service, so it must stay declared after it.
    std::string token = service.token();
    std::unique_ptr<SocketClient> socket;
    std::string session;
};

TEST_F(FileTransfer, DownloadsByRelativeAndAbsolutePathWithAwkwardNames)
{
    // "..dots" begins like the parent folder but is an ordinary name, so a check for a leading
    // ".." would wrongly refuse it.
    for (std::string name : {"plain.txt", "with space.txt", "quote\"and'apostrophe", "new\nline", "..dots"}) {
        auto path = account_file(name, "content of " + name);
        auto relative = download(name);
        ASSERT_EQ(relative.status, 200u) << name << ": " << relative.body;
        EXPECT_EQ(relative.body, "content of " + name);
        EXPECT_EQ(relative.header("accept-ranges"), "bytes");
        EXPECT_NE(relative.header("content-disposition").find("filename*=UTF-8''"), std::string::npos);
        EXPECT_EQ(download(path.string()).body, "content of " + name);
    }
    // ".." is resolved by the kernel, as the account: the same file from a sub-folder's view.
    fs::create_directory(folder.path / "sub");
    EXPECT_EQ(download("sub/../plain.txt").body, "content of plain.txt");
    EXPECT_EQ(download("missing.txt").status, 404u);
}

TEST_F(FileTransfer, RefusesWhatTheAccountCannotRead)
{
    auto secret = folder.path / "root-only.txt";
    // Root's file in a folder that the account owns: the account can reach it, so the refusal has
    // to come from the file's own mode.
    write_file(secret, "secret");
    fs::permissions(secret, fs::perms::owner_read | fs::perms::owner_write);
    fs::create_symlink(secret, folder.path / "link-to-secret");
    fs::create_symlink("/root", folder.path / "link-to-root-home");
    // Lies in root's real home, outside the temporary folder, so it is removed by hand below.
    write_file("/root/.pelmora-files-test", "root's");

    for (std::string path :
         {std::string("root-only.txt"), std::string("link-to-secret"), secret.string(),
          std::string("/root/.pelmora-files-test"), std::string("link-to-root-home/.pelmora-files-test")}) {
        auto answer = download(path);
        // The same answer for direct paths and for links to them: a link gives no way around the
        // permission.
        EXPECT_EQ(answer.status, 403u) << path << ": " << answer.body;
        EXPECT_NE(answer.json()["detail"].get<std::string>().find("Permission denied"), std::string::npos);
    }
    fs::remove("/root/.pelmora-files-test");
    // A file outside home that the account may read is served.
    EXPECT_EQ(download("/etc/passwd").status, 200u);
    EXPECT_NE(read_file(service.data_dir() / "pelmora_audit.log").find("file_refused"), std::string::npos);

    // The account's identity was the working thread's for each operation only: every thread
    // of the service is root again, with the groups the service started with.
    auto const task_folder = fs::path("/proc") / std::to_string(service.pid()) / "task";
    // The search starts with a line break so that a field matches only at the start of a line. The
    // returned slice keeps that break, which is why the expected texts below begin with one.
    auto const line_of = [](std::string const& status, std::string const& field) {
        auto start = status.find("\n" + field + ":");
        return start == std::string::npos ? std::string("missing")
                                          : status.substr(start, status.find('\n', start + 1) - start);
    };
    // The thread whose id equals the process id is the main one; its groups are the reference for
    // the others.
    auto const main_groups = line_of(read_file(task_folder / std::to_string(service.pid()) / "status"), "Groups");
    for (auto const& task : fs::directory_iterator(task_folder)) {
        auto const status = read_file(task.path() / "status");
        // The four numbers are the real, effective, saved and file-system ids. Linux keeps them
        // per thread, so one worker left with the account's id would show here.
        EXPECT_EQ(line_of(status, "Uid"), "\nUid:\t0\t0\t0\t0") << task.path();
        EXPECT_EQ(line_of(status, "Gid"), "\nGid:\t0\t0\t0\t0") << task.path();
        EXPECT_EQ(line_of(status, "Groups"), main_groups) << task.path();
    }
}

TEST_F(FileTransfer, RangesResumeAndOutOfRangeAnswers416)
{
    account_file("digits.txt", "0123456789");
    struct Case {
        std::string range;
        unsigned status;
        std::string body;
        std::string content_range;
    };
    // With 10 bytes, "bytes=-3" means the last three, so it starts at 10 - 3 = 7, and an end of
    // 400 is cut to 9. Position 10 is just past the end, hence 416. Two ranges in one header are
    // ignored and the whole file comes.
    for (auto const& c : std::vector<Case>{{"bytes=4-", 206, "456789", "bytes 4-9/10"},
                                           {"bytes=2-4", 206, "234", "bytes 2-4/10"},
                                           {"bytes=-3", 206, "789", "bytes 7-9/10"},
                                           {"bytes=5-400", 206, "56789", "bytes 5-9/10"},
                                           {"bytes=10-", 416, "", "bytes */10"},
                                           {"bytes=1-2,4-5", 200, "0123456789", "<absent>"}}) {
        auto answer = download("digits.txt", {{"Range", c.range}});
        EXPECT_EQ(answer.status, c.status) << c.range;
        // The body of a 416 is left open; its content-range still has to tell the real size.
        if (c.status != 416) {
            EXPECT_EQ(answer.body, c.body) << c.range;
        }
        EXPECT_EQ(answer.header("content-range"), c.content_range) << c.range;
    }
    // A resume against a changed file (If-Range no longer matches) gets the whole file.
    auto tag = download("digits.txt").header("etag");
    // The tag still matches, so the range is honoured.
    EXPECT_EQ(download("digits.txt", {{"Range", "bytes=4-"}, {"If-Range", tag}}).status, 206u);
    // Replaces 10 bytes with 11 others. Joining the old start to the new end would give a file
    // that never existed.
    account_file("digits.txt", "abcdefghijk");
    auto changed = download("digits.txt", {{"Range", "bytes=4-"}, {"If-Range", tag}});
    EXPECT_EQ(changed.status, 200u);
    EXPECT_EQ(changed.body, "abcdefghijk");
}

TEST_F(FileTransfer, FolderArrivesAsTarGzWithWhatTheAccountCanRead)
{
    fs::create_directories(folder.path / "album" / "inner");
    account_file("album/a.txt", "A");
    account_file("album/inner/b with space.txt", "B");
    write_file(folder.path / "album" / "root-only", "hidden");
    // Owned by root and readable by its owner alone, so the account's archive cannot include it.
    fs::permissions(folder.path / "album" / "root-only", fs::perms::owner_read);
    auto answer = download("album");
    // One unreadable entry does not fail the download; it is left out of the archive.
    ASSERT_EQ(answer.status, 200u) << answer.body;
    EXPECT_EQ(answer.header("content-type"), "application/gzip");
    EXPECT_NE(answer.header("content-disposition").find("album.tar.gz"), std::string::npos);
    TemporaryFolder unpacked;
    write_file(unpacked.path / "album.tar.gz", answer.body);
    auto const command =
        "tar -xzf '" + (unpacked.path / "album.tar.gz").string() + "' -C '" + unpacked.path.string() + "'";
    // Unpacking with the system's tar also proves that the stream is complete, as a truncated
    // archive makes tar fail.
    ASSERT_EQ(std::system(command.c_str()), 0);
    EXPECT_EQ(read_file(unpacked.path / "album" / "a.txt"), "A");
    EXPECT_EQ(read_file(unpacked.path / "album" / "inner" / "b with space.txt"), "B");
    EXPECT_FALSE(fs::exists(unpacked.path / "album" / "root-only"));
    // The shell's own folder, by ".".
    EXPECT_EQ(download(".").status, 200u);
}

TEST_F(FileTransfer, ListsTheShellsFolderAsTheAccountSeesIt)
{
    // By name alone it would come after b.txt, so finding it first shows that folders are sorted
    // ahead of files.
    fs::create_directory(folder.path / "zfolder");
    account_file("b.txt", "bb");
    auto answer = get("/list");
    ASSERT_EQ(answer.status, 200u);
    auto entries = answer.json()["entries"];
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0]["name"], "zfolder");  // folders first
    EXPECT_EQ(entries[0]["type"], "folder");
    EXPECT_EQ(entries[1]["size"], 2);
    EXPECT_EQ(get("/list?path=%2Froot").status, 403u);
}

TEST_F(FileTransfer, UploadsLandAsTheAccountAndNeverOverwriteUnasked)
{
    auto answer = upload("report.txt", "first");
    ASSERT_EQ(answer.status, 200u) << answer.body;
    struct stat info { };
    ASSERT_EQ(::stat((folder.path / "report.txt").c_str(), &info), 0);
    // The service runs as root, so without a change of identity the file would belong to UID 0.
    EXPECT_EQ(info.st_uid, account_uid);
    EXPECT_EQ(info.st_mode & 0777, 0644u);
    EXPECT_EQ(read_file(folder.path / "report.txt"), "first");

    // With no conflict parameter an existing name is refused, and the next line shows that its
    // content is untouched.
    EXPECT_EQ(upload("report.txt", "second").status, 409u);
    EXPECT_EQ(read_file(folder.path / "report.txt"), "first");
    EXPECT_EQ(upload("report.txt", "second", "skip").json()["skipped"], true);
    EXPECT_EQ(upload("report.txt", "second", "keep_both").json()["name"], "report (1).txt");
    // "report (1).txt" is taken by the upload before, so the number moves on to 2.
    EXPECT_EQ(upload("report.txt", "third", "keep_both").json()["name"], "report (2).txt");
    EXPECT_EQ(upload("report.txt", "replaced", "replace").status, 200u);
    EXPECT_EQ(read_file(folder.path / "report.txt"), "replaced");
    // Replacing touches the named file alone; the numbered copy keeps its text.
    EXPECT_EQ(read_file(folder.path / "report (1).txt"), "second");

    auto conflicts =
        service.http(Verb::post, "/api/files/" + session + "/conflicts", R"({"names": ["report.txt", "new.txt"]})",
                     {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}});
    // Lists the names already present, so the free new.txt is missing from it.
    EXPECT_EQ(conflicts.json()["existing"], common::Json::array({"report.txt"}));

    // A dropped folder brings its sub-folders, made by the account too.
    EXPECT_EQ(upload("photos/2026/a b.jpg", "jpeg").status, 200u);
    // The folder in between is checked as well, because it is created on the way to the file.
    ASSERT_EQ(::stat((folder.path / "photos" / "2026").c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, account_uid);
    EXPECT_EQ(info.st_mode & 0777, 0755u);
    EXPECT_EQ(read_file(folder.path / "photos" / "2026" / "a b.jpg"), "jpeg");

    // A step to the parent, an absolute path, a "." component and an empty name are each refused
    // with 400.
    for (std::string bad : {"../escape.txt", "/etc/passwd", "a/./b", ""})
        EXPECT_EQ(upload(bad, "x").status, 400u) << bad;
    // Covers the whole test: neither the finished, skipped and conflicting uploads nor the refused
    // ones leave a temporary file.
    EXPECT_EQ(temporary_files(), 0);
    EXPECT_NE(read_file(service.data_dir() / "pelmora_audit.log").find("file_upload"), std::string::npos);
}

TEST_F(FileTransfer, FileNamesCannotForgeLogLines)
{
    std::string const forged = "2024-05-01 13:45:12,345 - pelmora - INFO - 管理员已退出";
    // After the line break comes a complete forged log line, then a carriage return, an escape
    // sequence that clears a terminal, and the control character U+009B as its two UTF-8 bytes.
    auto const name = "line1\n" + forged + "\r\x1b[2J\xc2\x9b.txt";
    ASSERT_EQ(upload(name, "x").status, 200u);
    ASSERT_EQ(upload("plain name.txt", "x").status, 200u);
    // A second, harmless upload marks the end: once its line is in the log, the line of the
    // earlier upload is there too, and the searches below can trust an absence.
    ASSERT_TRUE(service.wait_for_log("上传文件: " + (folder.path / "plain name.txt").string() + " (1 字节)\n"));
    auto const log = service.log_text();
    EXPECT_EQ(log.find("\n" + forged), std::string::npos);
    EXPECT_EQ(log.find('\r'), std::string::npos);
    EXPECT_EQ(log.find('\x1b'), std::string::npos);
    // The control characters appear as visible text, for example a backslash and an n for the line
    // break, so the entry stays on one line.
    EXPECT_NE(log.find("line1\\n" + forged + "\\r\\x1b[2J\\u009b.txt (1 字节)"), std::string::npos) << log;
    // Escaping is for the log alone; the file on disk keeps the exact name.
    EXPECT_EQ(read_file(folder.path / name), "x");
}

TEST_F(FileTransfer, TwoUploadsOfOneNameAtOnceKeepBothWhole)
{
    // Each body repeats one letter, so mixed or shortened content would match neither string. The
    // size gives the two transfers time to overlap.
    std::string const first(3'000'000, 'a'), second(3'000'000, 'b');
    HttpAnswer one, two;
    std::thread other([&] { one = upload("same.bin", first, "keep_both"); });
    two = upload("same.bin", second, "keep_both");
    other.join();
    ASSERT_EQ(one.status, 200u) << one.body;
    ASSERT_EQ(two.status, 200u) << two.body;
    std::set<std::string> names{one.json()["name"].get<std::string>(), two.json()["name"].get<std::string>()};
    // Either upload may get the plain name, so names and contents are compared as sets.
    EXPECT_EQ(names, (std::set<std::string>{"same.bin", "same (1).bin"}));
    std::set<std::string> contents{read_file(folder.path / "same.bin"), read_file(folder.path / "same (1).bin")};
    EXPECT_EQ(contents, (std::set<std::string>{first, second}));
    EXPECT_EQ(temporary_files(), 0);
}

TEST_F(FileTransfer, RefusesAFolderTheAccountCannotWrite)
{
    auto locked = folder.path / "locked";
    fs::create_directory(locked);  // root's, 0755
    // The shell still sits in the writable folder, so the refusal comes from the folder named in
    // the request.
    auto answer = upload("x.txt", "data", {}, locked.string());
    EXPECT_EQ(answer.status, 403u);
    EXPECT_NE(answer.json()["detail"].get<std::string>().find("may not write"), std::string::npos);
    EXPECT_TRUE(fs::is_empty(locked));
}

// An ext4 file system of 8 MiB with half its blocks reserved for root, mounted in the
// shell's folder for as long as it lives (skipped where loop mounts are not allowed).
struct ReservedBlocksDisk {
    explicit ReservedBlocksDisk(fs::path mount_point) : point(std::move(mount_point))
    {
        fs::create_directory(point);
        auto const image = (image_folder.path / "disk.img").string();
        // Joined with &&, so the first step that fails ends the chain and leaves mounted false.
        auto const command = "truncate -s 8M '" + image + "' && mkfs.ext4 -q -m 50 '" + image + "' && mount -o loop '" +
            image + "' '" + point.string() + "' 2>/dev/null";
        mounted = std::system(command.c_str()) == 0;
        // Done after mounting, so it changes the root of the new file system and not the folder
        // hidden beneath it.
        if (mounted) mounted = ::chown(point.c_str(), account_uid, account_uid) == 0;
    }
    ~ReservedBlocksDisk()
    {
        // The destructor's body runs before the members go, so the disk is unmounted before its
        // image file is deleted.
        if (mounted) [[maybe_unused]]
            auto status = std::system(("umount '" + point.string() + "'").c_str());
    }
    TemporaryFolder image_folder;
    fs::path point;
    bool mounted = false;
};

TEST_F(FileTransfer, UploadsKeepToTheAccountsShareOfTheDisk)
{
    // A local of the test, so it is unmounted before the fixture removes the surrounding folder.
    ReservedBlocksDisk disk(folder.path / "small");
    if (!disk.mounted) GTEST_SKIP() << "loop mounts are not allowed here";
    // About 2.3 MiB are the account's to fill; root could write 6.
    auto const refused = upload("big.bin", std::string(4 << 20, 'x'), {}, disk.point.string());
    EXPECT_EQ(refused.status, 507u) << refused.body;
    EXPECT_FALSE(fs::exists(disk.point / "big.bin"));
    EXPECT_EQ(temporary_files(), 0);
    // 1 MiB is within the share, and it fits only if the refused upload gave its blocks back.
    auto const fits = upload("small.bin", std::string(1 << 20, 's'), {}, disk.point.string());
    EXPECT_EQ(fits.status, 200u) << fits.body;
}

TEST_F(FileTransfer, ACutUploadLeavesNoFileUnderTheRealName)
{
    // Written by hand because the upload has to break off: the header promises 10,000,000 bytes
    // and half of them follow.
    std::string const head = "POST /api/files/" + session +
        "/upload?name=cut.bin HTTP/1.1\r\nHost: 127.0.0.1\r\n"
        "Authorization: Bearer " +
        token +
        "\r\nContent-Type: application/octet-stream\r\n"
        "Content-Length: 10000000\r\n\r\n";
    int fd = connect_from("127.0.0.1", service.port());
    ASSERT_GE(fd, 0);
    std::string half(5'000'000, 'x');
    ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
    ::send(fd, half.data(), half.size(), MSG_NOSIGNAL);
    // Waits until the upload has reached the disk, so that closing the connection really cuts it
    // midway.
    EXPECT_TRUE(eventually([&] { return temporary_files() == 1; }));
    ::close(fd);
    // The service notices the closed connection in its own time, hence another wait.
    EXPECT_TRUE(eventually([&] { return temporary_files() == 0; }));
    EXPECT_FALSE(fs::exists(folder.path / "cut.bin"));
    EXPECT_TRUE(service.wait_for_log("上传未完成"));
}

TEST_F(FileTransfer, UploadFilesLeftByAKilledServiceGoWithTheNextUploadIntoTheirFolder)
{
    std::string const head = "POST /api/files/" + session +
        "/upload?name=cut.bin HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + token +
        "\r\nContent-Type: application/octet-stream\r\nContent-Length: 10000000\r\n\r\n";
    int fd = connect_from("127.0.0.1", service.port());
    ASSERT_GE(fd, 0);
    std::string const half(5'000'000, 'x');
    ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
    ::send(fd, half.data(), half.size(), MSG_NOSIGNAL);
    ASSERT_TRUE(eventually([&] { return temporary_files() == 1; }));
    // Killed before the connection closes. The other way round, the service could see the cut and
    // delete the file itself, leaving nothing to test.
    service.kill_hard();
    ::close(fd);
    fs::path leftover;
    // Takes whatever entry it finds, so the folder must hold nothing but the leftover; the
    // lookalikes are planted afterwards for that reason.
    for (auto const& entry : fs::directory_iterator(folder.path)) leftover = entry.path();
    ASSERT_TRUE(fs::exists(leftover)) << "a killed service removes nothing";
    // An hour later (its time set back: the test cannot wait an hour).
    age_file(leftover, std::chrono::hours(1) + std::chrono::minutes(1));
    // These names resemble upload files but must survive the clean-up; they are checked one by one
    // below.
    auto const kept = plant_upload_lookalikes(folder.path, account_uid);

    // The service starts again, on the same tmux server: the terminal is still there.
    ServiceOptions again;
    again.data_dir = service.data_dir();
    // Lets the new service find the tmux server of the killed one, so the old session id still
    // works in the upload below.
    again.environment["TMUX_TMPDIR"] = service.environment().at("TMUX_TMPDIR");
    Service second(again);
    auto const answer =
        second.http(Verb::post, "/api/files/" + session + "/upload?name=next.txt", "next",
                    {{"Authorization", "Bearer " + second.token()}, {"Content-Type", "application/octet-stream"}});

    ASSERT_EQ(answer.status, 200u) << answer.body;
    // symlink_status does not follow links, so even a dangling link left under that name would
    // count as present.
    EXPECT_FALSE(fs::exists(fs::symlink_status(leftover)));
    for (auto const& name : kept) EXPECT_TRUE(fs::exists(fs::symlink_status(folder.path / name))) << name;
    EXPECT_EQ(read_file(folder.path / "link-target.txt"), "not a leftover");
    EXPECT_EQ(read_file(folder.path / "next.txt"), "next");
    EXPECT_TRUE(second.wait_for_log("已删除中断上传留下的临时文件: " + leftover.string()));
    EXPECT_NE(read_file(second.data_dir() / "pelmora_audit.log").find("file_upload_leftover_removed"),
              std::string::npos);
}

// A server that accepts TCP connections and never says a word; counts them.
class SilentServer {
public:
    SilentServer()
    {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // The port stays 0, which lets the system pick a free one; getsockname then reads it back
        // for port().
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener_, 16) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            throw std::runtime_error("cannot open a loopback socket");
        port_ = ntohs(address.sin_port);
        // Started in the constructor's body, when the mutex and the list it uses exist although
        // they are declared after the thread. Connections are accepted and kept open without a
        // reply; a failing accept ends the loop.
        thread_ = std::thread([this] {
            while (true) {
                int const fd = ::accept(listener_, nullptr, nullptr);
                if (fd < 0) return;
                std::lock_guard lock(mutex_);
                accepted_.push_back(fd);
            }
        });
    }
    ~SilentServer()
    {
        ::shutdown(listener_, SHUT_RDWR);
        // The shutdown above wakes the blocked accept. Joining before the close keeps the thread
        // from using a descriptor number that is already free, and lets the list be read without
        // the lock.
        thread_.join();
        ::close(listener_);
        for (int fd : accepted_) ::close(fd);
    }
    int port() const { return port_; }
    std::size_t accepted()
    {
        // The accepting thread may be adding to the list while a test asks for its size.
        std::lock_guard lock(mutex_);
        return accepted_.size();
    }

private:
    int listener_ = -1;
    int port_ = 0;
    std::thread thread_;
    std::mutex mutex_;
    std::vector<int> accepted_;
};

TEST_F(FileTransfer, ASilentSftpServerDoesNotHoldUpLocalFiles)
{
    SilentServer silent;
    common::Json const config = {{"name", "silent"},     {"host", "127.0.0.1"}, {"port", silent.port()},
                                 {"username", "nobody"}, {"password", "pw"},    {"auth_type", "password"}};
    auto const saved = service.http(Verb::post, "/api/remote-configs", config.dump(),
                                    {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}});
    auto const id = saved.json()["config"]["id"].get<std::string>();
    constexpr std::size_t calls = 4;  // as many as the service has workers for blocking work
    std::vector<std::thread> listings;
    // Sized in advance, so each thread writes its own element and nothing moves in memory.
    std::vector<HttpAnswer> answers(calls);
    for (std::size_t i = 0; i < calls; ++i)
        listings.emplace_back([&, i] {
            answers[i] = service.http(Verb::get, "/api/remote-configs/" + id + "/files/list", {},
                                      {{"Authorization", "Bearer " + token}});
        });
    // The local listing is timed only once all four calls are connected and stuck; earlier, a free
    // worker could hide the delay.
    ASSERT_TRUE(eventually([&] { return silent.accepted() == calls; }));

    auto const started = std::chrono::steady_clock::now();
    // Asked while the four calls still wait. They are joined after the time is taken, so their own
    // length does not count.
    auto const local = get("/list");
    auto const took = std::chrono::steady_clock::now() - started;
    for (auto& listing : listings) listing.join();
    EXPECT_EQ(local.status, 200u) << local.body;
    EXPECT_LT(took, 2s) << "the local listing waited for the silent server";
    // The mute server does end in an error for each caller, not in an endless wait.
    for (auto const& answer : answers) EXPECT_EQ(answer.status, 502u) << answer.body;
}

// A FUSE file system whose server never answers, as a hung network mount: every access
// below `point` waits until the descriptor of its server closes (then it fails).
struct HungMount {
    explicit HungMount(fs::path mount_point) : point(std::move(mount_point))
    {
        fs::create_directories(point);
        server = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
        // Without a FUSE device mounted stays false, and the test is skipped.
        if (server < 0) return;
        // rootmode is octal, and 40000 marks a directory. allow_other lets the account in, as a
        // FUSE mount otherwise admits only the user who mounted it.
        auto const options = "fd=" + std::to_string(server) + ",rootmode=40000,user_id=0,group_id=0,allow_other";
        mounted = ::mount("pelmora-hung", point.c_str(), "fuse.pelmora-hung", 0, options.c_str()) == 0;
    }
    ~HungMount()
    {
        // Closed before unmounting, so that calls still stuck below the mount fail and release it.
        if (server >= 0) ::close(server);  // what waits fails now
        if (mounted) ::umount2(point.c_str(), MNT_DETACH);
    }
    fs::path point;
    int server = -1;
    bool mounted = false;
};

// Threads of `pid` that wait for a FUSE server.
int threads_waiting_for_fuse(int pid)
{
    // wchan names the kernel function in which a thread sleeps; a name containing "fuse" marks one
    // that waits for this kind of mount.
    int count = 0;
    for (auto const& task : fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "task"))
        if (read_file(task.path() / "wchan").find("fuse") != std::string::npos) ++count;
    return count;
}

TEST_F(FileTransfer, AHungMountAnswers504AndHoldsUpNothingElse)
{
    HungMount hung(folder.path / "mounts" / "hung");
    if (!hung.mounted) GTEST_SKIP() << "FUSE mounts are not allowed here";
    constexpr int calls = 4;  // as many as the service has workers for blocking work
    std::vector<std::thread> listings;
    std::vector<std::string> answers(calls);
    auto const request = "GET /api/files/" + session + "/list?path=" + percent_encoded(hung.point.string()) +
        " HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + token + "\r\nConnection: close\r\n\r\n";
    // The 60 s leave room for the 30 s after which the service gives up, so its answer is seen and
    // not the client's own timeout.
    for (int i = 0; i < calls; ++i)
        listings.emplace_back([&, i] { answers[i] = raw_exchange(service.port(), request, "}", 60s); });
    // All four calls must be stuck before the new terminal is tried, or it might simply have found
    // a free worker.
    ASSERT_TRUE(eventually([&] { return threads_waiting_for_fuse(service.pid()) == calls; }));

    // Meanwhile a new terminal opens (tmux runs on the shared workers) and its shell answers.
    auto other = service.open_socket("/ws/terminal/other?token=" + token);
    // The limit of 10 s is well below the 30 s of the stuck calls, so a terminal that had to wait
    // for them would fail here.
    EXPECT_NO_THROW(other->wait_for_text([](auto const& t) { return t.starts_with("session_id:"); }, 10s));
    // The shell works out 42 itself. The echo of the typed line holds "$((6*7))", so waiting for
    // "other-42" cannot match it.
    other->send_text("echo other-$((6*7))\r");
    EXPECT_NO_THROW(other->wait_for_output("other-42", 10s));

    for (auto& listing : listings) listing.join();
    for (auto const& answer : answers) {
        EXPECT_NE(answer.find("504 Gateway Timeout"), std::string::npos) << answer;
        EXPECT_NE(answer.find("did not answer within 30 s"), std::string::npos) << answer;
    }
    EXPECT_NE(read_file(service.data_dir() / "pelmora_audit.log").find("file_refused"), std::string::npos);
}

TEST_F(FileTransfer, ALinkOpensItsDownloadAndItsResumeWithATicketInPlaceOfTheToken)
{
    account_file("a.txt", "A");
    account_file("b.txt", "B");
    auto ticket_for = [&](std::string const& path) {
        // The path goes into the query unencoded, so this helper suits plain names only.
        auto answer = service.http(Verb::post, "/api/files/" + session + "/download-ticket?path=" + path, {},
                                   {{"Authorization", "Bearer " + token}});
        EXPECT_EQ(answer.status, 200u) << answer.body;
        return answer.json()["ticket"].get<std::string>();
    };
    // Sends no Authorization header, like a link opened in a browser; the query has to carry the
    // permission.
    auto link = [&](std::string const& query) {
        return service.http(Verb::get, "/api/files/" + session + "/download?" + query);
    };

    auto const ticket = ticket_for("a.txt");
    auto first = link("path=a.txt&ticket=" + ticket);
    // Uses the same ticket a second time: a resumed download repeats the address it began with, so
    // a ticket that expired on first use would break it.
    auto resumed = service.http(Verb::get, "/api/files/" + session + "/download?path=a.txt&ticket=" + ticket, {},
                                {{"Range", "bytes=0-0"}});
    // A valid ticket, but issued for a.txt: it opens the path it was made for and no other.
    auto other_path = link("path=b.txt&ticket=" + ticket_for("a.txt"));
    auto with_token = link("path=a.txt&token=" + token);

    ASSERT_EQ(first.status, 200u) << first.body;
    EXPECT_EQ(first.body, "A");
    EXPECT_EQ(resumed.status, 206u) << resumed.body;
    EXPECT_EQ(resumed.body, "A");
    EXPECT_EQ(other_path.status, 401u);
    EXPECT_EQ(other_path.json()["detail"], "下载凭证无效或已过期");
    EXPECT_EQ(with_token.status, 401u) << "the token is no longer taken from the address";
    fs::create_directory(folder.path / "tree");
    // Folders take the same route, with the archive as the answer.
    auto const folder_ticket = ticket_for("tree");
    EXPECT_EQ(link("path=tree&ticket=" + folder_ticket).header("content-type"), "application/gzip");
}

TEST_F(FileTransfer, LargeFilesStreamWithFlatMemory)
{
    // A sparse 4 GiB file costs no disk; reading it costs the server only its buffers.
    auto big = account_file("big.bin", "");
    // The shift is done in 64 bits, as 4 << 30 does not fit an int.
    fs::resize_file(big, std::uint64_t{4} << 30);
    long const before = status_kib(service.pid(), "VmRSS");
    // Counts the body's bytes instead of keeping 4 GiB in the test's own memory.
    auto answer = exchange_counting(service.port(),
                                    "GET /api/files/" + session +
                                        "/download?path=big.bin HTTP/1.1\r\nHost: x\r\n"
                                        "Authorization: Bearer " +
                                        token + "\r\nConnection: close\r\n\r\n");
    EXPECT_NE(answer.header.find("200 OK"), std::string::npos) << answer.header;
    EXPECT_EQ(answer.body_bytes, std::uint64_t{4} << 30);
    // VmHWM is the highest resident size since the process started, so a short peak during the
    // transfer is caught even if the memory was returned.
    long const peak = status_kib(service.pid(), "VmHWM");
    EXPECT_LT(peak - before, transfer_growth_limit_kib)
        << "RSS grew from " << before << " KiB to a peak of " << peak << " KiB";

    // 1 GiB up, received into the shell's folder without holding it.
    std::uint64_t const up = std::uint64_t{1} << 30;
    int fd = connect_from("127.0.0.1", service.port());
    ASSERT_GE(fd, 0);
    std::string const head = "POST /api/files/" + session +
        "/upload?name=up.bin HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + token +
        "\r\nContent-Type: application/octet-stream\r\nConnection: close\r\nContent-Length: " + std::to_string(up) +
        "\r\n\r\n";
    ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
    std::string piece(1 << 20, 'u');
    // 1 GiB is exactly 1,024 pieces of 1 MiB, so the total matches the announced length. If the
    // service drops the connection early, a send fails and the test stops here.
    for (std::uint64_t sent = 0; sent < up; sent += piece.size())
        ASSERT_EQ(::send(fd, piece.data(), piece.size(), MSG_NOSIGNAL), static_cast<ssize_t>(piece.size()));
    std::string reply(4096, '\0');
    auto n = ::recv(fd, reply.data(), reply.size(), 0);
    ::close(fd);
    // Cut to what arrived. A failed or empty read leaves an empty text, which fails the check
    // below.
    reply.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    EXPECT_NE(reply.find("200 OK"), std::string::npos) << reply;
    EXPECT_EQ(fs::file_size(folder.path / "up.bin"), up);
    // Still measured from the value before the download, so one limit covers both directions.
    EXPECT_LT(status_kib(service.pid(), "VmHWM") - before, transfer_growth_limit_kib);
}

TEST(RangeChoice, ReadsOneRangeAndIgnoresWhatItCannotServe)
{
    using http::RangeChoice;
    struct Case {
        std::optional<std::string> header;
        std::uint64_t size;
        RangeChoice::Kind kind;
        std::uint64_t first, last;
    };
    // For 10 bytes, "bytes=-20" asks for more than there is and becomes 0 to 9, while "bytes=-0"
    // asks for none and cannot be met, nor can any range of an empty file. A reversed range, a
    // letter or another unit is ignored, so the whole file is sent. The last case starts at
    // 4294967296, one past what 32 bits hold, and ends at 5 GiB - 1 = 5368709119.
    for (auto const& c : std::vector<Case>{{std::nullopt, 10, RangeChoice::whole, 0, 0},
                                           {"bytes=0-0", 10, RangeChoice::part, 0, 0},
                                           {"bytes=9-", 10, RangeChoice::part, 9, 9},
                                           {"bytes=-20", 10, RangeChoice::part, 0, 9},
                                           {"bytes=-0", 10, RangeChoice::unsatisfiable, 0, 0},
                                           {"bytes=0-", 0, RangeChoice::unsatisfiable, 0, 0},
                                           {"bytes=5-2", 10, RangeChoice::whole, 0, 0},
                                           {"bytes=a-", 10, RangeChoice::whole, 0, 0},
                                           {"items=0-1", 10, RangeChoice::whole, 0, 0},
                                           {"bytes=4294967296-", std::uint64_t{5} << 30, RangeChoice::part,
                                            std::uint64_t{1} << 32, (std::uint64_t{5} << 30) - 1}}) {
        auto choice = http::choose_range(c.header, c.size);
        EXPECT_EQ(choice.kind, c.kind) << c.header.value_or("<none>");
        // The bounds have a meaning only for a part, so the zeros in the other rows are not
        // compared.
        if (c.kind == RangeChoice::part) {
            EXPECT_EQ(choice.first, c.first);
            EXPECT_EQ(choice.last, c.last);
        }
    }
    // The plain name gets underscores for its quotes, which would end the quoted text early; the
    // second form carries the real name, with %22 for a quote and %20 for a space.
    EXPECT_EQ(http::attachment_header("a \"b\".txt"),
              "attachment; filename=\"a _b_.txt\"; filename*=UTF-8''a%20%22b%22.txt");
}

}  // namespace
