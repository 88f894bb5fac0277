/*
 * Checks password hashing against known vectors and against hashes made on the spot. A salt string
 * carries the scheme, the cost and the salt; hashing puts the same string at the front of its
 * result, so verifying needs nothing but the password and the stored text. A wrong password gives
 * false, while stored text of another shape or a password with a NUL byte throws, so callers have
 * to handle both outcomes. The hashes made here use cost 4 to stay quick, against the default of
 * 11.
 */
#include "access/bcrypt.hpp"

#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

namespace {

namespace bcrypt = access_control::bcrypt;

TEST(Bcrypt, VerifiesPublishedHashesOfEveryScheme)
{
    // Reference vectors that every bcrypt implementation reproduces.
    struct Row {
        // Passwords are raw bytes: "\xa3" is a single byte above 127 and not valid UTF-8. Its
        // three hashes differ only in the scheme letter.
        std::string password;
        char const* hash;
    } const rows[] = {
        {"U*U", "$2a$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW"},
        {"U*U*", "$2a$05$CCCCCCCCCCCCCCCCCCCCC.VGOzA784oUp/Z0DY336zx7pLYAy0lwK"},
        {"U*U*U", "$2a$05$XXXXXXXXXXXXXXXXXXXXXOAcXxm9kjPGEMsLznoKqmqw7tc8WCx4a"},
        {"\xa3", "$2a$05$/OK.fbVrR/bpIqNJ5ianF.Sa7shbm4.OzKpvFnX1pQLmQW96oUlCq"},
        {"\xa3", "$2b$05$/OK.fbVrR/bpIqNJ5ianF.Sa7shbm4.OzKpvFnX1pQLmQW96oUlCq"},
        {"\xa3", "$2y$05$/OK.fbVrR/bpIqNJ5ianF.Sa7shbm4.OzKpvFnX1pQLmQW96oUlCq"},
    };
    for (auto const& row : rows) {
        EXPECT_TRUE(bcrypt::matches(row.password, row.hash)) << "hash: " << row.hash;
        EXPECT_FALSE(bcrypt::matches(row.password + "x", row.hash)) << "hash: " << row.hash;
    }
}

TEST(Bcrypt, NewHashesUseTheTwoBSchemeAndStartWithTheirSalt)
{
    auto salt = bcrypt::make_salt(4);

    auto hash = bcrypt::hash("correct horse", salt);

    // 29 is 7 characters of "$2b$04$" plus 22 of salt; the 31 characters of the digest bring the
    // hash to 60.
    EXPECT_EQ(salt.size(), 29u);
    EXPECT_TRUE(salt.starts_with("$2b$04$")) << salt;
    EXPECT_EQ(hash.size(), 60u);
    EXPECT_EQ(hash.substr(0, 29), salt);
    EXPECT_TRUE(bcrypt::matches("correct horse", hash));
    EXPECT_TRUE(bcrypt::make_salt().starts_with("$2b$11$"));
}

TEST(Bcrypt, HashesMadeWithTwoAAndTwoYSaltsVerify)
{
    for (char const* salt : {"$2a$04$abcdefghijklmnopqrstuu", "$2y$04$abcdefghijklmnopqrstuu"}) {
        auto hash = bcrypt::hash("密码 with ünïcode", salt);

        // The first four characters, such as "$2a$", show that the scheme of the salt is kept and
        // not changed to 2b.
        EXPECT_TRUE(hash.starts_with(std::string(salt, 4))) << salt;
        EXPECT_TRUE(bcrypt::matches("密码 with ünïcode", hash)) << salt;
    }
}

TEST(Bcrypt, OnlyTheFirst72BytesCount)
{
    std::string const first72(72, 'k');
    auto hash = bcrypt::hash(first72 + "tail one", bcrypt::make_salt(4));

    EXPECT_TRUE(bcrypt::matches(first72, hash));
    EXPECT_TRUE(bcrypt::matches(first72 + "another tail", hash));
    // 71 bytes fail, which puts the limit at exactly 72 and not below.
    EXPECT_FALSE(bcrypt::matches(first72.substr(0, 71), hash));
    EXPECT_TRUE(bcrypt::matches("0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"
                                "chars after 72 are ignored",
                                "$2a$05$abcdefghijklmnopqrstuu5s2v8.iXieOjg/.AySBTTZIIVFJeBui"));
}

TEST(Bcrypt, VeryLongPasswordsHashAndVerify)
{
    std::string const long_password(2000, 'z');

    auto hash = bcrypt::hash(long_password, bcrypt::make_salt(4));

    EXPECT_TRUE(bcrypt::matches(long_password, hash));
    EXPECT_TRUE(bcrypt::matches(std::string(72, 'z'), hash));
}

TEST(Bcrypt, RefusesStoredTextThatIsNotABcryptHash)
{
    auto const good = bcrypt::hash("secret1", "$2b$04$abcdefghijklmnopqrstuu");
    // The rows include other crypt schemes, the unsupported 2x variant, a hash that is cut short
    // and a cost of 03, below the minimum of 4. They must throw, because a plain false would look
    // like a wrong password.
    char const* rows[] = {
        "",
        "abJnggxhB/yWI",  // traditional DES, which crypt() would accept
        "$6$abc$K4v3HcZ8yAmpRfxML6S46NCcqy9r4/KdbQpFvqSWsBf4dgySOEOo1DHJTrmn2BsJK2aNmPN8Tfb826D2o9.z51",
        "$2x$05$/OK.fbVrR/bpIqNJ5ianF.CE5elHaaO4EbggVDjb8P19RukzXSM3e",
        "$2b$04$short",
        "$2b$03$abcdefghijklmnopqrstuuBzzIgyKkz7xMWYSzkIjUSnxEQFQ0WNe",
    };
    for (auto const* stored : rows) {
        EXPECT_THROW(bcrypt::matches("secret1", stored), std::runtime_error) << "stored: " << stored;
    }
    // A real hash with its last character removed, so the length of 59 is the only thing wrong
    // with it.
    EXPECT_THROW(bcrypt::matches("secret1", good.substr(0, 59)), std::runtime_error);
}

TEST(Bcrypt, RefusesPasswordsWithNulBytes)
{
    auto const hash = bcrypt::hash("abcdef", "$2b$04$abcdefghijklmnopqrstuu");
    // The length is given because the constructor would otherwise stop at the NUL: 6 + 1 + 8 = 15
    // bytes. If the text were cut there, it would match the hash of "abcdef".
    std::string const with_nul("abcdef\0anything", 15);

    EXPECT_THROW(bcrypt::hash(with_nul, "$2b$04$abcdefghijklmnopqrstuu"), std::runtime_error);
    EXPECT_THROW(bcrypt::matches(with_nul, hash), std::runtime_error);
}

}  // namespace
