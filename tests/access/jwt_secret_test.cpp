/*
 * Checks how the signing secret is loaded from its file, made anew when the file is missing or
 * blank, and held in memory for the run. Each test first puts the file into the wanted state and
 * then asks for the secret. get_secret also returns what was printed, because standard output
 * tells whether the secret was loaded, saved or could not be saved.
 */
#include "access/jwt_secret.hpp"

#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "access/access_test_fixture.hpp"
#include "common/json_file.hpp"

namespace {

using access_test::AccessTest;
namespace fs = std::filesystem;

struct SecretCall {
    std::string secret;
    std::string printed;
};

SecretCall get_secret()
{
    ::testing::internal::CaptureStdout();
    // The result is kept in a local so that the call has finished before the captured output is
    // taken.
    auto secret = access_control::get_jwt_secret();
    return {secret, ::testing::internal::GetCapturedStdout()};
}

// Empty text passes as well, so the callers check the length too.
bool is_base64url(std::string const& text)
{
    return text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_") ==
        std::string::npos;
}

class JwtSecret : public AccessTest { };

TEST_F(JwtSecret, MakesAndSavesA43CharacterSecretReadableByTheOwnerOnly)
{
    fs::remove(access_control::jwt_secret_file());

    auto call = get_secret();

    // Unpadded base64url needs 43 characters for 32 bytes: 256 bits at 6 bits each, rounded up.
    EXPECT_EQ(call.secret.size(), 43u);
    EXPECT_TRUE(is_base64url(call.secret)) << call.secret;
    EXPECT_EQ(common::read_file(access_control::jwt_secret_file()), call.secret);
    struct stat info { };
    ASSERT_EQ(::stat(access_control::jwt_secret_file().c_str(), &info), 0);
    // The mask drops the file-type bits that st_mode also holds.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(call.printed, "生成并保存新的JWT密钥\n");
    EXPECT_FALSE(logged("JWT密钥")) << "secret messages belong on standard output only";
}

TEST_F(JwtSecret, LoadsTheFileWithSurroundingWhitespaceStripped)
{
    std::ofstream(access_control::jwt_secret_file()) << "  saved-secret-text\n\n";

    auto call = get_secret();

    EXPECT_EQ(call.secret, "saved-secret-text");
    EXPECT_EQ(call.printed, "从文件加载JWT密钥\n");
}

TEST_F(JwtSecret, ReplacesAFileHoldingOnlyWhitespace)
{
    std::ofstream(access_control::jwt_secret_file()) << " \n\t ";

    auto call = get_secret();

    EXPECT_EQ(call.secret.size(), 43u);
    EXPECT_EQ(common::read_file(access_control::jwt_secret_file()), call.secret);
    EXPECT_EQ(call.printed, "生成并保存新的JWT密钥\n");
}

TEST_F(JwtSecret, KeepsAFreshSecretInMemoryWhenTheFileCannotBeWritten)
{
    // A data directory below a regular file cannot be created, not even by root.
    std::ofstream(data_dir() / "plain_file") << "x";
    common::set_data_dir(data_dir() / "plain_file" / "data");

    auto first = get_secret();
    auto second = get_secret();

    EXPECT_EQ(first.secret.size(), 43u);
    EXPECT_TRUE(is_base64url(first.secret));
    EXPECT_NE(first.secret, second.secret) << "an unsaved secret is made afresh each time";
    EXPECT_TRUE(first.printed.starts_with("保存JWT密钥失败: ")) << first.printed;
    EXPECT_FALSE(fs::exists(access_control::jwt_secret_file()));
}

TEST_F(JwtSecret, InitHoldsTheSavedSecretForTheRun)
{
    ::testing::internal::CaptureStdout();
    access_control::init_jwt_secret();
    ::testing::internal::GetCapturedStdout();
    auto const saved = common::read_file(access_control::jwt_secret_file());

    // With the file gone, the same text can come just from what init_jwt_secret kept; reading
    // again would produce a different secret.
    fs::remove(access_control::jwt_secret_file());

    EXPECT_EQ(access_control::jwt_secret(), saved);
}

}  // namespace
