// The tokens in use: every token carries an id (its `jti` claim), and this list in
// <data>/pelmora_tokens.json (mode 0600) says which ids may still be used, with when and
// from where each was issued, the browser that asked and when it was last used (noted at
// most once a minute, to spare the disk). Signing a token in or out is adding or removing
// its id. Tokens signed before tokens carried an id are one entry, "older sign-ins": they
// stay valid until they lapse or that entry is signed out, which ends all of them.
// Thread-safe; the list is loaded once per data directory and written whole on change.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "access/token_signer.hpp"
#include "common/json_file.hpp"
#include "common/local_time.hpp"

namespace access_control {

using namespace std::chrono_literals;

// Where a sign-in came from, as the list shows it.
struct TokenOrigin {
    std::string address;
    std::string user_agent;
};

struct IssuedToken {
    std::string id;              // the token's `jti`; older_sign_ins_id for the older entry
    std::int64_t issued_at = 0;  // seconds since the epoch (0: not known)
    std::int64_t expires_at = 0;
    std::string address;
    std::string user_agent;
    std::int64_t last_used = 0;
};

inline constexpr std::string_view older_sign_ins_id = "older";
inline constexpr std::chrono::seconds last_used_resolution = 60s;
// A flood of sign-ins ends the oldest ones rather than growing the file without end.
inline constexpr std::size_t most_issued_tokens = 500;
// Browser names longer than this are cut.
inline constexpr std::size_t user_agent_limit = 256;

std::filesystem::path issued_tokens_file();

// The token id (`jti`) of a token's claims; empty when it has none.
std::string token_id(common::Json const& claims);

class IssuedTokens {
public:
    void add(IssuedToken token);

    // Whether a token with these validly signed claims may still be used; notes the use.
    bool admits(common::Json const& claims, common::SystemTime now);

    // Whether the token of this id (older_sign_ins_id: the older ones) is still signed in
    // and has not lapsed.
    bool holds(std::string_view id, common::SystemTime now);

    // The tokens in use, most recently issued first; the older sign-ins last, when some
    // have been seen and may still be valid.
    std::vector<IssuedToken> in_use(common::SystemTime now);

    // Signs one token out (older_sign_ins_id: all older ones); false when not in use.
    bool revoke(std::string_view id);
    // Signs out every token but `kept` (the older sign-ins too); gives how many ended.
    std::size_t revoke_all_except(std::string_view kept);
    // After a new signing secret no earlier token is valid: the list starts empty.
    void forget_all();

private:
    struct OlderSignIns {
        std::int64_t last_used = 0;
        std::int64_t expires_at = 0;  // the latest expiry seen
        bool ended = false;
    };

    void load_if_needed();        // with mutex_ held
    void save(std::int64_t now);  // with mutex_ held; logs failures

    std::mutex mutex_;
    std::filesystem::path loaded_from_;
    std::vector<IssuedToken> tokens_;
    OlderSignIns older_;
};

// The one list of the process.
IssuedTokens& issued_tokens();

// check_hs256, and for a validly signed token the list: a token signed out is invalid
// with the reason "Token has been revoked". Every guard checks tokens through this.
TokenCheck check_issued_token(std::string_view token, std::string_view secret, common::SystemTime now);

}  // namespace access_control
