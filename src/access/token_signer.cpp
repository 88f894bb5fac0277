/*
 * Builds and checks compact HS256 tokens: three base64url segments joined by dots, the last being
 * the HMAC of the first two as they are spelled. sign_hs256 and check_hs256 both get that HMAC
 * from hmac_sha256. The check runs from cheap to costly and stops at the first failure: length,
 * segment count, header, decoding, signature, then the claims. No state is kept between calls
 * except the constant header.
 */
#include "access/token_signer.hpp"

#include <array>
#include <cmath>
#include <optional>
#include <vector>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "common/random_ids.hpp"

namespace access_control {

std::string hmac_sha256(std::string_view key, std::string_view data)
{
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned length = 0;
    if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
             reinterpret_cast<unsigned char const*>(data.data()), data.size(), digest.data(), &length) == nullptr)
        throw std::runtime_error("HMAC-SHA256 failed");
    // The digest is raw bytes and may contain zeros, so the string is built with the length that
    // HMAC reported, not up to a terminator.
    return std::string(reinterpret_cast<char const*>(digest.data()), length);
}

namespace {

// Tokens carry unpadded base64url only; other alphabets and padding are refused so that
// each token has exactly one spelling.
std::optional<std::string> decode_segment(std::string_view segment)
{
    // Padding and the standard alphabet end here, before the decoder sees them: "ab=" and "a+b"
    // are refused, "a-_9" goes on. An empty segment passes this loop and is left to the decoder.
    for (char c : segment) {
        bool const allowed =
            (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!allowed) return std::nullopt;
    }
    std::string bytes;
    if (!common::base64url_decode(segment, bytes)) return std::nullopt;
    return bytes;
}

// Valid JSON that is not an object, such as [1], gives nullopt just like text that does not parse,
// so callers can look up keys without a type check.
std::optional<common::Json> parse_object(std::string const& text)
{
    try {
        auto value = common::parse_json(text);
        if (!value.is_object()) return std::nullopt;
        return value;
    } catch (common::Json::parse_error const&) {
        return std::nullopt;
    }
}

TokenCheck refuse(std::string reason) { return TokenCheck{TokenCheck::Outcome::invalid, std::move(reason), {}}; }

// A NumericDate claim as whole seconds (fractions cut off), or nullopt when not a number.
std::optional<double> numeric_date(common::Json const& claim)
{
    if (!claim.is_number()) return std::nullopt;
    // For example, 1700000000.9 becomes 1700000000, while the string "1700000000" has already been
    // turned away.
    return std::trunc(claim.get<double>());
}

}  // namespace

std::string sign_hs256(common::Json const& payload, std::string_view secret)
{
    static common::Json const header = {{"alg", "HS256"}, {"typ", "JWT"}};
    // The signature covers the encoded text, not the JSON, so the checker never has to reproduce
    // the same serialisation.
    auto signing_input = common::base64url_encode(common::dump_json(header, -1), false) + "." +
        common::base64url_encode(common::dump_json(payload, -1), false);
    return signing_input + "." + common::base64url_encode(hmac_sha256(secret, signing_input), false);
}

TokenCheck check_hs256(std::string_view token, std::string_view secret, common::SystemTime now)
{
    // Comes before any splitting or decoding, so the work done for a token is bounded: 8192
    // characters pass, 8193 do not.
    if (token.size() > max_token_length) return refuse("Token is too large");

    std::vector<std::string_view> segments;
    // Empty pieces are kept, so "a..b" gives three segments and "a.b.c." gives four. The pieces
    // are views into `token`, not copies.
    for (std::size_t start = 0;;) {
        auto dot = token.find('.', start);
        segments.push_back(token.substr(start, dot == std::string_view::npos ? dot : dot - start));
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    if (segments.size() < 3) return refuse("Not enough segments");
    if (segments.size() > 3) return refuse("Too many segments");

    auto header_text = decode_segment(segments[0]);
    if (!header_text) return refuse("Invalid header padding");
    auto header = parse_object(*header_text);
    if (!header) return refuse("Invalid header string: must be a json object");
    auto alg = header->find("alg");
    // The type is tested before get, which would throw for a number. The comparison is exact, so
    // "none" and "hs256" are both refused.
    if (alg == header->end() || !alg->is_string() || alg->get<std::string>() != "HS256")
        return refuse("The specified alg value is not allowed");

    auto payload_text = decode_segment(segments[1]);
    if (!payload_text) return refuse("Invalid payload padding");
    auto signature = decode_segment(segments[2]);
    if (!signature) return refuse("Invalid crypto padding");

    // An HMAC under an empty key can be computed by anybody, so an unset secret has to be refused
    // before the comparison.
    if (secret.empty()) return refuse("Signature verification failed");
    // Taken from the token as received: for "aa.bbb.cc" it is the first 2 + 1 + 3 = 6 characters,
    // "aa.bbb".
    auto signing_input = token.substr(0, segments[0].size() + 1 + segments[1].size());
    auto expected = hmac_sha256(secret, signing_input);
    // The sizes must be compared first, because CRYPTO_memcmp reads expected.size() bytes from
    // both sides and would run past the end of a shorter signature.
    if (signature->size() != expected.size() || CRYPTO_memcmp(signature->data(), expected.data(), expected.size()) != 0)
        return refuse("Signature verification failed");

    // The claims are parsed only after the signature matched, so everything below judges content
    // signed with the secret.
    auto payload = parse_object(*payload_text);
    if (!payload) return refuse("Invalid payload string: must be a json object");

    double const now_seconds = common::seconds_since_epoch(now);
    double const leeway = static_cast<double>(token_leeway.count());
    // Only the type of `iat` is checked; its value decides nothing here.
    if (payload->contains("iat") && !numeric_date(payload->at("iat")))
        return refuse("Issued At claim (iat) must be an integer.");
    if (payload->contains("nbf")) {
        auto nbf = numeric_date(payload->at("nbf"));
        if (!nbf) return refuse("Not Before claim (nbf) must be an integer.");
        // With the leeway of 10 seconds, an `nbf` of 1000 is refused at 989 and accepted from 990
        // on.
        if (*nbf > now_seconds + leeway) return refuse("The token is not yet valid (nbf)");
    }
    // Every issued token carries `exp`; one without it is not ours.
    if (!payload->contains("exp")) return refuse("Token is missing the \"exp\" claim");
    auto exp = numeric_date(payload->at("exp"));
    if (!exp) return refuse("Expiration Time claim (exp) must be an integer.");
    // An `exp` of 1000 still holds at 1009 and has expired at 1010. Unlike the results of refuse,
    // this one carries the claims, so a caller can tell whose token ran out.
    if (*exp <= now_seconds - leeway)
        return TokenCheck{TokenCheck::Outcome::expired, "Signature has expired", std::move(*payload)};

    return TokenCheck{TokenCheck::Outcome::valid, {}, std::move(*payload)};
}

}  // namespace access_control
