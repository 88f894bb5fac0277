#include "remote/ssh_crypto.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "remote/fernet.hpp"
#include "remote_fixture.hpp"

namespace {

using remote::Fernet;

class SshCrypto : public remote_tests::DataDirTest { };

unsigned mode_of(std::filesystem::path const& path)
{
    struct stat info { };
    ::stat(path.c_str(), &info);
    return info.st_mode & 0777;
}

TEST_F(SshCrypto, CreatesAKeyFileOfOnlyTheKeyWithMode0600)
{
    auto const key = read(".ssh_encrypt_key");

    EXPECT_EQ(key.size(), 44u);
    EXPECT_NO_THROW(Fernet{key});
    EXPECT_EQ(mode_of(file(".ssh_encrypt_key")), 0600u);
    EXPECT_NE(logs().find("生成并保存新的SSH加密密钥"), std::string::npos);
    EXPECT_EQ(logs().find(key), std::string::npos);
}

TEST_F(SshCrypto, EncryptsUnderTheKeyOfTheFile)
{
    auto const token = cipher().encrypt_password("hunter2");

    EXPECT_TRUE(token.starts_with("gAAAAA"));
    EXPECT_EQ(Fernet(read(".ssh_encrypt_key")).decrypt(token), "hunter2");
    EXPECT_EQ(cipher().decrypt_password(token), "hunter2");
    EXPECT_TRUE(cipher().is_encrypted(token));
    EXPECT_EQ(cipher().encrypt_password(""), "");
    EXPECT_EQ(cipher().decrypt_password(""), "");
}

TEST_F(SshCrypto, CountsOnlyTokensOfItsOwnKeyAsEncrypted)
{
    auto const foreign = Fernet(Fernet::generate_key()).encrypt("hunter2");

    for (std::string text : {std::string(""), std::string("hunter2"), std::string("gAAAAAnot-a-token"), foreign})
        EXPECT_FALSE(cipher().is_encrypted(text)) << text;
    EXPECT_EQ(logs().find("密码解密失败"), std::string::npos);
}

TEST_F(SshCrypto, GivesEmptyTextForATokenItCannotDecryptAndLogsNoToken)
{
    auto const foreign = Fernet(Fernet::generate_key()).encrypt("hunter2");

    EXPECT_EQ(cipher().decrypt_password(foreign), "");
    EXPECT_NE(logs().find("密码解密失败: "), std::string::npos);
    EXPECT_EQ(logs().find(foreign), std::string::npos);
}

TEST_F(SshCrypto, LoadsAnExistingKeyFile)
{
    auto const key = Fernet::generate_key();
    write(".ssh_encrypt_key", key);
    auto const token = Fernet(key).encrypt("from an earlier run");

    start_cipher();

    EXPECT_EQ(cipher().decrypt_password(token), "from an earlier run");
    EXPECT_NE(logs().find("从文件加载SSH加密密钥"), std::string::npos);
    EXPECT_EQ(read(".ssh_encrypt_key"), key);
}

TEST_F(SshCrypto, UsesATemporaryKeyWhenTheKeyFileHoldsGarbageAndKeepsTheFile)
{
    write(".ssh_encrypt_key", "this is not a key\n");
    forget_logs();

    start_cipher();

    EXPECT_NE(logs().find("获取或创建加密密钥失败: "), std::string::npos);
    EXPECT_NE(logs().find("使用临时加密密钥，重启后将无法解密现有配置"), std::string::npos);
    EXPECT_EQ(read(".ssh_encrypt_key"), "this is not a key\n");
    EXPECT_EQ(cipher().decrypt_password(cipher().encrypt_password("still works")), "still works");
}

TEST_F(SshCrypto, ReloadKeyFollowsAReplacedKeyFile)
{
    auto const restored_key = Fernet::generate_key();
    auto const restored_token = Fernet(restored_key).encrypt("restored");
    write(".ssh_encrypt_key", restored_key);
    ASSERT_FALSE(cipher().is_encrypted(restored_token));

    cipher().reload_key();

    EXPECT_TRUE(cipher().is_encrypted(restored_token));
    EXPECT_EQ(cipher().decrypt_password(restored_token), "restored");
}

}  // namespace
