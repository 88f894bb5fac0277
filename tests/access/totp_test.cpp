/*
 * Checks time-based one-time codes against published vectors and then the rules built on them.
 * step_at turns a time into a count of 30-second steps, code_for_step turns a key and a step into
 * digits, and matching_step searches the steps around a given time for a code. The last tests
 * cover the base32 text form of a key and the otpauth address that carries it.
 */
#include "access/totp.hpp"

#include <chrono>
#include <string>

#include <gtest/gtest.h>

namespace {

using namespace access_control::totp;
using namespace std::chrono_literals;

common::SystemTime at(long long seconds) { return common::SystemTime(std::chrono::seconds(seconds)); }

// RFC 6238, appendix B: the SHA-1 rows, 8 digits, key "12345678901234567890". The year
// 2603 lies beyond the nanosecond clock's range, so the rows give the step counter.
TEST(Totp, MatchesTheRfc6238Sha1Vectors)
{
    struct Row {
        long long time;
        char const* code;
    } const rows[] = {
        {59, "94287082"},         {1111111109, "07081804"}, {1111111111, "14050471"},
        {1234567890, "89005924"}, {2000000000, "69279037"}, {20000000000, "65353130"},
    };
    for (auto const& row : rows)
        EXPECT_EQ(code_for_step("12345678901234567890", static_cast<std::uint64_t>(row.time / 30), 8), row.code)
            << "time: " << row.time;
    EXPECT_EQ(step_at(at(59)), 1u);
    // 1111111109 and 1111111111 lie two seconds apart on either side of the step boundary at
    // 1111111110, so rounding up instead of down would show here.
    EXPECT_EQ(step_at(at(1111111109)), 0x23523ECu);  // T of the table in RFC 6238
    EXPECT_EQ(step_at(at(2000000000)), 0x3F940AAu);
}

// RFC 4226, appendix D: the first HOTP values of the same key, 6 digits.
TEST(Totp, SixDigitCodesAreTheHotpValues)
{
    char const* const expected[] = {"755224", "287082", "359152", "969429", "338314"};
    // Leaving out the digit count takes the default of 6. The code is the tail of the 8-digit one:
    // step 1 gives 94287082 above and 287082 here.
    for (std::uint64_t counter = 0; counter < 5; ++counter)
        EXPECT_EQ(code_for_step("12345678901234567890", counter), expected[counter]) << "counter: " << counter;
}

TEST(Totp, AcceptsTheNeighbouringStepsOnlyAndEachCodeOnce)
{
    std::string const key = "12345678901234567890";
    auto const now = at(1111111111);
    auto const step = step_at(now);

    // The answer is the step that matched, so a caller can pass it back as the last used step.
    EXPECT_EQ(matching_step(key, code_for_step(key, step), now, std::nullopt), step);
    EXPECT_EQ(matching_step(key, code_for_step(key, step - 1), now, std::nullopt), step - 1);
    EXPECT_EQ(matching_step(key, code_for_step(key, step + 1), now, std::nullopt), step + 1);
    EXPECT_EQ(matching_step(key, code_for_step(key, step - 2), now, std::nullopt), std::nullopt);
    EXPECT_EQ(matching_step(key, code_for_step(key, step + 2), now, std::nullopt), std::nullopt);
    // Replays: the step used last, and any before it, are refused.
    EXPECT_EQ(matching_step(key, code_for_step(key, step), now, step), std::nullopt);
    // Inside the window but older than the step already used, so it is refused although the same
    // code passed above.
    EXPECT_EQ(matching_step(key, code_for_step(key, step - 1), now, step), std::nullopt);
    EXPECT_EQ(matching_step(key, code_for_step(key, step + 1), now, step), step + 1);
    EXPECT_EQ(matching_step(key, "12345", now, std::nullopt), std::nullopt);
    EXPECT_EQ(matching_step(key, "", now, std::nullopt), std::nullopt);
}

// RFC 4648, section 10, without padding; reading takes either case, spaces and padding.
TEST(Totp, Base32FollowsRfc4648)
{
    struct Row {
        char const* bytes;
        char const* text;
    } const rows[] = {{"", ""},
                      {"f", "MY"},
                      {"fo", "MZXQ"},
                      {"foo", "MZXW6"},
                      {"foob", "MZXW6YQ"},
                      {"fooba", "MZXW6YTB"},
                      {"foobar", "MZXW6YTBOI"}};
    for (auto const& row : rows) {
        // Each character carries 5 bits: "f" is 01100110, which splits into 01100 (M) and 110
        // filled up to 11000 (Y).
        EXPECT_EQ(base32_encode(row.bytes), row.text) << "bytes: " << row.bytes;
        EXPECT_EQ(base32_decode(row.text), row.bytes) << "text: " << row.text;
    }
    EXPECT_EQ(base32_decode("mzxw 6ytb oi======"), "foobar");
    // The digit 1 is not in the base32 alphabet (A to Z, 2 to 7), and one bad character voids the
    // whole text.
    EXPECT_EQ(base32_decode("MZXW1"), std::nullopt);
    EXPECT_EQ(base32_decode("MZXW6!"), std::nullopt);
}

TEST(Totp, OtpauthAddressEncodesLabelAndNamesTheParameters)
{
    EXPECT_EQ(
        otpauth_address("JBFHX9CSUMMI2IFV", "Pelmora", "nas 1/a"),
        "otpauth://totp/Pelmora:nas%201%2Fa?secret=JBFHX9CSUMMI2IFV&issuer=Pelmora&algorithm=SHA1&digits=6&period=30");
}

}  // namespace
