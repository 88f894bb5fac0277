#include "remote/ssh_target.hpp"

#include <cmath>

#include "common/text.hpp"

namespace remote {

namespace {

// Decodes one UTF-8 code point at `at` and advances past it; a truncated sequence reads
// as its lead byte alone.
char32_t next_code_point(std::string_view text, std::size_t& at)
{
    auto const lead = static_cast<unsigned char>(text[at]);
    // The lead byte tells how many continuation bytes follow, and the mask below keeps its payload
    // bits. E3 80 80 gives extra = 2 and mask 0x0F, so the value is 0x3000, the ideographic space.
    int extra = lead >= 0xF0 ? 3 : lead >= 0xE0 ? 2 : lead >= 0xC0 ? 1 : 0;
    if (at + extra >= text.size()) extra = 0;
    char32_t value = extra == 0 ? lead : lead & (0x3F >> extra);
    for (int i = 1; i <= extra; ++i) value = (value << 6) | (static_cast<unsigned char>(text[at + i]) & 0x3F);
    at += 1 + extra;
    return value;
}

bool is_white_space(char32_t c)
{
    return c == U' ' || (c >= U'\t' && c <= U'\r') || (c >= 0x1C && c <= 0x1F) || c == 0x85 || c == 0xA0 ||
        c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
        c == 0x3000;
}

// No white space and no control character, decoded as UTF-8, and a plain ssh_config word
// byte by byte.
bool is_target_word(std::string_view text)
{
    // Decoding is needed because Unicode spaces span several bytes, each of which would pass the
    // byte check below. Empty text skips this loop and is refused by is_ssh_config_word.
    for (std::size_t at = 0; at < text.size();) {
        auto c = next_code_point(text, at);
        if (c < 0x20 || c == 0x7F || is_white_space(c)) return false;
    }
    return is_ssh_config_word(text);
}

PortReading out_of_range() { return {0, TargetFault::port_out_of_range}; }
PortReading not_a_number() { return {0, TargetFault::port_not_a_number}; }

PortReading in_range(double number)
{
    // Written as a negated range so that NaN, for which both comparisons are false, is refused
    // too.
    if (!(number >= 1 && number <= 65535)) return out_of_range();
    return {static_cast<long>(number), TargetFault::none};
}

}  // namespace

PortReading read_port(Json const& value, PortRule rule)
{
    if (value.is_number_integer()) {
        // Unsigned values above the signed range read as huge, not negative.
        double const number = value.is_number_unsigned() ? static_cast<double>(value.get<std::uint64_t>())
                                                         : static_cast<double>(value.get<std::int64_t>());
        return in_range(number);
    }
    if (value.is_number_float()) {
        if (rule == PortRule::exact) return not_a_number();
        // Cut before the range check: 22.9 becomes 22 and 65535.9 is accepted as 65535, but 0.5
        // becomes 0 and is out of range.
        return in_range(std::trunc(value.get<double>()));
    }
    if (!value.is_string()) return not_a_number();
    std::string_view digits = value.get_ref<std::string const&>();
    // Declared outside the block because `digits` may view it until the end of the function.
    std::string trimmed;
    if (rule == PortRule::lenient) {
        trimmed = common::trim(digits);
        digits = trimmed;
    }
    // Only the lenient rule takes a sign. "-22" then reads as a number out of range, whereas under
    // the exact rule the sign itself makes it not a number.
    bool negative = false;
    if (rule == PortRule::lenient && !digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    if (digits.empty()) return not_a_number();
    double number = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return not_a_number();
        // The cap keeps the value finite however long the text is, and the loop still reads on, so
        // a letter after many digits is reported as not a number.
        number = std::min(number * 10 + (c - '0'), 1e9);  // anything this large is out of range
    }
    return in_range(negative ? -number : number);
}

char const* port_fault_message(TargetFault fault)
{
    return fault == TargetFault::port_out_of_range ? "端口必须在 1-65535 范围内" : "端口必须是数字";
}

std::optional<AuthType> read_auth_type(Json const& config)
{
    if (!config.is_object() || !config.contains("auth_type") || config["auth_type"].is_null())
        return AuthType::password;
    auto const& value = config["auth_type"];
    // A value that is not a string equals neither word, so it ends as nullopt and not as an
    // exception.
    if (value == "password") return AuthType::password;
    if (value == "key") return AuthType::key;
    return std::nullopt;
}

char const* auth_type_fault_message() { return "认证方式必须是 password 或 key"; }

TargetReading read_ssh_target(Json const& config, PortRule rule)
{
    TargetReading reading;
    // Fills in the shared reading and returns a copy; `target` is still empty at every place that
    // calls this.
    auto fault = [&reading](TargetFault fault, char const* member) {
        reading.fault = fault;
        reading.member = member;
        return reading;
    };
    if (!config.is_object()) return fault(TargetFault::missing, "host");
    if (!config.contains("port")) return fault(TargetFault::missing, "port");
    auto const port = read_port(config["port"], rule);
    if (port.fault != TargetFault::none) return fault(port.fault, "port");
    if (!config.contains("host")) return fault(TargetFault::missing, "host");
    // Presence is tested first, so a missing member becomes a fault here and not member_text's
    // exception. A host given as the number 10 is judged as the text "10".
    auto host = member_text(config, "host");
    if (!is_target_word(host)) return fault(TargetFault::bad_host, "host");
    if (!config.contains("username")) return fault(TargetFault::missing, "username");
    auto username = member_text(config, "username");
    if (!is_target_word(username)) return fault(TargetFault::bad_username, "username");
    auto const auth = read_auth_type(config);
    if (!auth) return fault(TargetFault::bad_auth_type, "auth_type");
    reading.target = SshTarget{std::move(host), port.port, std::move(username), *auth};
    return reading;
}

std::string display_text(Json const& value)
{
    if (value.is_string()) return value.get<std::string>();
    return common::dump_json(value, -1);
}

std::string member_text(Json const& config, char const* member)
{
    if (!config.is_object() || !config.contains(member)) throw std::runtime_error(std::string("缺少配置项: ") + member);
    auto const& value = config[member];
    if (value.is_string()) return value.get<std::string>();
    return common::dump_json(value, -1);
}

std::string target_text(Json const& config)
{
    // A port stored as 22 and one stored as "22" give the same text, so the identity does not
    // depend on the JSON type.
    return member_text(config, "username") + "@" + member_text(config, "host") + ":" + member_text(config, "port");
}

bool is_ssh_config_word(std::string_view text)
{
    if (text.empty()) return false;
    // Unsigned matters: where char is signed, bytes from 0x80 up would be negative and fail the
    // test below, which would refuse every non-ASCII name.
    for (unsigned char c : text) {
        if (c <= 0x20 || c == 0x7F) return false;
        if (std::string_view("\"'#%=\\").find(static_cast<char>(c)) != std::string_view::npos) return false;
    }
    return true;
}

}  // namespace remote
