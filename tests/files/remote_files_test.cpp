// Files between the browser and a saved connection's host over SFTP, through the real
// binary and a real OpenSSH server on 127.0.0.1: the host key is checked as for the
// terminal, files go both ways whole (ranges too), names are never overwritten unasked,
// the remote account's rights are the limit, and big files stream with flat memory.
#include <pwd.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support/service.hpp"
#include "support/ssh_server.hpp"
#include "transfer_client.hpp"

namespace {

namespace fs = std::filesystem;
using namespace test_support;
using common::Json;
using Verb = boost::beast::http::verb;

// Yields the uid of the login account that the SSH server accepts. An account missing from the
// password database gives 0, which is root's uid, so the chown calls below would then leave the
// files with root.
uid_t test_account_uid()
{
    auto const* entry = ::getpwnam(ssh_test_user);
    return entry ? entry->pw_uid : 0;
}

// One SSH server, one service and one saved connection serve the whole suite, while each test gets
// its own folder. Tests that replace a host key, count logins or stop the service therefore create
// their own server or service, so the shared ones stay usable. The test process has to be allowed
// to chown files to another account, which normally means root.
class RemoteFiles : public ::testing::Test {
protected:
    // The order matters: the token comes from the running service, and trust() and save() both go
    // through call(), which dereferences token. config_id comes last because it is the answer to a
    // request.
    static void SetUpTestSuite()
    {
        server = new SshServer();
        service = new Service();
        token = new std::string(service->token());
        trust(*server);
        config_id = new std::string(save("box", *server));
    }
    // The service goes first, so it can still end its connections to an SSH server that is
    // running.
    static void TearDownTestSuite()
    {
        delete service;
        delete server;
        delete token;
        delete config_id;
    }

    // The test process creates the folder, so without the chown the remote account could not write
    // into it. With mode 0755 the owner may write and others may read and enter.
    void SetUp() override
    {
        fs::permissions(folder.path, fs::perms(0755));
        ASSERT_EQ(::chown(folder.path.c_str(), test_account_uid(), test_account_uid()), 0);
    }

    // Sends a request to the shared service with its bearer token added. A POST with a body is
    // labelled JSON unless the target contains "/upload", because upload() passes its own content
    // type and a second header of the same name must not be added.
    static HttpAnswer call(Verb method, std::string const& target, std::string const& body = {},
                           std::vector<std::pair<std::string, std::string>> headers = {})
    {
        headers.emplace_back("Authorization", "Bearer " + *token);
        if (!body.empty() && method == Verb::post && target.find("/upload") == std::string::npos)
            headers.emplace_back("Content-Type", "application/json");
        return service->http(method, target, body, headers);
    }

    // Registers the fingerprint that the server itself reports, so that later logins to this port
    // pass the host key check.
    static void trust(SshServer const& ssh)
    {
        Json const body = {{"host", "127.0.0.1"}, {"port", ssh.port()}, {"fingerprint", ssh.host_key_fingerprint()}};
        ASSERT_EQ(call(Verb::post, "/api/known-hosts", body.dump()).json()["success"], true);
    }

    // Saves a password connection and returns the id that the service gives it. A null jump_host
    // is left out of the body; otherwise it is the id of another saved connection, as in the jump
    // host test.
    static std::string save(std::string const& name, SshServer const& ssh, Json jump_host = nullptr)
    {
        Json body = {{"name", name},           {"host", "127.0.0.1"},        {"port", ssh.port()},
                     {"username", ssh.user()}, {"password", ssh.password()}, {"auth_type", "password"}};
        if (!jump_host.is_null()) body["jump_host"] = jump_host;
        auto const answer = call(Verb::post, "/api/remote-configs", body.dump()).json();
        EXPECT_EQ(answer["success"], true) << answer.dump();
        return answer["config"]["id"].get<std::string>();
    }

    // The default argument is evaluated at each call, so it reads the current config_id and needs
    // SetUpTestSuite to have run.
    static std::string files(std::string const& route, std::string const& id = *config_id)
    {
        return "/api/remote-configs/" + id + "/files/" + route;
    }

    HttpAnswer list(std::string const& path, std::string const& id = *config_id)
    {
        return call(Verb::get, files("list?path=" + percent_encoded(path), id));
    }

