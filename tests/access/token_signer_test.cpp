/*
 * Checks the signing of HS256 tokens and the refusal of altered ones against a fixed time. The
 * time is passed into check_hs256, so no result depends on the machine's clock. Well-formed tokens
 * come from sign_hs256; the others are put together by signed_token, which computes the signature
 * directly with OpenSSL. That way a bad header or payload still has a matching signature, and the
 * refusal must come from the part under test.
 */
#include "access/token_signer.hpp"

#include <array>
#include <string>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "common/random_ids.hpp"

namespace {

using access_control::check_hs256;
using access_control::sign_hs256;
using access_control::TokenCheck;
using common::Json;
using namespace std::chrono_literals;

// The payloads written out as text further down hold times counted from this number, so changing
// it means changing them as well.
long long const now_seconds = 1'714'567'890;
common::SystemTime const now{std::chrono::seconds(now_seconds)};
std::string const secret = "c2HnmnD0DLXtG5HojN8iFCViWDUjy0VnamY0XMJtU8N";

// The false argument leaves out the "=" padding, which tokens do not carry; a padded signature is
// refused below.
std::string b64(std::string_view bytes) { return common::base64url_encode(bytes, false); }

// The buffer has room for the largest digest OpenSSL knows, so the result is cut to the length
// that HMAC reports.
std::string hmac_sha256(std::string const& key, std::string const& data)
{
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned length = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<unsigned char const*>(data.data()),
         data.size(), digest.data(), &length);
    return std::string(reinterpret_cast<char const*>(digest.data()), length);
}

// header.payload.signature with a true HMAC-SHA256 signature over any header and payload
// text, so that only the part under test is wrong.
std::string signed_token(std::string const& header, std::string const& payload, std::string const& key = secret)
{
    // The signature covers the encoded texts with the dot between them, not the raw JSON, so it
    // has to be computed after encoding.
    auto const signing_input = b64(header) + "." + b64(payload);
    return signing_input + "." + b64(hmac_sha256(key, signing_input));
}

// The issue time is set a day before expiry, 86400 seconds, so it lies in the past for the expiry
// times used here.
Json claims(long long exp) { return Json{{"exp", exp}, {"iat", exp - 86400}, {"session_id", "abc"}}; }

std::string const hs256_header = R"({"alg":"HS256","typ":"JWT"})";
std::string const good_payload = common::dump_json(claims(now_seconds + 60), -1);

// A valid token whose signature has '-' or '_', respelled with '+' and '/': the same bytes,
// but not the one spelling that tokens have.
std::string same_bytes_in_standard_alphabet()
{
    // Each id gives another signature, and about three in four contain '-' or '_', so the loop
    // ends after a few rounds.
    for (int id = 0;; ++id) {
        auto token = sign_hs256(Json{{"exp", now_seconds + 60}, {"session_id", id}}, secret);
        // Just the part after the last dot is respelled. Header and payload are covered by the
        // signature, so a change there would make it fail for another reason.
        auto signature_start = token.rfind('.') + 1;
        if (token.find_first_of("-_", signature_start) == std::string::npos) continue;
        for (auto i = signature_start; i < token.size(); ++i) {
            if (token[i] == '-') token[i] = '+';
            if (token[i] == '_') token[i] = '/';
        }
        return token;
    }
}

TEST(TokenSigner, SignsThePublishedHs256Example)
{
    Json payload = {{"sub", "1234567890"}, {"name", "John Doe"}, {"iat", 1516239022}};

    auto token = sign_hs256(payload, "your-256-bit-secret");

    // The whole text is compared, so the order of members and the spacing of the JSON count as
    // well: either would alter the payload and with it the signature.
    EXPECT_EQ(token,
              "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.eyJzdWIiOiIxMjM0NTY3ODkwIiwibmFtZSI6IkpvaG4gRG9lIiwiaWF0Ij"
              "oxNTE2MjM5MDIyfQ.SflKxwRJSMeKKF2QT4fwpMeJf36POk6yJV_adQssw5c");
}

TEST(TokenSigner, AcceptsItsOwnTokenAndGivesTheClaims)
{
    auto token = sign_hs256(claims(now_seconds + 60), secret);

    auto check = check_hs256(token, secret, now);

    EXPECT_TRUE(check.is_valid()) << check.reason;
    EXPECT_EQ(check.payload, claims(now_seconds + 60));
}

// A token holds while the time is before exp + 10. At 9 seconds past exp one second is left; at 10
// the two are equal and it has expired.
TEST(TokenSigner, AllowsTenSecondsOfLeewayPastExpiry)
{
    struct Row {
        long long seconds_past_exp;
        TokenCheck::Outcome outcome;
    } const rows[] = {
        {-1, TokenCheck::Outcome::valid},   {0, TokenCheck::Outcome::valid},    {9, TokenCheck::Outcome::valid},
        {10, TokenCheck::Outcome::expired}, {11, TokenCheck::Outcome::expired}, {100000, TokenCheck::Outcome::expired},
    };
    for (auto const& row : rows) {
        // Subtracting turns the -1 row into an expiry one second ahead.
        auto token = sign_hs256(claims(now_seconds - row.seconds_past_exp), secret);

        auto check = check_hs256(token, secret, now);

        EXPECT_EQ(check.outcome, row.outcome) << "seconds past exp: " << row.seconds_past_exp;
    }
}

