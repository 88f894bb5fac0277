// Text frames from the browser: a resize is always within bounds, typed text is the
// frame unchanged.
#include "fuzz_check.hpp"
#include "terminals/terminal_message.hpp"

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    std::string_view text(reinterpret_cast<char const*>(data), size);
    auto message = terminal_message::parse_text(text);
    if (auto const* resize = std::get_if<terminal_message::Resize>(&message)) {
        fuzz_check(resize->columns >= 1 && resize->columns <= terminal_message::max_columns);
        fuzz_check(resize->rows >= 1 && resize->rows <= terminal_message::max_rows);
    }
    if (auto const* typed = std::get_if<terminal_message::Typed>(&message)) fuzz_check(typed->text == text);
    terminal_message::history_payload(text);
    return 0;
}