    HttpAnswer download(std::string const& path, std::vector<std::pair<std::string, std::string>> headers = {})
    {
        return call(Verb::get, files("download?path=" + percent_encoded(path)), {}, std::move(headers));
    }

    // The name may hold slashes, as in "drop/inner/deep.txt", and is encoded as one query value.
    // An empty conflict leaves the parameter out, which tests how the service treats a taken name
    // when nothing was asked.
    HttpAnswer upload(std::string const& name, std::string const& body, std::string const& conflict = {})
    {
        std::string target =
            files("upload?folder=" + percent_encoded(folder.path.string()) + "&name=" + percent_encoded(name));
        if (!conflict.empty()) target += "&conflict=" + conflict;
        return call(Verb::post, target, body, {{"Content-Type", "application/octet-stream"}});
    }

    // Goes to the shared connection; a test with a connection of its own uses call() with
    // files(route, id) instead.
    HttpAnswer post(std::string const& route, Json const& body) { return call(Verb::post, files(route), body.dump()); }

    std::string at(std::string const& name) const { return (folder.path / name).string(); }

    // Counts the working files of uploads and replacements. The search is recursive because
    // uploads can also land in sub-folders.
    int temporary_files() const
    {
        int count = 0;
        for (auto const& entry : fs::recursive_directory_iterator(folder.path)) {
            auto const name = entry.path().filename().string();
            // The marker is searched for anywhere in the name, since the target's own name comes
            // before it, as in ".cut.bin.pelmora-upload-89abcdef".
            if (name.find(".pelmora-upload-") != std::string::npos ||
                name.find(".pelmora-replaced-") != std::string::npos)
                ++count;
        }
        return count;
    }

