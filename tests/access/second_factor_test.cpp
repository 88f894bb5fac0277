/*
 * Follows the second factor from a pending key through its confirmation and use to its removal.
 * The order matters: begin_setup stores a key that has no effect yet, confirm_setup needs a code
 * of that key and hands out the recovery codes, and check_code accepts codes from then on. The
 * state is kept in the auth file beside the password, so the tests also read that file directly.
 */
#include "access/second_factor.hpp"

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "access/access_test_fixture.hpp"
#include "access/auth_manager.hpp"
#include "access/totp.hpp"

namespace {

using access_control::AuthManager;
using access_control::CodeCheck;
using access_control::SecondFactor;
using access_test::AccessTest;
using common::Json;
namespace totp = access_control::totp;
namespace fs = std::filesystem;

class SecondFactorTest : public AccessTest {
protected:
    Json auth_record() const { return common::read_json_file(data_dir() / "pelmora_auth.json"); }

    // The code an authenticator app shows now (or `steps` steps later) for the key.
    static std::string app_code(std::string const& key_text, int steps = 0)
    {
        auto const key = totp::base32_decode(key_text).value();
        // The step is taken from the real clock at the time of the call. In the tests below a code
        // one step ahead is accepted and one three steps ahead is refused.
        return totp::code_for_step(key, totp::step_at(std::chrono::system_clock::now()) + steps);
    }

    // Turns the second factor on; gives the key's text and the recovery codes.
    std::pair<std::string, std::vector<std::string>> turn_on()
    {
        auto const setup = SecondFactor::begin_setup();
        auto codes = SecondFactor::confirm_setup(app_code(setup.key_text));
        // An ASSERT cannot be used in a function that returns a value, so a failure is recorded
        // here and an empty list is returned.
        EXPECT_TRUE(codes.has_value());
        return {setup.key_text, codes.value_or(std::vector<std::string>{})};
    }
};

TEST_F(SecondFactorTest, AnAuthFileWithoutTheNewMembersMeansOff)
{
    store_password("admin-password");

    EXPECT_FALSE(SecondFactor::is_enabled());
    EXPECT_EQ(SecondFactor::check_code("123456"), CodeCheck::wrong);
    EXPECT_TRUE(AuthManager::verify_password("admin-password"));
}

TEST_F(SecondFactorTest, TakesEffectOnlyOnceACodeOfTheNewKeyIsProven)
{
    store_password("admin-password");
    auto const setup = SecondFactor::begin_setup();

    EXPECT_FALSE(SecondFactor::is_enabled());
    EXPECT_EQ(setup.key_text.size(), 32u);
    EXPECT_TRUE(setup.address.starts_with("otpauth://totp/Pelmora:")) << setup.address;
    EXPECT_NE(setup.address.find("secret=" + setup.key_text), std::string::npos);
    EXPECT_TRUE(setup.qr_svg.starts_with("<svg ")) << setup.qr_svg.substr(0, 40);
    // A wrong code does not discard the pending key: the same key is confirmed further down.
    EXPECT_EQ(SecondFactor::confirm_setup(app_code(setup.key_text, 3)), std::nullopt);
    EXPECT_FALSE(SecondFactor::is_enabled());

    auto codes = SecondFactor::confirm_setup(app_code(setup.key_text));

    ASSERT_TRUE(codes);
    EXPECT_EQ(codes->size(), access_control::recovery_code_count);
    EXPECT_TRUE(SecondFactor::is_enabled());
    auto const record = auth_record();
    EXPECT_FALSE(record.contains("totp_pending"));
    EXPECT_EQ(record["totp"]["secret"], setup.key_text);
    // Recovery codes are kept as digests only.
    auto const stored = record["totp"]["recovery_codes"].dump();
    // The first five characters are searched for, so a code stored in plain text would be found
    // with or without its dash.
    for (auto const& code : *codes) EXPECT_EQ(stored.find(code.substr(0, 5)), std::string::npos) << code;
    EXPECT_EQ(fs::status(data_dir() / "pelmora_auth.json").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_FALSE(logged(setup.key_text)) << "the key is never logged";
}

TEST_F(SecondFactorTest, AnAppCodeIsAcceptedOnceAndARecoveryCodeIsUsedUp)
{
    store_password("admin-password");
    auto [key, recovery] = turn_on();
    auto const next = app_code(key, 1);  // the setup used the current step

    EXPECT_EQ(SecondFactor::check_code(next), CodeCheck::accepted);
    EXPECT_EQ(SecondFactor::check_code(next), CodeCheck::wrong);
    EXPECT_EQ(SecondFactor::check_code("000000"), CodeCheck::wrong);

    // Recovery codes may be typed in capitals and without the dash. The cast to unsigned char is
    // needed because std::toupper is undefined for negative values.
    auto const upper_without_dash = [](std::string code) {
        std::erase(code, '-');
        for (auto& c : code) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return code;
    };
    EXPECT_EQ(SecondFactor::check_code(upper_without_dash(recovery[0])), CodeCheck::recovery_code_used);
    // The dashed spelling counts as the same code, so it is used up as well. The count drops by
    // one, which shows that wrong attempts cost no recovery code.
    EXPECT_EQ(SecondFactor::check_code(recovery[0]), CodeCheck::wrong);
    EXPECT_EQ(SecondFactor::recovery_codes_left(), access_control::recovery_code_count - 1);
    EXPECT_EQ(SecondFactor::check_code("abcde-fghij"), CodeCheck::wrong);
}

TEST_F(SecondFactorTest, APasswordChangeKeepsItAndTurningOffRemovesKeyAndCodes)
{
    store_password("admin-password");
    turn_on();

    // A password change writes to the same record, so it must carry the second factor over;
    // turning it off must in return leave the new password alone.
    ASSERT_NO_THROW(AuthManager::change_password("admin-password", "other-password"));
    EXPECT_TRUE(SecondFactor::is_enabled());

    SecondFactor::turn_off();

    EXPECT_FALSE(SecondFactor::is_enabled());
    EXPECT_FALSE(auth_record().contains("totp"));
    EXPECT_TRUE(AuthManager::verify_password("other-password"));
}

}  // namespace
