/*
 * Runs the session cleanups against a real tmux server and checks what remains in the record
 * store, the outputs folder and tmux; further tests exercise the store file on its own. A cleanup
 * test makes tmux sessions, stores records with chosen activity times, drives the cleanup
 * coroutine to its end on the fixture's loop, then compares the returned count with the records
 * left. The data directory is shared by the whole process, so a test that uses the store points it
 * at a fresh temporary folder first.
 */
#include "terminals/session_cleanup.hpp"

#include <cstdlib>
#include <fstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "common/local_time.hpp"
#include "common/paths.hpp"
#include "support/service.hpp"
#include "terminals/session_store.hpp"

using namespace test_support;
using common::Json;

namespace {

// A private data directory and a private tmux server for each test.
class SessionCleanup : public ::testing::Test {
protected:
    // Members are destroyed in reverse order: tmux, which works on the loop's executor, goes first
    // and the folder last.
    TemporaryFolder folder;
    boost::asio::io_context loop;
    programs::TmuxControl tmux{loop.get_executor()};

    void SetUp() override
    {
        common::set_data_dir(folder.path / "data");
        ::setenv("TMUX_TMPDIR", folder.path.c_str(), 1);
    }
    void TearDown() override
    {
        tmux.stop();
        // Needs TMUX_TMPDIR still set: once it is unset, tmux looks in its default socket folder
        // and the command would aim at a different server.
        std::system("tmux kill-server 2>/dev/null");
        ::unsetenv("TMUX_TMPDIR");
    }

    // Blocks until the coroutine has finished and returns its int; value() throws if the loop
    // ended without an answer.
    template <class Awaitable> auto run(Awaitable task)
    {
        std::optional<int> result;
        // The control connection keeps the loop busy: stop it once the task has answered.
        boost::asio::co_spawn(loop, std::move(task), [&](std::exception_ptr, int value) {
            result = value;
            loop.stop();
        });
        // Clears the stopped state an earlier call left behind; otherwise loop.run() would return
        // at once with no result.
        loop.restart();
        loop.run();
        return result.value();
    }

    // Takes the time as text, so that a test can also store an empty or unparsable one.
    static Json record(std::string const& name, std::string const& last_activity)
    {
        return Json{{"session_id", name},
                    {"name", "n"},
                    {"type", "local"},
                    {"status", "detached"},
                    {"created_at", last_activity},
                    {"last_activity", last_activity},
                    {"size", {{"cols", 80}, {"rows", 24}}},
                    {"remote_config", nullptr},
                    {"ssh_connected", false}};
    }

    static void store(Json const& value)
    {
        sessions::save_record(sessions::record_from_json(value["session_id"].get<std::string>(), value));
    }

