/*
 * Keeps the second factor's state in the auth file and checks codes against it. Setup stores a
 * waiting key, a first matching code turns that key into the active one with fresh recovery codes,
 * and later checks use up what they accept. Nothing is cached: each operation reads the record
 * anew, and those that change it hold the file lock from the read to the write. Typed and
 * generated codes pass through the same normalisation, so digests and comparisons agree.
 */
#include "access/second_factor.hpp"

#include <chrono>
#include <stdexcept>
#include <unistd.h>

#include <openssl/crypto.h>

#include "access/auth_manager.hpp"
#include "access/qr_svg.hpp"
#include "access/totp.hpp"
#include "common/digests.hpp"
#include "common/json_file.hpp"
#include "common/local_time.hpp"
#include "common/random_ids.hpp"

namespace access_control {

namespace {

using common::Json;

// Throws on anything but an object, so a damaged file surfaces as an error and is not taken for a
// second factor that is off.
Json read_auth_record()
{
    auto record = common::read_json_file(auth_file());
    if (!record.is_object()) throw std::runtime_error("the auth file does not hold a JSON object");
    return record;
}

void write_auth_record(Json const& record)
{
    common::write_json_file(auth_file(), record, {.ascii_only = true, .mode = 0600});
}

// The "totp" member when the second factor is on, else nullptr.
Json* enabled_member(Json& record)
{
    auto member = record.find("totp");
    if (member == record.end() || !member->is_object() || !member->contains("secret")) return nullptr;
    return &*member;
}

// An undecodable or empty key throws rather than being used, so a damaged record cannot pass as a
// key that merely does not match.
std::string key_of(Json const& member)
{
    auto key = totp::base32_decode(member.at("secret").get<std::string>());
    if (!key || key->empty()) throw std::runtime_error("the stored second-factor key is not base32");
    return *key;
}

// Recovery codes are typed as shown ("abcde-fghij") or without the dash, in any case.
std::string normalised(std::string_view code)
{
    std::string out;
    for (char c : code) {
        if (c == '-' || c == ' ') continue;
        out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
    return out;
}

// Expects text that is already normalised: "123 456" has the shape only after its space is gone.
bool app_code_shape(std::string_view code)
{
    return code.size() == static_cast<std::size_t>(totp::code_digits) &&
        code.find_first_not_of("0123456789") == std::string_view::npos;
}

// Ten characters of base32 (50 bits) each: far beyond guessing with the login throttle.
std::vector<std::string> new_recovery_codes()
{
    std::vector<std::string> codes;
    for (std::size_t i = 0; i < recovery_code_count; ++i) {
        // Seven bytes are 56 bits, which base32 spells in twelve characters; the first ten carry
        // 50 full random bits, with no padding among them.
        auto text = normalised(totp::base32_encode(common::random_bytes(7)).substr(0, 10));
        codes.push_back(text.substr(0, 5) + "-" + text.substr(5));
    }
    return codes;
}

std::string host_name()
{
    char name[256] = {};
    // One byte less than the buffer is offered, so the last byte stays zero and a cut-off name is
    // still terminated. A failed call or an empty name falls back to "admin".
    if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "admin";
    return name;
}

}  // namespace

bool SecondFactor::is_app_code(std::string_view typed) { return app_code_shape(normalised(typed)); }

bool SecondFactor::is_enabled()
{
    auto record = read_auth_record();
    return enabled_member(record) != nullptr;
}

std::size_t SecondFactor::recovery_codes_left()
{
    auto record = read_auth_record();
    auto* member = enabled_member(record);
    if (!member) return 0;
    auto codes = member->find("recovery_codes");
    return codes != member->end() && codes->is_array() ? codes->size() : 0;
}

SecondFactorSetup SecondFactor::begin_setup()
{
    auto const key_text = totp::base32_encode(common::random_bytes(totp::key_bytes));
    {
        // The lock covers only the read, change and write; the QR code is drawn after it is
        // released, so other users of the file do not wait for the drawing.
        std::lock_guard lock(AuthManager::file_lock());
        auto record = read_auth_record();
        if (!record.contains("password_hash")) throw std::runtime_error("no password is set");
        // Only the waiting member is replaced. "totp" stays as it is, so is_enabled() gives the
        // same answer until confirm_setup() succeeds.
        record["totp_pending"] = {{"secret", key_text}, {"created_at", common::iso_local_now()}};
        write_auth_record(record);
    }
    auto address = totp::otpauth_address(key_text, totp_issuer, host_name());
    auto svg = qr_svg(address);
    return {key_text, std::move(address), std::move(svg)};
}

std::optional<std::vector<std::string>> SecondFactor::confirm_setup(std::string_view code)
{
    std::lock_guard lock(AuthManager::file_lock());
    auto record = read_auth_record();
    auto pending = record.find("totp_pending");
    if (pending == record.end() || !pending->is_object() || !pending->contains("secret")) return std::nullopt;
    // No last step is passed because no code of a waiting key has been accepted yet.
    auto const step =
        totp::matching_step(key_of(*pending), normalised(code), std::chrono::system_clock::now(), std::nullopt);
    if (!step) return std::nullopt;

    auto codes = new_recovery_codes();
    Json digests = Json::array();
    // The digest is taken without the dash: "abcde-fghij" is hashed as "abcdefghij", the form
    // check_code() hashes. Hashing the shown form would make every recovery code fail.
    for (auto const& recovery : codes) digests.push_back(common::sha256_hex(normalised(recovery)));
    // Storing the matched step as last_step uses up the confirming code, so it cannot serve again
    // for a sign-in.
    record["totp"] = {{"secret", pending->at("secret")},
                      {"enabled_at", common::iso_local_now()},
                      {"last_step", *step},
                      {"recovery_codes", std::move(digests)}};
    record.erase("totp_pending");
    write_auth_record(record);
    return codes;
}

CodeCheck SecondFactor::check_code(std::string_view typed)
{
    auto const code = normalised(typed);
    if (code.empty()) return CodeCheck::wrong;
    // Held until the return, so two checks of the same code run one after the other and the second
    // sees what the first used up.
    std::lock_guard lock(AuthManager::file_lock());
    auto record = read_auth_record();
    auto* member = enabled_member(record);
    if (!member) return CodeCheck::wrong;

    // The shape alone picks the path. Six digits are tried only as an app code; a recovery code
    // has ten characters once normalised, so it goes on to the digests.
    if (app_code_shape(code)) {
        auto last = member->find("last_step");
        std::optional<std::uint64_t> last_step;
        if (last != member->end() && last->is_number_unsigned()) last_step = last->get<std::uint64_t>();
        auto const step = totp::matching_step(key_of(*member), code, std::chrono::system_clock::now(), last_step);
        if (!step) return CodeCheck::wrong;
        // The same code is never accepted twice, so one seen over a shoulder is useless.
        (*member)["last_step"] = *step;
        // The step is stored before the code is reported as accepted; if writing throws, the
        // caller gets no acceptance.
        write_auth_record(record);
        return CodeCheck::accepted;
    }

    // A missing member is created here as null in memory only; the array test then refuses it and
    // nothing is written.
    auto& codes = (*member)["recovery_codes"];
    if (!codes.is_array()) return CodeCheck::wrong;
    auto const digest = common::sha256_hex(code);
    for (auto entry = codes.begin(); entry != codes.end(); ++entry) {
        if (!entry->is_string()) continue;
        auto const& stored = entry->get_ref<std::string const&>();
        // The sizes are compared first because CRYPTO_memcmp reads digest.size() bytes from both
        // sides; its time does not depend on where they differ.
        if (stored.size() == digest.size() && CRYPTO_memcmp(stored.data(), digest.data(), digest.size()) == 0) {
            // Erasing invalidates the iterator and the stored reference, so the loop must be left
            // at once.
            codes.erase(entry);
            write_auth_record(record);
            return CodeCheck::recovery_code_used;
        }
    }
    return CodeCheck::wrong;
}

void SecondFactor::turn_off()
{
    std::lock_guard lock(AuthManager::file_lock());
    auto record = read_auth_record();
    // Both members go, so a key still waiting for its first code cannot be confirmed afterwards.
    record.erase("totp");
    record.erase("totp_pending");
    write_auth_record(record);
}

}  // namespace access_control
