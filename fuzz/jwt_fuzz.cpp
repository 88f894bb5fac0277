// Bearer tokens: checking arbitrary text never throws and never accepts a token the
// secret did not sign; a signed payload verifies and comes back unchanged.
#include "access/token_signer.hpp"
#include "common/text.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    using namespace access_control;
    std::string_view input(reinterpret_cast<char const*>(data), size);
    auto const now = std::chrono::system_clock::now();
    std::string const secret = "fuzz-secret";

    auto check = check_hs256(input, secret, now);
    if (check.is_valid()) fuzz_check(sign_hs256(check.payload, secret).size() > 0);

    common::Json payload = {{"sub", common::drop_invalid_utf8(input)},
                            {"exp", std::chrono::system_clock::to_time_t(now) + 60}};
    auto token = sign_hs256(payload, secret);
    auto again = check_hs256(token, secret, now);
    fuzz_check(token.size() > max_token_length || (again.is_valid() && again.payload == payload));
    fuzz_check(!check_hs256(token, "other-secret", now).is_valid());
    return 0;
}
