// SSH configuration text: a host or user name that is not a plain configuration word is
// refused; one that is stays on its own directive line and cannot add directives.
#include <algorithm>
#include <stdexcept>

#include "fuzz_check.hpp"
#include "remote/ssh_command.hpp"

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    std::string_view input(reinterpret_cast<char const*>(data), size);
    auto split = input.find('@');
    if (split == std::string_view::npos) return 0;
    remote::SshTarget target{std::string(input.substr(split + 1)), 22, std::string(input.substr(0, split))};
    bool const plain = remote::is_ssh_config_word(target.host) && remote::is_ssh_config_word(target.username);
    std::string text;
    try {
        text = remote::ssh_config_text(target, "/tmp/pelmora_known_hosts");
    } catch (std::invalid_argument const&) {
        fuzz_check(!plain);
        return 0;
    }
    fuzz_check(plain);
    // No byte that could end a line or a word reached the text.
    for (auto const* word : {&target.host, &target.username}) {
        fuzz_check(std::none_of(word->begin(), word->end(), [](char c) {
            auto byte = static_cast<unsigned char>(c);
            return byte <= 0x20 || byte == 0x7F;
        }));
    }
    fuzz_check(std::count(text.begin(), text.end(), '\n') == 15);
    fuzz_check(text.find("\n    HostName " + target.host + "\n") != std::string::npos);
    fuzz_check(text.find("\n    User " + target.username + "\n") != std::string::npos);
    return 0;
}
