// SSH configuration text: a host and user name without white space or control bytes
// stay on their own directive lines, so they cannot add directives.
#include <algorithm>

#include "fuzz_check.hpp"
#include "remote/ssh_command.hpp"

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    std::string_view input(reinterpret_cast<char const*>(data), size);
    auto split = input.find('@');
    if (split == std::string_view::npos) return 0;
    auto plain = [](std::string_view word) {
        return std::none_of(word.begin(), word.end(), [](char c) {
            auto byte = static_cast<unsigned char>(c);
            return byte <= 0x20 || byte == 0x7F;
        });
    };
    remote::SshTarget target{std::string(input.substr(split + 1)), 22, std::string(input.substr(0, split))};
    auto text = remote::ssh_config_text(target, "/tmp/pelmora_known_hosts");
    if (!plain(target.host) || !plain(target.username)) return 0;
    fuzz_check(std::count(text.begin(), text.end(), '\n') == 15);
    fuzz_check(text.find("\n    HostName " + target.host + "\n") != std::string::npos);
    fuzz_check(text.find("\n    User " + target.username + "\n") != std::string::npos);
    return 0;
}
