#include "access/issued_tokens.hpp"

#include <algorithm>
#include <cerrno>

#include "common/failure_text.hpp"
#include "common/logging.hpp"
#include "common/paths.hpp"

namespace access_control {

namespace {

spdlog::logger& log() { return common::logger("pelmora"); }

std::int64_t seconds_of(common::SystemTime time)
{
    return std::chrono::duration_cast<std::chrono::seconds>(time.time_since_epoch()).count();
}

// A missing or non-numeric claim counts as 0. Fractions are cut toward zero: 1700000000.9 gives
// 1700000000.
std::int64_t whole_seconds(common::Json const& claims, char const* name)
{
    auto const claim = claims.find(name);
    return claim != claims.end() && claim->is_number() ? static_cast<std::int64_t>(claim->get<double>()) : 0;
}

common::Json to_json(IssuedToken const& token)
{
    return {{"id", token.id},           {"issued_at", token.issued_at},   {"expires_at", token.expires_at},
            {"address", token.address}, {"user_agent", token.user_agent}, {"last_used", token.last_used}};
}

// The id and both times are required: at() throws without them, and load_if_needed then discards
// the whole list. The other fields default to empty or 0.
IssuedToken token_from_json(common::Json const& record)
{
    return {record.at("id").get<std::string>(),
            record.at("issued_at").get<std::int64_t>(),
            record.at("expires_at").get<std::int64_t>(),
            record.value("address", ""),
            record.value("user_agent", ""),
            record.value("last_used", std::int64_t{0})};
}

// A token lapses `token_leeway` after its expiry; until then it stays in the list.
bool lapsed(std::int64_t expires_at, std::int64_t now) { return expires_at + token_leeway.count() < now; }

}  // namespace

std::filesystem::path issued_tokens_file() { return common::data_file("pelmora_tokens.json"); }

// A `jti` that is not a string also gives an empty id, which admits treats as an older sign-in.
std::string token_id(common::Json const& claims)
{
    auto const id = claims.find("jti");
    return id != claims.end() && id->is_string() ? id->get<std::string>() : std::string();
}

void IssuedTokens::load_if_needed()
{
    auto const path = issued_tokens_file();
    if (path == loaded_from_) return;
    loaded_from_ = path;
    tokens_.clear();
    older_ = {};
    try {
        auto const record = common::read_json_file(path);
        for (auto const& token : record.at("tokens")) tokens_.push_back(token_from_json(token));
        if (auto older = record.find("older_sign_ins"); older != record.end()) {
            older_.last_used = older->value("last_used", std::int64_t{0});
            older_.expires_at = older->value("expires_at", std::int64_t{0});
            older_.ended = older->value("ended", false);
        }
    } catch (common::FileError const& e) {
        if (e.error == ENOENT) return;
        // Nothing is admitted that the list does not hold: signing in again is the way back.
        log().error("读取登录令牌列表失败，所有登录需重新进行: {}", e.what());
    } catch (std::exception const& e) {
        tokens_.clear();
        older_ = {};
        log().error("登录令牌列表无法使用，所有登录需重新进行: {}", common::failure_text(e));
        try {
            log().warn("登录令牌列表已移至 {}", common::move_aside(path).string());
        } catch (std::exception const&) {
        }
    }
}

void IssuedTokens::save(std::int64_t now)
{
    std::erase_if(tokens_, [now](IssuedToken const& token) { return lapsed(token.expires_at, now); });
    common::Json tokens = common::Json::array();
    for (auto const& token : tokens_) tokens.push_back(to_json(token));
    common::Json record{{"tokens", std::move(tokens)}};
    if (older_.ended || !lapsed(older_.expires_at, now))
        record["older_sign_ins"] = {
            {"last_used", older_.last_used}, {"expires_at", older_.expires_at}, {"ended", older_.ended}};
    try {
        common::write_json_file(issued_tokens_file(), record, {.mode = 0600});
    } catch (std::exception const& e) {
        // The list in memory still holds: tokens work for this run.
        log().error("保存登录令牌列表失败: {}", common::failure_text(e));
    }
}

void IssuedTokens::add(IssuedToken token)
{
    std::lock_guard lock(mutex_);
    load_if_needed();
    if (token.user_agent.size() > user_agent_limit) token.user_agent.resize(user_agent_limit);
    // The issue time doubles as the current time for save, so callers must pass the moment of
    // issue.
    auto const now = token.issued_at;
    tokens_.push_back(std::move(token));
    // One entry comes in and at most one goes out: the 501st sign-in ends the one with the
    // smallest issued_at.
    if (tokens_.size() > most_issued_tokens) {
        auto oldest = std::min_element(tokens_.begin(), tokens_.end(),
                                       [](auto const& a, auto const& b) { return a.issued_at < b.issued_at; });
        tokens_.erase(oldest);
    }
    save(now);
}

bool IssuedTokens::admits(common::Json const& claims, common::SystemTime time)
{
    auto const now = seconds_of(time);
    auto const id = token_id(claims);
    std::lock_guard lock(mutex_);
    load_if_needed();
    if (id.empty()) {
        if (older_.ended) return false;
        auto const expires_at = whole_seconds(claims, "exp");
        // The write is skipped only if both tests hold. With last_used 1000, a request at 1030
        // saves nothing unless its token expires later than any seen before; at 1060 it saves
        // regardless.
        bool const noted_recently = now - older_.last_used < last_used_resolution.count();
        if (noted_recently && expires_at <= older_.expires_at) return true;
        older_.last_used = now;
        // One record stands for many tokens, so it has to last until the latest of them lapses.
        older_.expires_at = std::max(older_.expires_at, expires_at);
        save(now);
        return true;
    }
    auto token = std::find_if(tokens_.begin(), tokens_.end(), [&id](auto const& t) { return t.id == id; });
    if (token == tokens_.end()) return false;
    if (now - token->last_used >= last_used_resolution.count()) {
        token->last_used = now;
        // save may erase entries and invalidate `token`, so the iterator is not used after this
        // call.
        save(now);
    }
    return true;
}

bool IssuedTokens::holds(std::string_view id, common::SystemTime time)
{
    auto const now = seconds_of(time);
    std::lock_guard lock(mutex_);
    load_if_needed();
    if (id == older_sign_ins_id) return !older_.ended && !lapsed(older_.expires_at, now);
    return std::any_of(tokens_.begin(), tokens_.end(),
                       [&](auto const& token) { return token.id == id && !lapsed(token.expires_at, now); });
}

std::vector<IssuedToken> IssuedTokens::in_use(common::SystemTime time)
{
    auto const now = seconds_of(time);
    std::lock_guard lock(mutex_);
    load_if_needed();
    std::vector<IssuedToken> listed;
    for (auto const& token : tokens_)
        if (!lapsed(token.expires_at, now)) listed.push_back(token);
    std::stable_sort(listed.begin(), listed.end(),
                     [](auto const& a, auto const& b) { return a.issued_at > b.issued_at; });
    // A last_used of 0 means that no token without an id has been seen, so there is nothing to
    // show.
    if (!older_.ended && older_.last_used > 0 && !lapsed(older_.expires_at, now))
        listed.push_back({std::string(older_sign_ins_id), 0, older_.expires_at, {}, {}, older_.last_used});
    return listed;
}

// Changes the list only; the listeners of on_tokens_revoked hear of it through a separate call to
// announce_tokens_revoked.
bool IssuedTokens::revoke(std::string_view id)
{
    std::lock_guard lock(mutex_);
    load_if_needed();
    auto const now = seconds_of(std::chrono::system_clock::now());
    if (id == older_sign_ins_id) {
        if (older_.ended) return false;
        older_.ended = true;
        save(now);
        return true;
    }
    auto const removed = std::erase_if(tokens_, [id](auto const& token) { return token.id == id; });
    if (removed == 0) return false;
    save(now);
    return true;
}

std::size_t IssuedTokens::revoke_all_except(std::string_view kept)
{
    std::lock_guard lock(mutex_);
    load_if_needed();
    auto const now = seconds_of(std::chrono::system_clock::now());
    std::size_t ended = std::erase_if(tokens_, [kept](auto const& token) { return token.id != kept; });
    if (kept != older_sign_ins_id && !older_.ended) {
        // The older sign-ins count as one, and only if in_use would list them. With three listed
        // tokens, one of them kept, and older ones in use, the result is 2 + 1 = 3.
        if (older_.last_used > 0 && !lapsed(older_.expires_at, now)) ++ended;
        older_.ended = true;
    }
    save(now);
    return ended;
}

void IssuedTokens::forget_all()
{
    std::lock_guard lock(mutex_);
    // Loading first marks the path as read, so a later call cannot bring the old entries back even
    // if the save below fails.
    load_if_needed();
    tokens_.clear();
    // Tokens without an id were signed with the old secret too.
    older_ = {.ended = true};
    save(seconds_of(std::chrono::system_clock::now()));
}

IssuedTokens& issued_tokens()
{
    static IssuedTokens list;
    return list;
}

TokenCheck check_issued_token(std::string_view token, std::string_view secret, common::SystemTime now)
{
    auto check = check_hs256(token, secret, now);
    // admits comes second because it trusts the claims and records the use. The payload is moved
    // into the refusal, so the caller still gets the claims.
    if (check.is_valid() && !issued_tokens().admits(check.payload, now))
        return TokenCheck{TokenCheck::Outcome::invalid, "Token has been revoked", std::move(check.payload)};
    return check;
}

}  // namespace access_control
