// Fernet tokens: damaged tokens only throw InvalidToken, and every encryption decrypts
// back to its plain bytes.
#include "fuzz_check.hpp"
#include "remote/fernet.hpp"

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    static remote::Fernet const cipher("cw_0x689RpI-jtRR7oE8h_eQsKImvJapLeSbXpwF4e4=");
    std::string_view input(reinterpret_cast<char const*>(data), size);
    remote::Fernet::has_token_layout(input);
    try {
        cipher.decrypt(input);
    } catch (remote::InvalidToken const&) {
    }
    fuzz_check(cipher.decrypt(cipher.encrypt(input)) == input);
    return 0;
}