    // These are pointers because the objects start in SetUpTestSuite and not during static
    // initialization; inline lets them be defined inside the class.
    static inline SshServer* server = nullptr;
    static inline Service* service = nullptr;
    static inline std::string* token = nullptr;
    static inline std::string* config_id = nullptr;
    // GoogleTest builds a new fixture object for each test, so no test sees another's files here.
    TemporaryFolder folder;
};

TEST_F(RemoteFiles, AnUnknownOrChangedHostKeyStopsTheLoginUntilTrusted)
{
    // A separate server, because its host key is replaced below and the shared connection relies
    // on a key that stays the same.
    SshServer other;
    auto const id = save("other", other);
    auto first = list("/", id);
    // An unknown key is a conflict for the user to settle: the answer carries the key's status and
    // fingerprint, the same value that trust() then sends back.
    ASSERT_EQ(first.status, 409u) << first.body;
    EXPECT_TRUE(first.json()["detail"].get<std::string>().starts_with("SSH连接失败: 未知的主机")) << first.body;
    EXPECT_EQ(first.json()["host_key"]["status"], "unknown");
    EXPECT_EQ(first.json()["host_key"]["fingerprint"], other.host_key_fingerprint());

    trust(other);
    EXPECT_EQ(list("/", id).status, 200u);

    // The connection kept from the last request still talks to the server whose key was
    // checked; a changed configuration makes the next request log in anew.
    other.restart_with_new_host_key();
    // A new name alone is enough to count as a changed configuration. Without this request the
    // next list could be answered over the old connection and the new key would go unnoticed.
    ASSERT_EQ(call(Verb::put, "/api/remote-configs/" + id, Json{{"name", "other, renamed"}}.dump()).json()["success"],
              true);
    auto changed = list("/", id);
    ASSERT_EQ(changed.status, 409u) << changed.body;
    EXPECT_EQ(changed.json()["host_key"]["status"], "changed");
    EXPECT_EQ(call(Verb::get, files("list", "no-such-connection")).status, 404u);
}

TEST_F(RemoteFiles, UploadsListsAndDownloadsWholeAndByRange)
{
    std::string content;
    // Counting numbers make the text differ from place to place, so a range cut at the wrong
    // offset shows up. The loop ends after "444444," with 3000005 bytes, the first size that is
    // not below 3000000.
    for (int i = 0; content.size() < 3'000'000; ++i) content += std::to_string(i) + ",";
    auto const up = upload("a b.txt", content);
    ASSERT_EQ(up.status, 200u) << up.body;
    EXPECT_EQ(up.json()["path"], at("a b.txt"));
    EXPECT_EQ(read_file(at("a b.txt")), content);
    // The struct keyword is required, because the function stat hides the type of the same name.
    struct stat info { };
    ASSERT_EQ(::stat(at("a b.txt").c_str(), &info), 0);
    // The owner shows that the file was written through the account's login and not by a local
    // process with other rights.
    EXPECT_EQ(info.st_uid, test_account_uid());
    EXPECT_EQ(temporary_files(), 0);

    fs::create_directory(folder.path / "sub");
    // The path goes through "sub/.." on purpose: the answer must name the resolved folder, without
    // the detour.
    auto const listed = list(folder.path.string() + "/sub/..");
    ASSERT_EQ(listed.status, 200u) << listed.body;
    auto const body = listed.json();
    EXPECT_EQ(body["folder"], folder.path.string());
    auto const& entries = body["entries"];
    ASSERT_EQ(entries.size(), 2u) << listed.body;
    // By name alone "a b.txt" would come before "sub", so this order shows that folders are listed
    // ahead of files.
    EXPECT_EQ(entries[0]["name"], "sub");
    EXPECT_EQ(entries[0]["type"], "folder");
    EXPECT_EQ(entries[1]["name"], "a b.txt");
    EXPECT_EQ(entries[1]["size"], content.size());

    auto const whole = download(at("a b.txt"));
    ASSERT_EQ(whole.status, 200u);
    // Comparing inside EXPECT_TRUE keeps a failure from printing megabytes of text.
    EXPECT_TRUE(whole.body == content) << "the download differs from the upload";
    EXPECT_NE(whole.header("content-disposition").find("filename*=UTF-8''a%20b.txt"), std::string::npos);

    struct Case {
        std::string range;
        unsigned status;
        std::string body;
    };
    // With 3000005 bytes, "bytes=10-19" gives 10 bytes since both ends count, "bytes=-5" the last
    // 5, and "bytes=2999990-" the 15 bytes up to the end. The last valid offset is size - 1, so a
    // range starting at the size itself cannot be met and gives 416.
    for (auto const& [range, status, body] :
         std::vector<Case>{{"bytes=10-19", 206, content.substr(10, 10)},
                           {"bytes=-5", 206, content.substr(content.size() - 5)},
                           {"bytes=2999990-", 206, content.substr(2999990)},
                           {"bytes=" + std::to_string(content.size()) + "-", 416, ""}}) {
        auto const part = download(at("a b.txt"), {{"Range", range}});
        EXPECT_EQ(part.status, status) << range;
        // The body of a 416 answer is not compared; its empty string in the table is just a
        // filler.
        if (status == 206) {
            EXPECT_EQ(part.body, body) << range;
        }
    }
    EXPECT_EQ(download(at("missing")).status, 404u);
}

TEST_F(RemoteFiles, AFolderArrivesAsTarGzWithWhatTheAccountCanRead)
{
    auto const tree = folder.path / "tree";
    fs::create_directories(tree / "sub" / "empty");
    write_file(tree / "a.txt", "A");
    std::string binary;
    // Gives byte values from 0 to 250, starting 0, 138, 25, so zero bytes and bytes that are not
    // text are covered. With a 32-bit unsigned the product wraps from i = 542363 on, which is well
    // defined.
    for (unsigned i = 0; binary.size() < 700'000; ++i) binary += static_cast<char>(i * 7919u % 251u);
    write_file(tree / "sub" / "b.bin", binary);
    write_file(tree / "报告 1.txt", "report");
    // The target is relative, so the link must arrive as a link with this exact text and not as a
    // copy of a.txt.
    fs::create_symlink("../a.txt", tree / "sub" / "link");
    write_file(tree / "root-only.txt", "hidden");
    fs::permissions(tree / "root-only.txt", fs::perms::owner_read);
    fs::create_directory(tree / "locked");
    write_file(tree / "locked" / "inside.txt", "hidden");
    fs::permissions(tree / "locked", fs::perms::owner_all);
    // Hands the readable part of the tree to the account. The three skipped names stay with the
    // test process's user, and their modes shut the account out. lchown changes the symbolic link
    // itself, where chown would follow it to a.txt.
    for (auto const& entry : fs::recursive_directory_iterator(tree)) {
        auto const name = entry.path().filename();
        if (name != "root-only.txt" && name != "locked" && name != "inside.txt") {
            ASSERT_EQ(::lchown(entry.path().c_str(), test_account_uid(), test_account_uid()), 0);
        }
    }

    // The archive must be named after the resolved folder, "tree", although the request ends in
    // "..".
    auto const answer = download(tree.string() + "/sub/..");
    ASSERT_EQ(answer.status, 200u) << answer.body;
    EXPECT_EQ(answer.header("content-type"), "application/gzip");
    EXPECT_NE(answer.header("content-disposition").find("tree.tar.gz"), std::string::npos);
    TemporaryFolder unpacked;
    write_file(unpacked.path / "tree.tar.gz", answer.body);
    auto const command =
        "tar -xzf '" + (unpacked.path / "tree.tar.gz").string() + "' -C '" + unpacked.path.string() + "'";
    // Unpacking with the system's tar checks the format independently of the service's own code.
    ASSERT_EQ(std::system(command.c_str()), 0);
    auto const out = unpacked.path / "tree";
    EXPECT_EQ(read_file(out / "a.txt"), "A");
    EXPECT_TRUE(read_file(out / "sub" / "b.bin") == binary) << "b.bin differs";
    EXPECT_EQ(read_file(out / "报告 1.txt"), "report");
    EXPECT_TRUE(fs::is_directory(out / "sub" / "empty"));
    ASSERT_TRUE(fs::is_symlink(out / "sub" / "link"));
    EXPECT_EQ(fs::read_symlink(out / "sub" / "link"), "../a.txt");
    // Entries that the account cannot read are left out, while the download as a whole still
    // succeeds with 200.
    EXPECT_FALSE(fs::exists(out / "root-only.txt"));
    EXPECT_FALSE(fs::exists(out / "locked" / "inside.txt"));
    EXPECT_EQ(fs::status(out / "a.txt").permissions() & fs::perms::all, fs::perms(0644));

    fs::create_directory(folder.path / "closed");
    fs::permissions(folder.path / "closed", fs::perms::owner_all);  // root's
    // When the requested folder itself is unreadable there is nothing to send, so this is a
    // refusal and not an empty archive.
    EXPECT_EQ(download(at("closed")).status, 403u);
    auto const audit = read_file(service->data_dir() / "pelmora_audit.log");
    // The audit log keeps the path as it was requested, including "/sub/..", together with the
    // form it was sent in.
    EXPECT_NE(audit.find(tree.string() + "/sub/.. (folder, tar.gz)"), std::string::npos);
}

TEST_F(RemoteFiles, AnExistingNameIsKeptReplacedOrSkippedAsAsked)
{
    ASSERT_EQ(upload("n.txt", "first").status, 200u);
    auto const conflicts = post("conflicts", {{"folder", folder.path.string()}, {"names", {"n.txt", "free.txt"}}});
    ASSERT_EQ(conflicts.status, 200u) << conflicts.body;
    // The answer names just the taken entry; "free.txt" does not exist and is not reported.
    EXPECT_EQ(conflicts.json()["existing"], Json::array({"n.txt"}));

    EXPECT_EQ(upload("n.txt", "second").status, 409u);
    // Skipping counts as a success with a flag in the answer, unlike the plain upload above, which
    // is refused with 409. In both cases the old content stays.
    EXPECT_EQ(upload("n.txt", "second", "skip").json()["skipped"], true);
    EXPECT_EQ(read_file(at("n.txt")), "first");
    // The number goes before the extension. The second keep_both finds "n (1).txt" taken as well
    // and moves on to "n (2).txt".
    EXPECT_EQ(upload("n.txt", "second", "keep_both").json()["name"], "n (1).txt");
    EXPECT_EQ(upload("n.txt", "third", "keep_both").json()["name"], "n (2).txt");
    EXPECT_EQ(read_file(at("n (1).txt")), "second");
    EXPECT_EQ(upload("n.txt", "replaced", "replace").status, 200u);
    EXPECT_EQ(read_file(at("n.txt")), "replaced");
    // A dropped folder brings its sub-folders.
    EXPECT_EQ(upload("drop/inner/deep.txt", "deep").status, 200u);
    EXPECT_EQ(read_file(at("drop/inner/deep.txt")), "deep");
    // The name may lead into sub-folders but not out of the chosen folder.
    EXPECT_EQ(upload("../escape.txt", "x").status, 400u);
    // This also covers the file set aside during the replacement, since temporary_files() looks
    // for both markers.
    EXPECT_EQ(temporary_files(), 0);
}

TEST_F(RemoteFiles, MakesFoldersRenamesAndDeletes)
{
    EXPECT_EQ(post("mkdir", {{"path", at("made")}}).status, 200u);
    EXPECT_TRUE(fs::is_directory(at("made")));
    EXPECT_EQ(post("mkdir", {{"path", at("made")}}).status, 409u);
    // The folder "inside" does not exist yet and is created by the upload, which gives the rename
    // and the delete below a tree with some depth.
    ASSERT_EQ(upload("made/inside/f.txt", "f").status, 200u);
    ASSERT_EQ(upload("other.txt", "o").status, 200u);

    auto const renamed = post("rename", {{"path", at("made")}, {"name", "renamed"}});
    ASSERT_EQ(renamed.status, 200u) << renamed.body;
    EXPECT_EQ(read_file(at("renamed/inside/f.txt")), "f");
    // Renaming onto a taken name is refused and does not replace it. A name with a slash is
    // refused too, so a rename cannot move an entry to another folder; other.txt keeps its content
    // through both.
    EXPECT_EQ(post("rename", {{"path", at("other.txt")}, {"name", "renamed"}}).status, 409u);
    EXPECT_EQ(post("rename", {{"path", at("other.txt")}, {"name", "a/b"}}).status, 400u);
    EXPECT_EQ(read_file(at("other.txt")), "o");

    // The folder is not empty, so the delete has to remove its contents as well.
    EXPECT_EQ(post("delete", {{"path", at("renamed")}}).status, 200u);
    EXPECT_FALSE(fs::exists(at("renamed")));
    EXPECT_EQ(post("delete", {{"path", at("other.txt")}}).status, 200u);
    EXPECT_FALSE(fs::exists(at("other.txt")));
    EXPECT_EQ(post("delete", {{"path", at("other.txt")}}).status, 404u);
    // The root folder is refused as a bad request, before the account's rights could decide.
    EXPECT_EQ(post("delete", {{"path", "/"}}).status, 400u);

    auto const audit = read_file(service->data_dir() / "pelmora_audit.log");
    for (auto const* event : {"file_mkdir", "file_rename", "file_delete", "file_upload"})
        EXPECT_NE(audit.find(event), std::string::npos) << event;
}

TEST_F(RemoteFiles, RefusesWhatTheRemoteAccountMayNotReadOrWrite)
{
    fs::create_directory(folder.path / "locked");
    // The folder belongs to the test process's user and is open to its owner alone, so the remote
    // account can neither list it nor write into it.
    fs::permissions(folder.path / "locked", fs::perms::owner_all);  // root's
    write_file(at("root-only.txt"), "secret");
    fs::permissions(at("root-only.txt"), fs::perms::owner_read | fs::perms::owner_write);

    // Listing a folder and downloading a file must both turn the server's refusal into 403 with a
    // message that names the account.
    for (auto const& answer : {list(at("locked")), download(at("root-only.txt"))}) {
        EXPECT_EQ(answer.status, 403u) << answer.body;
        EXPECT_NE(answer.json()["detail"].get<std::string>().find("Permission denied: the account " +
                                                                  std::string(ssh_test_user)),
                  std::string::npos)
            << answer.body;
    }
    auto const into_locked = upload("locked/x.txt", "x");
    EXPECT_EQ(into_locked.status, 403u) << into_locked.body;
    // On POSIX systems, removing a file needs write permission on its folder and not on the file,
    // so the account may delete what it cannot read.
    EXPECT_EQ(post("delete", {{"path", at("root-only.txt")}}).status, 200u) << "the folder is the account's";
    EXPECT_EQ(temporary_files(), 0);
    EXPECT_NE(read_file(service->data_dir() / "pelmora_audit.log").find("file_refused"), std::string::npos);
}

TEST_F(RemoteFiles, ACutUploadLeavesNoFileUnderTheRealName)
{
    // The request is written by hand because it must break its own promise: it announces 10000000
    // bytes and half of them are sent.
    std::string const head = "POST " +
        files("upload?folder=" + percent_encoded(folder.path.string()) + "&name=cut.bin") +
        " HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + *token +
        "\r\nContent-Type: application/octet-stream\r\nContent-Length: 10000000\r\n\r\n";
    int fd = connect_from("127.0.0.1", service->port());
    ASSERT_GE(fd, 0);
    std::string const half(5'000'000, 'x');
    ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
    ::send(fd, half.data(), half.size(), MSG_NOSIGNAL);
    // Waiting for the temporary file before closing makes sure that the cut hits an upload already
    // under way; otherwise the later checks could pass without anything having been written.
    EXPECT_TRUE(eventually([&] { return temporary_files() == 1; }));
    ::close(fd);
    EXPECT_TRUE(eventually([&] { return temporary_files() == 0; }));
    EXPECT_FALSE(fs::exists(at("cut.bin")));
    // The log line may appear after the temporary file is gone, so it is waited for.
    EXPECT_TRUE(service->wait_for_log("远程上传未完成"));
}

TEST_F(RemoteFiles, UploadFilesLeftByAKilledServiceGoWithTheNextUploadIntoTheirFolder)
{
    // As a service killed midway leaves them: the account's, named as uploads are, unwritten for an hour.
    std::vector<fs::path> leftovers = {folder.path / ".cut.bin.pelmora-upload-89abcdef",
                                       folder.path / ".other.bin.pelmora-upload-00000000"};
    for (auto const& leftover : leftovers) {
        write_file(leftover, "half");
        ASSERT_EQ(::chown(leftover.c_str(), test_account_uid(), test_account_uid()), 0);
        // The time is set after writing, since writing would renew it. The extra minute puts the
        // files clearly past the hour.
        age_file(leftover, std::chrono::hours(1) + std::chrono::minutes(1));
    }
    // These resemble leftovers but must survive the clean-up, which guards against deleting by a
    // loose match.
    auto const kept = plant_upload_lookalikes(folder.path, test_account_uid());

    auto const answer = upload("next.txt", "next");

    ASSERT_EQ(answer.status, 200u) << answer.body;
    for (auto const& leftover : leftovers) EXPECT_FALSE(fs::exists(leftover)) << leftover;
    // symlink_status looks at the link itself, so a link counts as present even if its target is
    // gone.
    for (auto const& name : kept) EXPECT_TRUE(fs::exists(fs::symlink_status(folder.path / name))) << name;
    EXPECT_EQ(read_file(folder.path / "link-target.txt"), "not a leftover");
    EXPECT_TRUE(service->wait_for_log(std::string("已删除中断上传留下的临时文件: ") + ssh_test_user + "@"));
}

TEST_F(RemoteFiles, ALinkOpensItsDownloadAndItsResumeWithATicketInPlaceOfTheToken)
{
    write_file(at("a.txt"), "AB");
    write_file(at("b.txt"), "B");
    // The ticket is requested with the token and for one path; the requests below then carry no
    // token.
    auto const issued = call(Verb::post, files("download-ticket?path=" + percent_encoded(at("a.txt"))));
    ASSERT_EQ(issued.status, 200u) << issued.body;
    auto const ticket = "&ticket=" + issued.json()["ticket"].get<std::string>();
    auto const link = files("download?path=" + percent_encoded(at("a.txt")) + ticket);

    // Calls the service directly because call() would add the Authorization header and hide
    // whether the ticket alone is enough.
    auto const first = service->http(Verb::get, link);
    // The same ticket must work again, since a browser resumes with a second request. From offset
    // 1, "AB" leaves "B".
    auto const resumed = service->http(Verb::get, link, {}, {{"Range", "bytes=1-"}});
    // The ticket was issued for a.txt, so using it for b.txt must fail.
    auto const elsewhere = service->http(Verb::get, files("download?path=" + percent_encoded(at("b.txt")) + ticket));

    ASSERT_EQ(first.status, 200u) << first.body;
    EXPECT_EQ(first.body, "AB");
    EXPECT_EQ(resumed.status, 206u) << resumed.body;
    EXPECT_EQ(resumed.body, "B");
    EXPECT_EQ(elsewhere.status, 401u);
    EXPECT_EQ(elsewhere.json()["detail"], "下载凭证无效或已过期");
}

TEST_F(RemoteFiles, AFullDiskRefusesTheUploadAndTheNextOneStillWorks)
{
    // The disk holds 2 MiB, 2097152 bytes, so the upload of 5000000 bytes below runs out of space
    // partway.
    SmallDisk disk("2m");
    if (!disk.mounted) GTEST_SKIP() << "cannot mount a tmpfs here";
    ASSERT_EQ(::chown(disk.folder.path.c_str(), test_account_uid(), test_account_uid()), 0);
    // upload() writes into the test's folder, so this variant targets the small disk. The name
    // goes into the URL unencoded and has to be made of plain characters.
    auto send = [&](std::string const& name, std::string const& body) {
        return call(Verb::post, files("upload?folder=" + percent_encoded(disk.folder.path.string()) + "&name=" + name),
                    body, {{"Content-Type", "application/octet-stream"}});
    };
    auto const refused = send("big.bin", std::string(5'000'000, 'b'));
    EXPECT_EQ(refused.status, 400u) << refused.body;
    EXPECT_NE(refused.json()["detail"].get<std::string>().find("the server refused"), std::string::npos)
        << refused.body;
    EXPECT_TRUE(fs::is_empty(disk.folder.path)) << "the temporary file stays behind";

    // The refused writes were all answered: the connection serves the next upload.
    auto const small = send("small.txt", "fits");
    ASSERT_EQ(small.status, 200u) << small.body;
    EXPECT_EQ(read_file(disk.folder.path / "small.txt"), "fits");
}

TEST_F(RemoteFiles, ReachesTheHostThroughItsJumpHost)
{
    // The shared server plays both parts: the new connection points at it and names the saved
    // connection to the same server as its jump host.
    auto const through = save("through", *server, *config_id);
    auto const answer = list(folder.path.string(), through);
    ASSERT_EQ(answer.status, 200u) << answer.body;
    EXPECT_EQ(answer.json()["folder"], folder.path.string());
}

TEST_F(RemoteFiles, ConsecutiveRequestsShareOneLoginUntilTheConnectionChanges)
{
    SshServer own;  // its log counts the logins of this test only
    trust(own);
    auto const id = save("kept", own);
    // Counts the lines that sshd logs for successful password logins. The log is read anew at each
    // call, and each search starts one character past the last match.
    auto logins = [&] {
        auto const log = own.log_text();
        int count = 0;
        for (auto at = log.find("Accepted password"); at != std::string::npos;
             at = log.find("Accepted password", at + 1))
            ++count;
        return count;
    };
    for (int i = 0; i < 3; ++i) ASSERT_EQ(list("/", id).status, 200u);
    auto const made = call(Verb::post, files("mkdir", id), Json{{"path", at("kept")}}.dump());
    ASSERT_EQ(made.status, 200u) << made.body;
    // Three listings and one mkdir make four requests, yet the server has seen a single login.
    EXPECT_EQ(logins(), 1);

    Json changed = {{"name", "kept, renamed"}};
    ASSERT_EQ(call(Verb::put, "/api/remote-configs/" + id, changed.dump()).json()["success"], true);
    ASSERT_EQ(list("/", id).status, 200u);
    EXPECT_EQ(logins(), 2) << "a changed connection logs in again";
}

// The connection kept for the next request belongs to the running service: SIGTERM still
// ends it cleanly (status 0, as without remote files).
TEST_F(RemoteFiles, TheServiceStopsCleanlyWhileItKeepsAConnection)
{
    // Its own service, because stopping the shared one would break the tests that follow.
    Service own;
    auto const bearer = own.bearer();
    // Hides the fixture's post(), which would talk to the shared service.
    auto post = [&](std::string const& target, Json const& body) {
        auto headers = bearer;
        headers.emplace_back("Content-Type", "application/json");
        return own.http(Verb::post, target, body.dump(), headers).json();
    };
    Json const trusted = {
        {"host", "127.0.0.1"}, {"port", server->port()}, {"fingerprint", server->host_key_fingerprint()}};
    ASSERT_EQ(post("/api/known-hosts", trusted)["success"], true);
    auto const saved = post("/api/remote-configs",
                            {{"name", "box"},
                             {"host", "127.0.0.1"},
                             {"port", server->port()},
                             {"username", server->user()},
                             {"password", server->password()}});
    ASSERT_EQ(saved["success"], true) << saved.dump();
    // This listing is what leaves a connection open; without it the stop below would test nothing
    // special. The path "%2F" is "/".
    auto const listed =
        own.http(Verb::get, "/api/remote-configs/" + saved["config"]["id"].get<std::string>() + "/files/list?path=%2F",
                 {}, bearer);
    ASSERT_EQ(listed.status, 200u) << listed.body;

    EXPECT_EQ(own.stop(), 0) << own.stderr_text();
    EXPECT_NE(own.stderr_text().find("Finished server process"), std::string::npos) << own.stderr_text();
}

TEST_F(RemoteFiles, LargeFilesStreamWithFlatMemory)
{
    // A sparse file costs no disk; the server holds only its buffers on the way.
    std::uint64_t const size = std::uint64_t{512} << 20;
    write_file(at("big.bin"), "");
    fs::resize_file(at("big.bin"), size);
    // The memory in use now is the baseline. The figure read at the end is VmHWM, the highest
    // value in the process's whole life, so a short peak between the two readings is caught as
    // well.
    long const before = status_kib(service->pid(), "VmRSS");
    auto const answer = exchange_counting(service->port(),
                                          "GET " + files("download?path=" + percent_encoded(at("big.bin"))) +
                                              " HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + *token +
                                              "\r\nConnection: close\r\n\r\n");
    EXPECT_NE(answer.header.find("200 OK"), std::string::npos) << answer.header;
    EXPECT_EQ(answer.body_bytes, size);

    // 256 MiB, which the loop below sends as 256 pieces of 1 MiB. The size has to stay a multiple
    // of the piece, or more would be sent than Content-Length announces.
    std::uint64_t const up = std::uint64_t{256} << 20;
    int fd = connect_from("127.0.0.1", service->port());
    ASSERT_GE(fd, 0);
    std::string const head = "POST " +
        files("upload?folder=" + percent_encoded(folder.path.string()) + "&name=up.bin") +
        " HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + *token +
        "\r\nContent-Type: application/octet-stream\r\nConnection: close\r\nContent-Length: " + std::to_string(up) +
        "\r\n\r\n";
    ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
    std::string piece(1 << 20, 'u');
    for (std::uint64_t sent = 0; sent < up; sent += piece.size())
        ASSERT_EQ(::send(fd, piece.data(), piece.size(), MSG_NOSIGNAL), static_cast<ssize_t>(piece.size()));
    // The status line is all that matters, so one read is enough. A closed or failed connection
    // gives n <= 0 and an empty reply, which then fails the check.
    std::string reply(4096, '\0');
    auto const n = ::recv(fd, reply.data(), reply.size(), 0);
    ::close(fd);
    reply.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    EXPECT_NE(reply.find("200 OK"), std::string::npos) << reply;
    EXPECT_EQ(fs::file_size(at("up.bin")), up);

    // The folder with both, as an archive made while it is sent.
    auto const archive = exchange_counting(service->port(),
                                           "GET " + files("download?path=" + percent_encoded(folder.path.string())) +
                                               " HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + *token +
                                               "\r\nConnection: close\r\n\r\n");
    EXPECT_NE(archive.header.find("200 OK"), std::string::npos) << archive.header;
    // The compressed size is not known beforehand, so the check asks just for some content.
    EXPECT_GT(archive.body_bytes, 0u);
    // Read after the download, the upload and the archive, so one limit covers all three.
    long const peak = status_kib(service->pid(), "VmHWM");
    EXPECT_LT(peak - before, transfer_growth_limit_kib)
        << "RSS grew from " << before << " KiB to a peak of " << peak << " KiB";
}

}  // namespace
