#include "remote/ssh_command.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <vector>

#include "common/json_file.hpp"

namespace {

TEST(SshCommand, ConfigFileHoldsTheTargetAndTheFixedDirectives)
{
    auto text = remote::ssh_config_text({"nas.example", 2222, "admin"}, "/data/pelmora_known_hosts");

    EXPECT_EQ(text,
              "Host target\n"
              "    HostName nas.example\n"
              "    Port 2222\n"
              "    User admin\n"
              "    ServerAliveInterval 30\n"
              "    ServerAliveCountMax 2147483647\n"
              "    StrictHostKeyChecking yes\n"
              "    UserKnownHostsFile \"/data/pelmora_known_hosts\"\n"
              "    LogLevel ERROR\n"
              "    ConnectTimeout 5\n"
              "    TCPKeepAlive yes\n"
              "    Compression yes\n"
              "    GSSAPIAuthentication no\n"
              "    PasswordAuthentication yes\n"
              "    PubkeyAuthentication no\n");
}

TEST(SshCommand, KeyLoginOffersOnlyItsKeyFileAndNeverPrompts)
{
    remote::SshTarget const target{"nas.example", 2222, "admin", remote::AuthType::key};
    auto text = remote::ssh_config_text(target, "/data/pelmora_known_hosts", "/tmp/pelmora_x%y.ssh_key",
                                        "/tmp/pelmora_x%y.ssh_key");

    EXPECT_EQ(text,
              "Host target\n"
              "    HostName nas.example\n"
              "    Port 2222\n"
              "    User admin\n"
              "    ServerAliveInterval 30\n"
              "    ServerAliveCountMax 2147483647\n"
              "    StrictHostKeyChecking yes\n"
              "    UserKnownHostsFile \"/data/pelmora_known_hosts\"\n"
              "    LogLevel ERROR\n"
              "    ConnectTimeout 5\n"
              "    TCPKeepAlive yes\n"
              "    Compression yes\n"
              "    GSSAPIAuthentication no\n"
              // ssh removes the key itself as soon as the login has succeeded.
              "    PermitLocalCommand yes\n"
              "    LocalCommand rm -f -- '/tmp/pelmora_x%%y.ssh_key'\n"
              "    PasswordAuthentication no\n"
              "    KbdInteractiveAuthentication no\n"
              "    PubkeyAuthentication yes\n"
              "    IdentityFile \"/tmp/pelmora_x%%y.ssh_key\"\n"
              "    IdentitiesOnly yes\n"
              "    IdentityAgent none\n"
              "    BatchMode yes\n");
    EXPECT_THROW(remote::ssh_config_text(target, "/k"), std::invalid_argument);
    EXPECT_EQ(remote::ssh_key_command_line("/tmp/pelmora_a b.ssh_config", "/tmp/pelmora_c.ssh_log", {1000, 1001}),
              "setpriv --reuid=1000 --regid=1001 --init-groups --reset-env -- "
              "ssh -E '/tmp/pelmora_c.ssh_log' -F '/tmp/pelmora_a b.ssh_config' target");
}

TEST(SshCommand, HostAndUserMustBePlainConfigWordsByteForByte)
{
    struct Case {
        std::string text;
        bool plain;
    };
    std::vector<Case> const cases = {
        {"nas.example", true},
        {"fe80::1", true},
        {"admin-1_x@corp", true},
        {"n\xc3\xa4s", true},  // UTF-8 letters are no syntax to ssh_config
        {"", false},
        {"a b", false},
        {"a\tb", false},
        {"a\nProxyCommand x", false},
        {"a\rb", false},
        {std::string("a\0b", 3), false},
        {"a\x7f", false},
        {"a\"b", false},
        {"a'b", false},
        {"a#b", false},
        {"a%hb", false},
        {"a=b", false},
        {"a\\b", false},
        {"\xff\nProxyCommand x", false},  // invalid UTF-8 before a line break
    };
    for (auto const& c : cases) {
        EXPECT_EQ(remote::is_ssh_config_word(c.text), c.plain) << c.text;
        if (!c.plain) {
            EXPECT_THROW(remote::ssh_config_text({c.text, 22, "u"}, "/k"), std::invalid_argument) << c.text;
            EXPECT_THROW(remote::ssh_config_text({"h", 22, c.text}, "/k"), std::invalid_argument) << c.text;
        }
    }
}

TEST(SshCommand, KnownHostsPathIsQuotedAndKeepsItsPercentSigns)
{
    auto text = remote::ssh_config_text({"h", 22, "u"}, "/data dir/100%/pelmora_known_hosts");

    EXPECT_NE(text.find("    UserKnownHostsFile \"/data dir/100%%/pelmora_known_hosts\"\n"), std::string::npos) << text;
}

TEST(SshCommand, CommandLineRunsAsTheAccountAndNamesOnlyTheThreeQuotedFiles)
{
    auto line = remote::ssh_command_line("/tmp/pelmora_a'b.ssh_config", "/tmp/pelmora_c d.ssh_pass",
                                         "/tmp/pelmora_e.ssh_log", {1000, 1000});

    EXPECT_EQ(line,
              "setpriv --reuid=1000 --regid=1000 --init-groups --reset-env -- "
              "sshpass -f '/tmp/pelmora_c d.ssh_pass' ssh -E '/tmp/pelmora_e.ssh_log' "
              "-F '/tmp/pelmora_a'\\''b.ssh_config' target");
}

TEST(SshCommand, TemporaryFileIsPrivateAndNamedWithThePrefix)
{
    auto path = remote::write_private_temp_file(".ssh_pass", "secret\n");

    struct stat info { };
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(path.parent_path(), std::filesystem::temp_directory_path());
    EXPECT_TRUE(path.filename().string().starts_with("pelmora_")) << path;
    EXPECT_TRUE(path.filename().string().ends_with(".ssh_pass")) << path;
    EXPECT_EQ(common::read_file(path), "secret\n");
    EXPECT_NE(remote::write_private_temp_file(".ssh_pass", ""), path);
    std::filesystem::remove(path);

    auto owned = remote::write_private_temp_file(".ssh_key", "key\n", remote::ClientAccount{1000, 1000});
    ASSERT_EQ(::stat(owned.c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, 1000u);
    EXPECT_EQ(info.st_gid, 1000u);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    std::filesystem::remove(owned);
}

}  // namespace
