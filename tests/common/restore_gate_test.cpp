// A configuration write that arrives while a backup restore runs waits for the restore and
// then lands on the restored files: the save is neither lost under the restored copy nor
// mixed into a half-restored directory. In-process, with real tar and the real stores.
#include "common/restore_gate.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "backup/backup_manager.hpp"
#include "common/json_file.hpp"
#include "common/paths.hpp"
#include "http/server.hpp"
#include "personalisation/custom_command_routes.hpp"
#include "personalisation/custom_command_store.hpp"
#include "programs/program_runner.hpp"
#include "remote/ssh_crypto.hpp"
#include "support/service.hpp"

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using common::Json;

// Runs a backup restore and a save of a custom command as two coroutines on one event loop, then
// checks that both commands exist. The save goes through the router like a real request, and the
// restore unpacks an archive made earlier in the test. The restore must be spawned first, so that
// it has closed the gate by the time the save starts. The coroutines hand results back through
// pointers, whose targets must outlive the loop's run. The gate and the data directory are shared
// by the whole process.
http::Request create_command_request(std::string const& name)
{
    http::Request request;
    request.method = http::Verb::post;
    request.path = "/api/custom-commands";
    request.headers.set("Content-Type", "application/json");
    request.body = Json{{"name", name}, {"code", "pwd"}, {"shortcut", nullptr}}.dump();
    return request;
}

// The archive path is taken by value, so the coroutine keeps its own copy while suspended.
asio::awaitable<void> restore(fs::path archive, remote::SSHConfigEncryption* cipher,
                              std::optional<backup::RestoreResult>* result)
{
    *result = co_await backup::BackupManager::restore_backup(archive, *cipher);
}

// The gate is read before the request is dispatched, so the flag tells its state on arrival and
// not after the wait.
asio::awaitable<void> save(http::Router const* router, http::Request request, bool* gate_was_closed,
                           std::optional<http::Answer>* answer)
{
    *gate_was_closed = common::restore_gate().is_closed();
    *answer = co_await http::dispatch_request(*router, request);
}

std::vector<std::string> command_names()
{
    std::vector<std::string> names;
    for (auto const& command : personalisation::get_commands()) names.push_back(command.name);
    // Sorted by bytes, so the comparison does not depend on the order in which the store lists
    // commands.
    std::sort(names.begin(), names.end());
    return names;
}

TEST(RestoreGate, CommandSavedDuringARestoreIsKeptOnTopOfTheRestoredOnes)
{
    test_support::TemporaryFolder data;
    test_support::TemporaryFolder exported;
    common::set_data_dir(data.path);
    remote::SSHConfigEncryption cipher;  // the restore reloads its key
    http::Router router;
    personalisation::add_custom_command_routes(router, {});
    // The archive: a custom command file holding one command, packed as an export packs it.
    {
        asio::io_context loop;
        std::optional<http::Answer> created;
        bool ignored = false;
        asio::co_spawn(loop, save(&router, create_command_request("归档的"), &ignored, &created), asio::detached);
        loop.run();
        ASSERT_EQ(created->status, 200u) << created->body;
        // Moved, not copied: the data directory is left without this command, so it can come back
        // only from the archive.
        fs::rename(data.path / "customcmd.json", exported.path / "customcmd.json");
    }
    // Placed beside the data directory, so the restore does not work on the folder that holds its
    // own archive. No temporary folder owns it, hence the removal by hand below.
    auto const archive = data.path.parent_path() / (data.path.filename().string() + ".tar.gz");
    programs::ProgramCall pack;
    pack.argv = {"tar", "-czf", archive.string(), "-C", exported.path.string(), "."};
    ASSERT_TRUE(programs::run_blocking(pack).ok());

    asio::io_context loop;
    // A detached coroutine drops its exception, so an optional still empty after the run means
    // that it ended early.
    std::optional<backup::RestoreResult> restored;
    std::optional<http::Answer> saved;
    bool gate_was_closed = false;
    asio::co_spawn(loop, restore(archive, &cipher, &restored), asio::detached);
    asio::co_spawn(loop, save(&router, create_command_request("新的"), &gate_was_closed, &saved), asio::detached);
    // Returns when neither coroutine has work left, so both results can be read afterwards.
    loop.run();
    fs::remove(archive);

    // Guards the test itself: a save arriving after the restore would also leave both commands and
    // prove nothing.
    EXPECT_TRUE(gate_was_closed) << "the save did not arrive during the restore";
    ASSERT_TRUE(restored && restored->success) << (restored ? restored->error : "no result");
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->status, 200u) << saved->body;
    EXPECT_EQ(command_names(), (std::vector<std::string>{"归档的", "新的"}));
    // A gate left closed would hold up later writes in this process.
    EXPECT_FALSE(common::restore_gate().is_closed());
}

}  // namespace
