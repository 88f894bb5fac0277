/*
 * Checks how saved connections are read from and written to their JSON file, above all when
 * passwords are encrypted. Tests put a store and sometimes a key or a flag file into a data
 * folder, call the store, then read the file back. Loading hands out plain passwords and normally
 * leaves the file alone; saving encrypts what is still plain. A flag file or a missing key file
 * makes loading itself rewrite the plain passwords. The last test leaves the files aside and
 * checks the conversion between JSON and the typed form.
 */
#include "remote/remote_config_store.hpp"

#include <gtest/gtest.h>

#include "remote/fernet.hpp"
#include "remote_fixture.hpp"

namespace {

using common::Json;
using remote::Fernet;

class RemoteConfigStore : public remote_tests::DataDirTest {
protected:
    // The password is a Json value, so a test can pass plain text, a token or null.
    static Json config(std::string const& id, Json password)
    {
        return {{"id", id},
                {"name", "host " + id},
                {"host", "10.0.0.9"},
                {"port", 22},
                {"protocol", "ssh"},
                {"username", "root"},
                {"password", std::move(password)},
                {"created_time", 1.5},
                {"last_used", nullptr}};
    }

    // Counts the places where the text occurs, so a test can tell one warning from a repeated one.
    std::size_t count_in_logs(std::string const& text) const
    {
        std::size_t count = 0;
        auto const all = logs();
        for (auto at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++count;
        return count;
    }
};

TEST_F(RemoteConfigStore, ListsPlainPasswordsOfAnOlderStoreAndEncryptsThemAtTheNextChange)
{
    write_store({{"remote_1", config("remote_1", "old plain")}, {"remote_2", config("remote_2", "")}});
    auto const before = read("pelmora_remote_configs.json");

    auto const configs = remote::to_json(store().load_configs());

    EXPECT_EQ(configs["remote_1"]["password"], "old plain");
    EXPECT_EQ(count_in_logs("配置 remote_1 使用明文密码，建议重新保存"), 1u);
    // The shorter text matches a warning for any entry, so a count of one shows that the empty
    // password of remote_2 caused none.
    EXPECT_EQ(count_in_logs("使用明文密码"), 1u);
    EXPECT_EQ(read("pelmora_remote_configs.json"), before);

    // Deleting remote_2 rewrites the whole store, and that is when the untouched remote_1 gets its
    // token.
    ASSERT_NO_THROW(store().delete_config("remote_2"));

    auto const stored = read_store();
    EXPECT_TRUE(cipher().is_encrypted(stored["remote_1"]["password"].get<std::string>()));
    EXPECT_EQ(remote::to_json(store().load_configs())["remote_1"]["password"], "old plain");
}

TEST_F(RemoteConfigStore, KeepsTheOrderOfTheFile)
{
    // These ids are in neither numeric nor alphabetical order, so sorting them either way would
    // show: by text they would be remote_1, remote_10, remote_9.
    write_store({{"remote_9", config("remote_9", "")},
                 {"remote_10", config("remote_10", "")},
                 {"remote_1", config("remote_1", "")}});
    std::vector<std::string> const file_order = {"remote_9", "remote_10", "remote_1"};
    auto keys = [](Json const& configs) {
        std::vector<std::string> names;
        for (auto const& [name, value] : configs.items()) names.push_back(name);
        return names;
    };

    EXPECT_EQ(keys(remote::to_json(store().load_configs())), file_order);
    ASSERT_NO_THROW(store().update_config("remote_10", {{"name", "renamed"}}));
    EXPECT_EQ(keys(read_store()), file_order);
}

TEST_F(RemoteConfigStore, FlagFileMigratesPlainPasswordsAndIsThenDeleted)
{
    auto const kept_token = cipher().encrypt_password("already");
    // One entry for each case: plain text is encrypted, an existing token is kept as it is, and
    // null is left alone. The log therefore speaks of 1 migrated configuration, not 3.
    write_store({{"remote_1", config("remote_1", "old plain")},
                 {"remote_2", config("remote_2", kept_token)},
                 {"remote_3", config("remote_3", nullptr)}});
    write(".need_password_migration", "");

    // This load does the migration and still answers the plain passwords, so the caller sees no
    // difference.
    auto const configs = remote::to_json(store().load_configs());

    EXPECT_FALSE(std::filesystem::exists(file(".need_password_migration")));
    auto const stored = read_store();
    EXPECT_TRUE(cipher().is_encrypted(stored["remote_1"]["password"].get<std::string>()));
    EXPECT_EQ(stored["remote_2"]["password"], kept_token);
    EXPECT_TRUE(stored["remote_3"]["password"].is_null());
    EXPECT_EQ(configs["remote_1"]["password"], "old plain");
    EXPECT_EQ(configs["remote_2"]["password"], "already");
    EXPECT_NE(logs().find("迁移配置 remote_1: host remote_1"), std::string::npos);
    EXPECT_NE(logs().find("✅ 成功迁移 1 个SSH配置的密码加密"), std::string::npos);
    EXPECT_EQ(logs().find("old plain"), std::string::npos);
}

TEST_F(RemoteConfigStore, FlagFileStaysWhenEveryPasswordIsEncrypted)
{
    write_store({{"remote_1", config("remote_1", cipher().encrypt_password("secret"))}});
    write(".need_password_migration", "");
    auto const before = read("pelmora_remote_configs.json");

    EXPECT_EQ(remote::to_json(store().load_configs())["remote_1"]["password"], "secret");

    // The flag is deleted when something was migrated. Here nothing was, so neither the flag nor
    // the store file is touched.
    EXPECT_TRUE(std::filesystem::exists(file(".need_password_migration")));
    EXPECT_EQ(read("pelmora_remote_configs.json"), before);
    EXPECT_NE(logs().find("所有SSH配置密码已加密，无需迁移"), std::string::npos);
}

TEST_F(RemoteConfigStore, MissingKeyFileMigratesOnLoad)
{
    write_store({{"remote_1", config("remote_1", "old plain")}});
    // Without a flag file, the missing key file alone is the reason to migrate. The cipher is not
    // started again here, unlike in the test of a lost key.
    std::filesystem::remove(file(".ssh_encrypt_key"));

    remote::to_json(store().load_configs());

    EXPECT_TRUE(cipher().is_encrypted(read_store()["remote_1"]["password"].get<std::string>()));
}

TEST_F(RemoteConfigStore, TokensOfALostKeyListAsTheirTextAndAreNeverEncryptedTwice)
{
    auto const old_token = cipher().encrypt_password("old secret");
    write_store({{"remote_1", config("remote_1", old_token)}, {"remote_2", config("remote_2", "plain")}});
    std::filesystem::remove(file(".ssh_encrypt_key"));
    start_cipher();  // the next start makes a new key

    // The new key cannot decrypt the old token, so its text is shown in place of the password.
    // Encrypting it again at a save would bury the token under a second layer, and bringing back
    // the old key would no longer be enough.
    EXPECT_EQ(remote::to_json(store().load_configs())["remote_1"]["password"], old_token);
    ASSERT_NO_THROW(store().update_config("remote_1", {{"name", "renamed"}}));

    auto const stored = read_store();
    EXPECT_EQ(stored["remote_1"]["password"], old_token);
    EXPECT_EQ(stored["remote_1"]["name"], "renamed");
    // The same save did encrypt the plain password next to it, so the old token was spared on
    // purpose and not because encryption was skipped.
    EXPECT_TRUE(cipher().is_encrypted(stored["remote_2"]["password"].get<std::string>()));
}

TEST_F(RemoteConfigStore, RestoredKeyAndStoreListPlainPasswordsAfterReloadKey)
{
    // Key and store are replaced together, as when a backup is restored: the token can be read
    // with this key and not with the one the cipher was started with.
    auto const backup_key = Fernet::generate_key();
    auto const backup_store = Json{{"remote_7", config("remote_7", Fernet(backup_key).encrypt("from backup"))}};
    write_store(backup_store);
    write(".ssh_encrypt_key", backup_key);

    // Without this call the running cipher would go on with its earlier key and could not read the
    // restored token.
    cipher().reload_key();

    EXPECT_EQ(remote::to_json(store().load_configs())["remote_7"]["password"], "from backup");
    ASSERT_NO_THROW(store().update_config("remote_7", {{"port", 2200}}));
    // Decrypted with a separate Fernet on the backup key, which shows that the save did not fall
    // back to the earlier key.
    EXPECT_EQ(Fernet(backup_key).decrypt(read_store()["remote_7"]["password"].get<std::string>()), "from backup");
}

TEST_F(RemoteConfigStore, SaveLeavesTheGivenMapUnchangedAndKeepsEmptyPasswordsAsTheyAre)
{
    Json const configs = {{"remote_1", config("remote_1", "plain")},
                          {"remote_2", config("remote_2", "")},
                          {"remote_3", config("remote_3", nullptr)}};
    auto const given = configs;

    ASSERT_NO_THROW(store().save_configs(remote::remote_configs_from_json(configs)));

    EXPECT_EQ(configs, given);
    auto const stored = read_store();
    EXPECT_TRUE(cipher().is_encrypted(stored["remote_1"]["password"].get<std::string>()));
    EXPECT_EQ(stored["remote_2"]["password"], "");
    EXPECT_TRUE(stored["remote_3"]["password"].is_null());
    // The count is of configurations saved, including those with an empty or null password.
    EXPECT_NE(logs().find("成功保存 3 个SSH配置（密码已加密）"), std::string::npos);
}

TEST_F(RemoteConfigStore, APasswordThatIsNotTextIsRefusedWithoutTouchingTheStore)
{
    write_store({{"remote_1", config("remote_1", "plain")}});
    auto const before = read("pelmora_remote_configs.json");

    // Turns the outcome into text: the message of an ApiError, or "no failure" when nothing was
    // thrown. Another kind of exception is not caught and fails the test.
    auto failure_of = [](auto operation) {
        try {
            operation();
        } catch (http::ApiError const& e) {
            return std::string(e.what());
        }
        return std::string("no failure");
    };

    EXPECT_EQ(failure_of([this] { store().update_config("remote_1", {{"password", 12345}}); }), "保存配置失败");
    EXPECT_EQ(
        failure_of([this] {
            store().create_config(
                {{"name", "n"}, {"host", "h"}, {"port", 22}, {"username", "u"}, {"password", Json::array({"x"})}});
        }),
        "保存配置失败");
    // The plain password of remote_1 is still plain: a refused save does not encrypt the other
    // entries either.
    EXPECT_EQ(read("pelmora_remote_configs.json"), before);
}

// Whatever an entry holds, reading it into a RemoteConfig and writing it back gives the
// same members with the same values (their order may differ), and adds none.
TEST(RemoteConfig, EveryEntryRoundTripsThroughTheTypedForm)
{
    // Parsing into nlohmann::json sorts the members by name, so a different order does not count
    // as a difference.
    auto unordered = [](Json const& value) { return nlohmann::json::parse(value.dump()); };
    struct Row {
        char const* what;
        Json entry;
    } const rows[] = {
        {"as created",
         {{"id", "remote_1"},
          {"name", "nas"},
          {"host", "10.0.0.9"},
          {"port", 22},
          {"protocol", "ssh"},
          {"username", "root"},
          {"password", "p"},
          {"created_time", 1.5},
          {"last_used", nullptr}}},
        {"key login through a jump host with forwards",
         {{"id", "remote_1"},
          {"auth_type", "key"},
          {"private_key", "-----BEGIN"},
          {"passphrase", "x"},
          {"jump_host", "remote_2"},
          {"forwards", {{{"id", "f1"}, {"listen_port", 8080}}}},
          {"created_time", 7}}},
        {"values an update stored as sent",
         {{"id", "remote_1"},
          {"name", nullptr},
          {"port", " 22 "},
          {"password", 12345},
          {"auth_type", 5},
          {"jump_host", false}}},
        {"an older entry without id, protocol or times", {{"name", "old"}, {"host", "h"}, {"port", 22}}},
        {"an id other than its key", {{"id", "remote_9"}, {"name", "moved"}}},
        {"members of another version", {{"id", "remote_1"}, {"tags", {"a"}}, {"last_used", 1700000000}}},
        {"no object at all", "just text"},
    };
    for (auto const& row : rows) {
        // Each row is read under the key "remote_1", whatever its own id says. An entry without an
        // id must not gain one from the key, and "remote_9" must not be replaced by it.
        EXPECT_EQ(unordered(remote::to_json(remote::remote_config_from_json("remote_1", row.entry))),
                  unordered(row.entry))
            << row.what;
    }

    // rows[2] holds the values stored as sent. A null name becomes an empty optional, yet the loop
    // above shows that it is written back as null and not dropped. The port keeps its spaces
    // because it stays a Json value.
    auto const typed = remote::remote_config_from_json("remote_1", rows[2].entry);
    EXPECT_FALSE(typed.name.has_value());
    EXPECT_EQ(typed.port, Json(" 22 "));
    EXPECT_FALSE(typed.password.has_value());  // not text: kept in others, never encrypted as text
}

}  // namespace
