#include "http/file_answers.hpp"

#include <cctype>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <limits>

#include "common/json_file.hpp"

namespace http {

RangeChoice choose_range(std::optional<std::string> const& range_header, std::uint64_t size)
{
    RangeChoice choice;
    if (!range_header) return choice;
    std::string_view byte_range = *range_header;
    if (!byte_range.starts_with("bytes=")) return choice;
    byte_range.remove_prefix(6);
    if (byte_range.find(',') != std::string_view::npos) return choice;
    auto const dash = byte_range.find('-');
    if (dash == std::string_view::npos) return choice;
    auto number = [](std::string_view text, std::uint64_t& value) {
        if (text.empty()) return false;
        auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
        return error == std::errc() && end == text.data() + text.size();
    };
    std::uint64_t first = 0, last = 0;
    auto const first_text = byte_range.substr(0, dash), last_text = byte_range.substr(dash + 1);
    if (first_text.empty()) {  // the last N bytes
        if (!number(last_text, last)) return choice;
        if (last == 0 || size == 0) return {RangeChoice::unsatisfiable};
        return {RangeChoice::part, size - std::min(last, size), size - 1};
    }
    if (!number(first_text, first)) return choice;
    if (last_text.empty()) last = std::numeric_limits<std::uint64_t>::max();
    else if (!number(last_text, last) || last < first) return choice;
    if (first >= size) return {RangeChoice::unsatisfiable};
    return {RangeChoice::part, first, std::min(last, size - 1)};
}

std::string attachment_header(std::string_view name)
{
    std::string fallback, encoded;
    for (unsigned char c : name) {
        bool const plain = c >= 0x20 && c < 0x7f && c != '"' && c != '\\' && c != '%';
        fallback += plain ? static_cast<char>(c) : '_';
        if (std::isalnum(c) || std::strchr("-._~", c)) {
            encoded += static_cast<char>(c);
        } else {
            char hex[4];
            std::snprintf(hex, sizeof hex, "%%%02X", c);
            encoded += hex;
        }
    }
    return "attachment; filename=\"" + fallback + "\"; filename*=UTF-8''" + encoded;
}

DownloadHead download_head(Request const& request, std::uint64_t size, std::string const& tag,
                           std::string const& modified, std::string_view name)
{
    auto range_header = request.header("Range");
    // A resume of another version of the file gets the whole new file.
    if (auto if_range = request.header("If-Range"); if_range && *if_range != tag && *if_range != modified)
        range_header.reset();
    auto const choice = choose_range(range_header, size);
    DownloadHead head;
    auto& answer = head.answer;
    answer.headers = {{"Accept-Ranges", "bytes"},
                      {"ETag", tag},
                      {"Last-Modified", modified},
                      {"Content-Disposition", attachment_header(name)}};
    head.length = size;
    if (choice.kind == RangeChoice::unsatisfiable) {
        answer.status = 416;
        answer.headers.emplace_back("Content-Range", "bytes */" + std::to_string(size));
        answer.body = common::dump_json({{"detail", "The range lies outside the file"}}, -1);
        head.refused = true;
    } else if (choice.kind == RangeChoice::part) {
        head.first = choice.first;
        head.length = choice.last - choice.first + 1;
        head.partial = true;
        answer.status = 206;
        answer.headers.emplace_back("Content-Range",
                                    "bytes " + std::to_string(choice.first) + "-" + std::to_string(choice.last) + "/" +
                                        std::to_string(size));
    }
    return head;
}

}  // namespace http
