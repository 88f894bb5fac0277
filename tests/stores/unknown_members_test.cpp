// Every store file keeps what a newer version wrote into it: a member that this version
// does not know, at the top of the file and inside an entry, survives the store's own
// load-change-save operations unchanged.

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "access/auth_manager.hpp"
#include "common/json_file.hpp"
#include "common/paths.hpp"
#include "personalisation/custom_command_store.hpp"
#include "personalisation/theme_store.hpp"
#include "remote/remote_config_store.hpp"
#include "remote/ssh_crypto.hpp"
#include "support/service.hpp"
#include "terminals/session_store.hpp"

namespace {

using common::Json;

// A member of a later version: nested, of several types, so that any re-typing shows.
Json const future_member = {{"level", 2}, {"ratio", 0.5}, {"tags", {"a", "b"}}, {"note", "后来的版本"}};

struct StoreFile {
    char const* name;
    char const* file;
    std::function<Json()> initial;            // the file before; may use the store to make it
    std::function<void()> change;             // load and save through the store's operations
    std::vector<Json::json_pointer> unknown;  // where the unknown members sit
};

void PrintTo(StoreFile const& store, std::ostream* out) { *out << store.name; }

Json remote_config(std::string const& id)
{
    return {{"id", id},
            {"name", "nas " + id},
            {"host", "10.0.0.9"},
            {"port", 22},
            {"protocol", "ssh"},
            {"username", "root"},
            {"password", "plain"},
            {"created_time", 1.5},
            {"last_used", nullptr},
            {"future_member", future_member}};
}

Json custom_command(std::string const& id, std::string const& shortcut)
{
    return {{"id", id},
            {"name", "cmd " + id},
            {"code", "ls"},
            {"shortcut", shortcut},
            {"autoExecute", false},
            {"createdAt", "2024-05-01 10:00:00"},
            {"updatedAt", "2024-05-01 10:00:00"},
            {"future_member", future_member}};
}

std::vector<StoreFile> store_files()
{
    return {
        {"sessions",
         "pelmora_sessions.json",
         [] {
             return Json{{"format_version", future_member},
                         {"pelmora_a",
                          {{"session_id", "pelmora_a"},
                           {"name", "a"},
                           {"type", "local"},
                           {"status", "active"},
                           {"future_member", future_member}}},
                         {"pelmora_b", {{"session_id", "pelmora_b"}, {"future_member", future_member}}}};
         },
         [] {
             sessions::record_detached("pelmora_a", Json{{"cols", 100}, {"rows", 30}});
             sessions::SessionRecord added;
             added.session_id = "pelmora_c";
             sessions::save_record(added);
         },
         {"/format_version"_json_pointer, "/pelmora_a/future_member"_json_pointer,
          "/pelmora_b/future_member"_json_pointer}},

        {"remote configurations",
         "pelmora_remote_configs.json",
         [] {
             return Json{{"format_version", future_member},
                         {"remote_1", remote_config("remote_1")},
                         {"remote_2", remote_config("remote_2")}};
         },
         [] {
             remote::SSHConfigEncryption cipher;
             remote::SSHConfigManager configs(cipher);
             configs.update_config("remote_1", {{"name", "renamed"}, {"port", 2222}});
             configs.create_config(
                 {{"name", "new"}, {"host", "10.0.0.10"}, {"port", 22}, {"username", "u"}, {"password", "p"}});
         },
         {"/format_version"_json_pointer, "/remote_1/future_member"_json_pointer,
          "/remote_2/future_member"_json_pointer}},

        {"theme settings",
         "pelmora_theme_settings.json",
         [] {
             auto value = personalisation::to_json(personalisation::ThemeSettings{});
             value["future_member"] = future_member;
             return value;
         },
         [] {
             auto settings = personalisation::load_theme().settings;
             settings.font_size = 18;
             personalisation::write_theme_settings(settings);
         },
         {"/future_member"_json_pointer}},

        {"custom commands",
         "customcmd.json",
         [] {
             return Json{{"format_version", future_member},
                         {"commands", {custom_command("custom_1", "Ctrl+K"), custom_command("custom_2", "")}}};
         },
         [] {
             personalisation::CustomCommand added;
             added.name = "new";
             added.code = "pwd";
             personalisation::create_command(added);
             personalisation::delete_command("custom_2");
         },
         {"/format_version"_json_pointer, "/commands/0/future_member"_json_pointer}},

        {"administrator password",
         "pelmora_auth.json",
         [] {
             access_control::AuthManager::create_password("first-password");
             auto value = common::read_json_file(access_control::auth_file());
             value["future_member"] = future_member;
             return value;
         },
         [] { access_control::AuthManager::change_password("first-password", "second-password"); },
         {"/future_member"_json_pointer}},
    };
}

class UnknownMembers : public ::testing::TestWithParam<StoreFile> {
protected:
    test_support::TemporaryFolder folder;

    void SetUp() override { common::set_data_dir(folder.path); }
};

TEST_P(UnknownMembers, SurviveTheStoresOwnChanges)
{
    auto const& store = GetParam();
    auto const path = common::data_file(store.file);
    auto const before = store.initial();
    common::write_json_file(path, before);

    ASSERT_NO_THROW(store.change());

    auto const after = common::read_json_file(path);
    EXPECT_NE(after, before) << "the change did not reach the file";
    for (auto const& where : store.unknown) {
        ASSERT_TRUE(after.contains(where)) << where.to_string() << " was dropped:\n" << after.dump(2);
        EXPECT_EQ(after[where], before[where]) << where.to_string();
    }
}

INSTANTIATE_TEST_SUITE_P(StoreFiles, UnknownMembers, ::testing::ValuesIn(store_files()), [](auto const& info) {
    std::string name = info.param.name;
    std::erase(name, ' ');
    return name;
});

}  // namespace
