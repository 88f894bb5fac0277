// The administrator password and the bearer tokens. The password lives as a bcrypt hash in
// <data>/pelmora_auth.json (ASCII only); tokens are HS256 JWTs signed with the in-memory
// secret of jwt_secret.hpp, valid 24 hours. AuthManager has no state of its own: every call
// reads the auth file afresh. A change of the password that cannot be made is logged and
// thrown as http::ApiError; the questions (state, exists, verify, validate) never throw
// to their callers except where said.
#pragma once

#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

#include "access/issued_tokens.hpp"
#include "http/answers.hpp"

namespace access_control {

using namespace std::chrono_literals;

inline constexpr std::chrono::seconds token_lifetime = 24h;

// Shortest new password, in characters.
inline constexpr std::size_t min_password_length = 6;

std::filesystem::path auth_file();

// absent: no auth file; holds_no_hash: it reads but does not parse or has no hash (a
// new password may replace it, the old file is kept aside); set: a password exists.
enum class PasswordState { absent, holds_no_hash, set };

class AuthManager {
public:
    // The auth file's state. Throws common::FileError when it cannot be read for any other
    // reason than being absent (EACCES, EIO, a directory, a link, planted by another user).
    static PasswordState password_state();

    // Whether a password is set; also true when the auth file cannot be read, so that no
    // caller offers to replace it.
    static bool check_password_exists();

    // Hashes the password and writes the auth file whole, replacing any earlier one.
    // Throws ApiError 500 when it cannot.
    static void create_password(std::string_view password);

    // Whether the password matches the stored hash; false without an auth file.
    static bool verify_password(std::string_view password);

    // Replaces the hash when the old password matches and the new one is long enough;
    // keeps `created_at` and every other member, appends `updated_at` the first time.
    // Throws ApiError: 403 for a wrong old password, 400 for a short new one, 500 when the
    // file cannot be written; the file is then unchanged.
    static void change_password(std::string_view old_password, std::string_view new_password);

    // A new token (claims exp, iat, session_id, jti), added to the tokens in use with where
    // it was asked for. Throws std::logic_error when the in-memory secret has not been set.
    static std::string generate_token(TokenOrigin const& origin = {});

    // The main token validation, against the in-memory secret and the tokens in use, with
    // its log lines.
    static bool validate_token(std::string_view token);

    // Held around every "read, change, write" of the auth file (password and second factor
    // alike), which may run on the loop thread and on the bcrypt pool.
    static std::mutex& file_lock();
};

}  // namespace access_control
