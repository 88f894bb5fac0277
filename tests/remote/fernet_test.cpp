/*
 * Checks the Fernet cipher against JSON vectors and against its own output. The vector tests
 * rebuild tokens from a fixed time and IV, decrypt known ones and refuse broken ones, while the
 * other tests use generated keys for round trips, tampering and key length. Decryption takes no
 * time limit, so a token's age alone does not make it invalid.
 */
#include "remote/fernet.hpp"

#include <gtest/gtest.h>

#include <ctime>
#include <stdexcept>

#include "common/json_file.hpp"
#include "remote_fixture.hpp"

namespace {

using common::Json;
using remote::Fernet;
using remote::InvalidToken;
using remote_tests::source_file;

// The name picks the file: "generate" reads fernet_generate.json.
Json vectors(std::string const& name) { return common::read_json_file(source_file("fernet_" + name + ".json")); }

// "1985-10-26T01:20:00-07:00" as seconds since the epoch.
std::uint64_t unix_seconds(std::string const& text)
{
    std::tm parts{};
    int offset_hours = 0, offset_minutes = 0;
    char sign = '+';
    // If the text ends before the offset, or has a letter such as Z there, the offset stays 0 and
    // the time counts as UTC.
    std::sscanf(text.c_str(), "%d-%d-%dT%d:%d:%d%c%d:%d", &parts.tm_year, &parts.tm_mon, &parts.tm_mday, &parts.tm_hour,
                &parts.tm_min, &parts.tm_sec, &sign, &offset_hours, &offset_minutes);
    // std::tm counts years from 1900 and months from 0, so 1985-10 becomes 85 and 9.
    parts.tm_year -= 1900;
    parts.tm_mon -= 1;
    auto const offset = (offset_hours * 3600 + offset_minutes * 60) * (sign == '-' ? -1 : 1);
    // timegm reads the parts as UTC, so the offset is subtracted: 01:20 at -07:00 is 01:20 plus
    // 25200 seconds, 08:20 UTC, or 499162800.
    return static_cast<std::uint64_t>(timegm(&parts) - offset);
}

TEST(Fernet, MakesThePublishedTokens)
{
    for (auto const& row : vectors("generate")) {
        // With time and IV fixed the encryption is deterministic, so whole tokens can be compared.
        Fernet::Iv iv{};
        for (std::size_t i = 0; i < iv.size(); ++i) iv[i] = row["iv"][i].get<unsigned char>();

        auto token = Fernet(row["secret"].get<std::string>())
                         .encrypt_at(row["src"].get<std::string>(), unix_seconds(row["now"]), iv);

        EXPECT_EQ(token, row["token"].get<std::string>());
    }
}

TEST(Fernet, DecryptsThePublishedTokens)
{
    for (auto const& row : vectors("verify")) {
        auto plain = Fernet(row["secret"].get<std::string>()).decrypt(row["token"].get<std::string>());

        EXPECT_EQ(plain, row["src"].get<std::string>());
    }
}

TEST(Fernet, RefusesThePublishedInvalidTokensButNotForTheirAge)
{
    for (auto const& row : vectors("invalid")) {
        auto const desc = row["desc"].get<std::string>();
        Fernet cipher(row["secret"].get<std::string>());
        auto const token = row["token"].get<std::string>();
        // These rows are sound apart from their timestamp, which decrypt() does not judge.
        bool const only_its_time_is_wrong = desc == "expired TTL" || desc.starts_with("far-future TS");

        if (only_its_time_is_wrong) EXPECT_NO_THROW(cipher.decrypt(token)) << desc;
        else EXPECT_THROW(cipher.decrypt(token), InvalidToken) << desc;
    }
}

TEST(Fernet, RoundTripsTextsOfEveryBlockBoundary)
{
    Fernet cipher(Fernet::generate_key());
    // AES blocks have 16 bytes and padding is always added: 15 characters fill one block, 16
    // already need a second.
    for (std::string plain : {std::string(), std::string("p"), std::string(15, 'a'), std::string(16, 'b'),
                              std::string(17, 'c'), std::string("密码 with ünïcode"), std::string(1000, 'z')}) {
        auto token = cipher.encrypt(plain);

        // The version byte 0x80 and the leading zero bytes of the 64-bit timestamp encode to this
        // prefix.
        EXPECT_TRUE(token.starts_with("gAAAAA")) << plain;
        EXPECT_EQ(cipher.decrypt(token), plain);
    }
}

TEST(Fernet, GivesAFreshTokenForEachEncryption)
{
    Fernet cipher(Fernet::generate_key());

    EXPECT_NE(cipher.encrypt("same"), cipher.encrypt("same"));
}

TEST(Fernet, RefusesTokensOfAnotherKeyAndTamperedTokens)
{
    Fernet cipher(Fernet::generate_key());
    auto const token = cipher.encrypt("secret password");
    auto flipped = token;
    // The replacement always differs from the character found. Index 60 falls into byte 45, inside
    // the signature that starts at byte 41.
    flipped[60] = flipped[60] == 'A' ? 'B' : 'A';
    auto other_version = token;
    other_version[0] = 'h';

    EXPECT_THROW(Fernet(Fernet::generate_key()).decrypt(token), InvalidToken);
    EXPECT_THROW(cipher.decrypt(flipped), InvalidToken);
    EXPECT_THROW(cipher.decrypt(other_version), InvalidToken);
    // Four characters fewer is still well-formed base64, but the signature loses its last byte.
    EXPECT_THROW(cipher.decrypt(token.substr(0, token.size() - 4)), InvalidToken);
    EXPECT_THROW(cipher.decrypt("secret password"), InvalidToken);
}

TEST(Fernet, AcceptsOnlyKeysOf32Bytes)
{
    auto const key = Fernet::generate_key();

    EXPECT_EQ(key.size(), 44u);
    EXPECT_NO_THROW(Fernet{key});
    // The 40-character cut decodes to only 30 bytes, and the percent signs have the right length
    // but the wrong alphabet.
    for (std::string bad :
         {std::string(""), std::string("garbage"), key.substr(0, 40), key + "AAAA", std::string(44, '%')})
        EXPECT_THROW(Fernet{bad}, std::invalid_argument) << bad;
}

}  // namespace
