// JSON from outside: any text either parses into a value no deeper than the bound, or is
// refused with a parse error; it never crashes, whatever its nesting. A document built as
// deep as the bound allows parses back to itself.
#include <string>

#include "common/json_file.hpp"
#include "fuzz_check.hpp"

namespace {

int depth_of(common::Json const& value)
{
    int deepest = 0;
    if (value.is_structured())
        for (auto const& member : value) deepest = std::max(deepest, depth_of(member));
    return value.is_structured() ? deepest + 1 : 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    std::string_view input(reinterpret_cast<char const*>(data), size);
    try {
        auto value = common::parse_json(input);
        fuzz_check(depth_of(value) <= common::max_json_depth);
        fuzz_check(common::parse_json(common::dump_json(value, -1)) == value);
    } catch (common::Json::parse_error const&) {
    }

    // The input's bytes as the brackets of one deep document: [ { "a": [ ... ] } ].
    std::string deep;
    std::string closing;
    for (auto byte : input) {
        if (byte & 1) {
            deep += R"({"a":)";
            closing.insert(0, "}");
        } else {
            deep += '[';
            closing.insert(0, "]");
        }
    }
    deep += "1" + closing;
    try {
        auto value = common::parse_json(deep);
        fuzz_check(size <= static_cast<std::size_t>(common::max_json_depth));
        fuzz_check(depth_of(value) == static_cast<int>(size));
    } catch (common::Json::parse_error const&) {
        fuzz_check(size > static_cast<std::size_t>(common::max_json_depth));
    }
    return 0;
}
