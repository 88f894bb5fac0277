#include "remote/remote_config_store.hpp"

#include <gtest/gtest.h>

#include "remote/fernet.hpp"
#include "remote_fixture.hpp"

namespace {

using common::Json;
using remote::Fernet;
using remote::SSHConfigManager;
using remote::ssh_crypto;

class RemoteConfigStore : public remote_tests::DataDirTest {
protected:
    static Json config(std::string const& id, Json password)
    {
        return {{"id", id}, {"name", "host " + id}, {"host", "10.0.0.9"}, {"port", 22}, {"protocol", "ssh"},
                {"username", "root"}, {"password", std::move(password)}, {"created_time", 1.5}, {"last_used", nullptr}};
    }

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

    auto const configs = SSHConfigManager::load_configs();

    EXPECT_EQ(configs["remote_1"]["password"], "old plain");
    EXPECT_EQ(count_in_logs("配置 remote_1 使用明文密码，建议重新保存"), 1u);
    EXPECT_EQ(count_in_logs("使用明文密码"), 1u);
    EXPECT_EQ(read("pelmora_remote_configs.json"), before);

    ASSERT_TRUE(SSHConfigManager::delete_config("remote_2").success);

    auto const stored = read_store();
    EXPECT_TRUE(ssh_crypto().is_encrypted(stored["remote_1"]["password"].get<std::string>()));
    EXPECT_EQ(SSHConfigManager::load_configs()["remote_1"]["password"], "old plain");
}

TEST_F(RemoteConfigStore, KeepsTheOrderOfTheFile)
{
    write_store({{"remote_9", config("remote_9", "")}, {"remote_10", config("remote_10", "")},
                 {"remote_1", config("remote_1", "")}});
    std::vector<std::string> const file_order = {"remote_9", "remote_10", "remote_1"};
    auto keys = [](Json const& configs) {
        std::vector<std::string> names;
        for (auto const& [name, value] : configs.items()) names.push_back(name);
        return names;
    };

    EXPECT_EQ(keys(SSHConfigManager::load_configs()), file_order);
    ASSERT_TRUE(SSHConfigManager::update_config("remote_10", {{"name", "renamed"}}).success);
    EXPECT_EQ(keys(read_store()), file_order);
}

TEST_F(RemoteConfigStore, FlagFileMigratesPlainPasswordsAndIsThenDeleted)
{
    auto const kept_token = ssh_crypto().encrypt_password("already");
    write_store({{"remote_1", config("remote_1", "old plain")},
                 {"remote_2", config("remote_2", kept_token)},
                 {"remote_3", config("remote_3", nullptr)}});
    write(".need_password_migration", "");

    auto const configs = SSHConfigManager::load_configs();

    EXPECT_FALSE(std::filesystem::exists(file(".need_password_migration")));
    auto const stored = read_store();
    EXPECT_TRUE(ssh_crypto().is_encrypted(stored["remote_1"]["password"].get<std::string>()));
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
    write_store({{"remote_1", config("remote_1", ssh_crypto().encrypt_password("secret"))}});
    write(".need_password_migration", "");
    auto const before = read("pelmora_remote_configs.json");

    EXPECT_EQ(SSHConfigManager::load_configs()["remote_1"]["password"], "secret");

    EXPECT_TRUE(std::filesystem::exists(file(".need_password_migration")));
    EXPECT_EQ(read("pelmora_remote_configs.json"), before);
    EXPECT_NE(logs().find("所有SSH配置密码已加密，无需迁移"), std::string::npos);
}

TEST_F(RemoteConfigStore, MissingKeyFileMigratesOnLoad)
{
    write_store({{"remote_1", config("remote_1", "old plain")}});
    std::filesystem::remove(file(".ssh_encrypt_key"));

    SSHConfigManager::load_configs();

    EXPECT_TRUE(ssh_crypto().is_encrypted(read_store()["remote_1"]["password"].get<std::string>()));
}

TEST_F(RemoteConfigStore, TokensOfALostKeyListAsTheirTextAndAreNeverEncryptedTwice)
{
    auto const old_token = ssh_crypto().encrypt_password("old secret");
    write_store({{"remote_1", config("remote_1", old_token)}, {"remote_2", config("remote_2", "plain")}});
    std::filesystem::remove(file(".ssh_encrypt_key"));
    remote::init_ssh_crypto();   // the next start makes a new key

    EXPECT_EQ(SSHConfigManager::load_configs()["remote_1"]["password"], old_token);
    ASSERT_TRUE(SSHConfigManager::update_config("remote_1", {{"name", "renamed"}}).success);

    auto const stored = read_store();
    EXPECT_EQ(stored["remote_1"]["password"], old_token);
    EXPECT_EQ(stored["remote_1"]["name"], "renamed");
    EXPECT_TRUE(ssh_crypto().is_encrypted(stored["remote_2"]["password"].get<std::string>()));
}

TEST_F(RemoteConfigStore, RestoredKeyAndStoreListPlainPasswordsAfterReloadKey)
{
    auto const backup_key = Fernet::generate_key();
    auto const backup_store = Json{{"remote_7", config("remote_7", Fernet(backup_key).encrypt("from backup"))}};
    write_store(backup_store);
    write(".ssh_encrypt_key", backup_key);

    ssh_crypto().reload_key();

    EXPECT_EQ(SSHConfigManager::load_configs()["remote_7"]["password"], "from backup");
    ASSERT_TRUE(SSHConfigManager::update_config("remote_7", {{"port", 2200}}).success);
    EXPECT_EQ(Fernet(backup_key).decrypt(read_store()["remote_7"]["password"].get<std::string>()), "from backup");
}

TEST_F(RemoteConfigStore, SaveLeavesTheGivenMapUnchangedAndKeepsEmptyPasswordsAsTheyAre)
{
    Json const configs = {{"remote_1", config("remote_1", "plain")},
                          {"remote_2", config("remote_2", "")},
                          {"remote_3", config("remote_3", nullptr)}};
    auto const given = configs;

    ASSERT_TRUE(SSHConfigManager::save_configs(configs));

    EXPECT_EQ(configs, given);
    auto const stored = read_store();
    EXPECT_TRUE(ssh_crypto().is_encrypted(stored["remote_1"]["password"].get<std::string>()));
    EXPECT_EQ(stored["remote_2"]["password"], "");
    EXPECT_TRUE(stored["remote_3"]["password"].is_null());
    EXPECT_NE(logs().find("成功保存 3 个SSH配置（密码已加密）"), std::string::npos);
}

TEST_F(RemoteConfigStore, APasswordThatIsNotTextIsRefusedWithoutTouchingTheStore)
{
    write_store({{"remote_1", config("remote_1", "plain")}});
    auto const before = read("pelmora_remote_configs.json");

    auto const updated = SSHConfigManager::update_config("remote_1", {{"password", 12345}});
    auto const created = SSHConfigManager::create_config(
        {{"name", "n"}, {"host", "h"}, {"port", 22}, {"username", "u"}, {"password", Json::array({"x"})}});

    EXPECT_EQ(updated.error, "保存配置失败");
    EXPECT_EQ(created.error, "保存配置失败");
    EXPECT_EQ(read("pelmora_remote_configs.json"), before);
}

}  // namespace
