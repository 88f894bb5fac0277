// Base64 and percent-decoding: decoding arbitrary text stays in bounds, encoding then
// decoding gives the bytes back, and percent-decoding yields valid UTF-8.
#include "common/random_ids.hpp"
#include "common/text.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    std::string_view input(reinterpret_cast<char const*>(data), size);
    std::string bytes;
    if (common::base64url_decode(input, bytes)) {
        std::string again;
        fuzz_check(common::base64url_decode(common::base64url_encode(bytes, false), again) && again == bytes);
    }
    for (bool padded : {false, true}) {
        std::string decoded;
        fuzz_check(common::base64url_decode(common::base64url_encode(input, padded), decoded) && decoded == input);
    }
    std::string decoded;
    fuzz_check(common::base64url_decode(common::base64_encode(input), decoded) && decoded == input);

    auto text = common::percent_decode(input);
    fuzz_check(common::drop_invalid_utf8(text) == text);
    fuzz_check(common::utf8_length(text) <= text.size());
    return 0;
}