TEST(TokenSigner, ExpiredTokenSaysSo)
{
    auto check = check_hs256(sign_hs256(claims(now_seconds - 11), secret), secret, now);

    EXPECT_EQ(check.outcome, TokenCheck::Outcome::expired);
    EXPECT_EQ(check.reason, "Signature has expired");
}

TEST(TokenSigner, RefusesEverythingButAnHs256TokenUnderTheSameSecret)
{
    auto const good = signed_token(hs256_header, good_payload);
    // Brackets nested 5000 deep must end in a refusal and not exhaust the stack while being
    // parsed.
    std::string deep_header = std::string(5000, '[') + std::string(5000, ']');
    // Each row has one fault and is otherwise sound. In the nbf row, for example, nbf is 60
    // seconds after the fixed time, beyond the leeway, while exp is 100 seconds after it and would
    // pass. The oversized token is correctly signed and not expired, so its length alone must get
    // it refused.
    struct Row {
        char const* what;
        std::string token;
        // Rows that leave this out are checked under the shared secret.
        std::string key = secret;
    } const rows[] = {
        {"another secret", sign_hs256(claims(now_seconds + 60), "another-secret")},
        {"alg none, no signature", b64(R"({"alg":"none","typ":"JWT"})") + "." + b64(good_payload) + "."},
        {"alg none, signed", signed_token(R"({"alg":"none","typ":"JWT"})", good_payload)},
        {"alg HS512 header", signed_token(R"({"alg":"HS512","typ":"JWT"})", good_payload)},
        {"alg in small letters", signed_token(R"({"alg":"hs256","typ":"JWT"})", good_payload)},
        {"alg missing", signed_token(R"({"typ":"JWT"})", good_payload)},
        {"alg not text", signed_token(R"({"alg":["HS256"]})", good_payload)},
        {"header not JSON", signed_token("{alg:HS256", good_payload)},
        {"header an array", signed_token(R"(["HS256"])", good_payload)},
        {"header nested deep", signed_token(deep_header, good_payload)},
        {"payload not JSON", signed_token(hs256_header, "{\"exp\":")},
        {"payload an array", signed_token(hs256_header, "[1,2]")},
        {"payload without exp", signed_token(hs256_header, R"({"iat":1714567890})")},
        {"exp as text", signed_token(hs256_header, R"({"exp":"1714567950"})")},
        {"iat as text", signed_token(hs256_header, R"({"exp":1714567950,"iat":"x"})")},
        {"nbf in the future", signed_token(hs256_header, R"({"exp":1714567990,"nbf":1714567950})")},
        {"signature cut short", good.substr(0, good.size() - 1)},
        {"signature missing", good.substr(0, good.rfind('.') + 1)},
        {"signature with padding", good + "="},
        {"standard base64 alphabet", same_bytes_in_standard_alphabet()},
        {"not base64 at all", "@@@.###.$$$"},
        {"two segments", good.substr(0, good.rfind('.'))},
        {"four segments", good + ".AAAA"},
        {"empty text", ""},
        {"only dots", ".."},
        {"over 8 KiB", sign_hs256(Json{{"exp", now_seconds + 60}, {"pad", std::string(8 * 1024, 'x')}}, secret)},
        {"empty secret", signed_token(hs256_header, good_payload, ""), ""},
    };
    for (auto const& row : rows) {
        auto check = check_hs256(row.token, row.key, now);

        EXPECT_EQ(check.outcome, TokenCheck::Outcome::invalid) << "case: " << row.what;
        EXPECT_FALSE(check.reason.empty()) << "case: " << row.what;
    }
    // Several rows are cut from this token, so it must pass as it stands; otherwise their refusal
    // would prove nothing.
    EXPECT_TRUE(check_hs256(good, secret, now).is_valid()) << "the unaltered token must pass";
}

TEST(TokenSigner, InvalidReasonsNameTheFaultWithoutTheToken)
{
    auto const other = sign_hs256(claims(now_seconds + 60), "another-secret");
    // Signed with the right secret, so the reason has to name the algorithm and cannot be the
    // signature.
    auto const none = signed_token(R"({"alg":"none"})", good_payload);

    EXPECT_EQ(check_hs256(other, secret, now).reason, "Signature verification failed");
    EXPECT_EQ(check_hs256(none, secret, now).reason, "The specified alg value is not allowed");
    EXPECT_EQ(check_hs256("abc", secret, now).reason, "Not enough segments");
}

// Times may have fractions: this exp is 60.75 seconds ahead, and an iat half a second ahead is
// still accepted. 1e300 does not fit a 64-bit integer, and converting it to one would be
// undefined, so large values need care before any such conversion.
TEST(TokenSigner, AcceptsFractionalAndLargeNumericDates)
{
    auto fractional = signed_token(hs256_header, R"({"exp":1714567950.75,"iat":1714567890.5})");
    auto far_future = signed_token(hs256_header, R"({"exp":1e300})");

    EXPECT_TRUE(check_hs256(fractional, secret, now).is_valid());
    EXPECT_TRUE(check_hs256(far_future, secret, now).is_valid());
}

}  // namespace