    // The session lives as long as its command, so the long sleep outlasts the test.
    void new_tmux_session(std::string const& name)
    {
        ASSERT_EQ(std::system(("tmux new-session -d -s " + name + " sleep 600").c_str()), 0);
    }
};

TEST_F(SessionCleanup, DropsRecordsWhoseTmuxSessionIsGoneAndKeepsTheOthers)
{
    new_tmux_session("pelmora_alive001");
    store(record("pelmora_alive001", common::iso_local_now()));
    store(record("pelmora_gone0001", common::iso_local_now()));
    store(record("pelmora_alive", common::iso_local_now()));  // a prefix of a live name

    // Counts pelmora_gone0001 and pelmora_alive. tmux resolves a bare target by prefix too, and by
    // that rule pelmora_alive would pass for pelmora_alive001 and keep its record.
    EXPECT_EQ(run(sessions::cleanup_invalid_sessions(tmux)), 2);

    auto records = sessions::load_sessions();
    EXPECT_TRUE(records.contains("pelmora_alive001"));
    EXPECT_EQ(records.size(), 1u);
}

TEST_F(SessionCleanup, EndsSessionsIdleForMoreThanFortyEightHours)
{
    // Measured three days ahead, so that tmux's own activity of these fresh sessions is
    // old too. Stored times carry microseconds: the moment has no finer part.
    auto const now =
        std::chrono::floor<std::chrono::microseconds>(std::chrono::system_clock::now()) + std::chrono::hours(72);
    // An activity time exactly here is 48 hours old and is kept; one second earlier is too old.
    // The fresh tmux sessions count as about 72 hours idle, so they protect nobody.
    auto const limit = now - std::chrono::hours(48);
    for (auto name : {"pelmora_exactly1", "pelmora_older001", "remote_nas-backup", "pelmora_attached"})
        new_tmux_session(name);
    // Idle for 53 hours, so only the attached check below can spare it.
    store(record("pelmora_attached", common::iso_local(limit - std::chrono::hours(5))));
    store(record("pelmora_exactly1", common::iso_local(limit)));
    store(record("pelmora_older001", common::iso_local(limit - std::chrono::seconds(1))));
    store(record("remote_nas-backup", common::iso_local(limit - std::chrono::hours(1))));
    // Neither this record nor the next has a usable time, and without one a record is kept rather
    // than taken for infinitely old.
    store(record("pelmora_noactivity", ""));
    store(record("pelmora_badtime01", "yesterday"));
    std::filesystem::create_directories(common::outputs_dir());
    // Output files carry the session name without its kind prefix, as output_stem gives it.
    for (auto stem : {"older001", "nas-backup", "exactly1"})
        std::ofstream(common::outputs_dir() / (std::string(stem) + ".out")) << "x";

    auto const attached = [](std::string const& name) { return name == "pelmora_attached"; };
    // The two are pelmora_older001 (48 hours and a second) and remote_nas-backup (49 hours).
    EXPECT_EQ(run(sessions::cleanup_old_sessions(tmux, attached, now)), 2);

    auto records = sessions::load_sessions();
    EXPECT_TRUE(records.contains("pelmora_attached"));
    EXPECT_TRUE(records.contains("pelmora_exactly1"));
    EXPECT_TRUE(records.contains("pelmora_noactivity"));
    EXPECT_TRUE(records.contains("pelmora_badtime01"));
    EXPECT_FALSE(records.contains("pelmora_older001"));
    EXPECT_FALSE(records.contains("remote_nas-backup"));
    EXPECT_FALSE(std::filesystem::exists(common::outputs_dir() / "older001.out"));
    EXPECT_FALSE(std::filesystem::exists(common::outputs_dir() / "nas-backup.out"));
    EXPECT_TRUE(std::filesystem::exists(common::outputs_dir() / "exactly1.out"));
    // The = asks tmux for the exact name, and a non-zero exit means there is no such session.
    EXPECT_NE(std::system("tmux has-session -t =pelmora_older001 2>/dev/null"), 0);
    EXPECT_EQ(std::system("tmux has-session -t =pelmora_exactly1 2>/dev/null"), 0);
}

TEST_F(SessionCleanup, SparesAnOldRecordWhoseShellWasBusyLately)
{
    auto const now = std::chrono::system_clock::now();
    new_tmux_session("pelmora_busy0001");
    store(record("pelmora_busy0001", common::iso_local(now - std::chrono::hours(50))));

    // The record says 50 hours, past the limit of 48, but the tmux session was made moments ago
    // and its recent activity outweighs the stored time. Here now is the real time, unlike in the
    // test above.
    EXPECT_EQ(run(sessions::cleanup_old_sessions(tmux, nullptr, now)), 0);
    EXPECT_TRUE(sessions::load_sessions().contains("pelmora_busy0001"));
}

TEST(SessionStore, UnreadableStoreReadsAsEmptyAndTheNextSaveKeepsOnlyItsRecord)
{
    TemporaryFolder folder;
    common::set_data_dir(folder.path);
    std::ofstream(sessions::store_path()) << "{not json";

    EXPECT_TRUE(sessions::load_sessions().empty());
    EXPECT_THROW(sessions::record_detached("pelmora_x", Json{{"cols", 80}, {"rows", 24}}), http::ApiError);
    // Only the id is set; the "active" checked below is the record's default status.
    sessions::SessionRecord record;
    record.session_id = "pelmora_y";
    EXPECT_NO_THROW(sessions::save_record(record));

    auto records = common::read_json_file(sessions::store_path());
    EXPECT_EQ(records.size(), 1u);
    EXPECT_EQ(records["pelmora_y"]["status"], "active");
}

TEST(SessionStore, ChangeKeepsMemberOrderAndAppendsNewMembers)
{
    TemporaryFolder folder;
    common::set_data_dir(folder.path);
    sessions::SessionRecord stored;
    stored.session_id = "remote_a";
    stored.ssh_connected = true;
    sessions::save_record(stored);

    sessions::change_record("remote_a", [](sessions::SessionRecord& record) {
        record.ssh_connected = false;
        record.ssh_disconnected_at = "2024-05-01T13:45:12";
    });

    // Positions in the raw text show the order on disk: ssh_connected keeps its place after
    // status, while ssh_disconnected_at, first set by the change, follows it.
    auto text = common::read_file(sessions::store_path());
    EXPECT_LT(text.find("\"status\""), text.find("\"ssh_connected\": false"));
    EXPECT_LT(text.find("\"ssh_connected\""), text.find("\"ssh_disconnected_at\""));
}

TEST(SessionStore, OutputStemDropsTheKindPrefix)
{
    EXPECT_EQ(sessions::output_stem("pelmora_1a2b3c4d"), "1a2b3c4d");
    EXPECT_EQ(sessions::output_stem("remote_nas-backup"), "nas-backup");
    // Only the first prefix is dropped, so a name that itself begins with remote_ stays whole.
    EXPECT_EQ(sessions::output_stem("remote_remote_1700000000"), "remote_1700000000");
    EXPECT_EQ(sessions::output_stem("other"), "other");
}

}  // namespace
