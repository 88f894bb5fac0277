// The administrator's second factor: a TOTP key (totp.hpp) that an authenticator app
// holds, and ten single-use recovery codes for when the phone is lost. Both live in the
// auth file beside the password hash (ASCII, mode 0600; the key never goes to the log,
// recovery codes are kept only as SHA-256 digests):
//   "totp":         {"secret", "enabled_at", "last_step", "recovery_codes"}   on
//   "totp_pending": {"secret", "created_at"}    a new key shown, waiting for its first code
// An auth file without "totp" (any file written before the second factor existed) means
// off. Every change is a whole read, change and write of the auth file under
// AuthManager::file_lock().
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace access_control {

inline constexpr std::size_t recovery_code_count = 10;
inline constexpr char const* totp_issuer = "Pelmora";

// What the page shows while the second factor is being turned on.
struct SecondFactorSetup {
    std::string key_text;  // base32, to type into the app
    std::string address;   // otpauth://totp/...
    std::string qr_svg;    // the address as a QR code
};

enum class CodeCheck { accepted, recovery_code_used, wrong };

class SecondFactor {
public:
    // Whether the second factor is on. Throws when the auth file cannot be read.
    static bool is_enabled();

    // Unused recovery codes; 0 while off.
    static std::size_t recovery_codes_left();

    // A new key waiting for its first code, replacing any earlier waiting one. Throws when
    // no password is set or the auth file cannot be written.
    static SecondFactorSetup begin_setup();

    // Turns the second factor on when `code` is a current code of the waiting key; gives
    // the recovery codes (shown once, kept only as digests). nullopt: a wrong code or no
    // waiting key; nothing changes then.
    static std::optional<std::vector<std::string>> confirm_setup(std::string_view code);

    // Checks a code while the second factor is on: a code of the app, each accepted only
    // once, or an unused recovery code, which is used up. `wrong` when it is off.
    static CodeCheck check_code(std::string_view code);

    // Whether typed text has the shape of an app's code (six digits), not a recovery code's.
    static bool is_app_code(std::string_view typed);

    // Turns the second factor off: key and recovery codes are removed.
    static void turn_off();
};

}  // namespace access_control
