/*
 * Serves the files of a folder below a URL prefix, with revalidation, ready-made gzip copies and
 * long caching for versioned addresses. A request's path is normalized, stripped of a leading
 * version segment, resolved on disk and checked to lie inside the folder. The file's size and
 * modification time then give the ETag and Last-Modified, which decide between a 304 and the file.
 * The version is a hash over the folder's names and contents, kept in a process-wide cache and
 * computed again only when a stamp or the set of files changes.
 */
#include "http/static_files.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <sys/stat.h>
#include <vector>

#include "common/text.hpp"

namespace http {

namespace {

// Spelled out because HTTP dates are English whatever the locale; the order follows tm_wday (0 is
// Sunday) and tm_mon (0 is January).
constexpr std::array<char const*, 7> day_names{"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<char const*, 12> month_names{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

struct FileStamp {
    std::uintmax_t size = 0;
    std::time_t seconds = 0;
    long nanoseconds = 0;
};

// Links are followed, so the stamp is that of the target; a missing file and a directory both give
// nothing.
std::optional<FileStamp> stamp_of(std::filesystem::path const& file)
{
    struct stat info { };
    if (::stat(file.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    return FileStamp{static_cast<std::uintmax_t>(info.st_size), info.st_mtim.tv_sec, info.st_mtim.tv_nsec};
}

// Equal times count as current, so a copy that was given its original's time is still used.
bool not_older(FileStamp const& copy, FileStamp const& original)
{
    return copy.seconds > original.seconds ||
        (copy.seconds == original.seconds && copy.nanoseconds >= original.nanoseconds);
}

// Changes with every rewrite of the file; the compressed variant has a tag of its own.
std::string etag_for(FileStamp const& stamp, bool gzip)
{
    // The quotes belong to the tag. A file of 255 bytes changed exactly 1 second after the epoch
    // gets "ff-3b9aca00" (1000000000 ns in hex), its compressed variant "ff-3b9aca00-gz".
    char text[80];
    std::snprintf(text, sizeof text, "\"%jx-%jx%s\"", stamp.size,
                  static_cast<std::uintmax_t>(stamp.seconds) * 1000000000u +
                      static_cast<std::uintmax_t>(stamp.nanoseconds),
                  gzip ? "-gz" : "");
    return text;
}

std::string_view trim_view(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

// Calls visit with each trimmed item between commas: "gzip, br;q=0.5" gives "gzip" and "br;q=0.5".
// The items are views into the list and live no longer than its text.
template <class Visit> void for_each_list_item(std::string_view list, Visit visit)
{
    while (!list.empty()) {
        auto comma = list.find(',');
        visit(trim_view(list.substr(0, comma)));
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
    }
}

// Whether the request's validators show that the browser's copy is current. If-None-Match
// decides when present; If-Modified-Since is only looked at without it.
bool still_fresh(Request const& request, std::string const& etag, FileStamp const& stamp)
{
    if (auto tags = request.header("If-None-Match")) return etag_matches(*tags, etag);
    if (auto since = request.header("If-Modified-Since")) {
        auto const date = parse_http_date(*since);
        // An unreadable date counts as stale, so the file is sent in full. Nanoseconds stay out of
        // it because an HTTP date holds whole seconds only.
        return date && stamp.seconds <= *date;
    }
    return false;
}

constexpr std::string_view version_prefix = "v-";
// One year in seconds; immutable tells the browser not to revalidate even on a reload, so this is
// for addresses that change with the contents.
constexpr char const* immutable_caching = "public, max-age=31536000, immutable";

// FNV-1a, 64 bits: enough to tell versions of a front end apart, and no library needed.
struct Fnv1a {
    std::uint64_t value = 14695981039346656037ull;
    void add(std::string_view bytes)
    {
        for (unsigned char byte : bytes) {
            // FNV-1a mixes the byte in before it multiplies; the product wraps modulo 2^64, which
            // is defined for unsigned values.
            value ^= byte;
            value *= 1099511628211ull;
        }
    }
};

// The files of the folder in a fixed order, each with its stamp.
std::vector<std::pair<std::string, FileStamp>> listing_of(std::filesystem::path const& folder)
{
    std::vector<std::pair<std::string, FileStamp>> files;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(folder, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        auto const& path = it->path();
        // Compressed copies stay out of the version: adding or renewing one does not change what
        // the addresses name.
        if (path.extension() == ".gz") continue;
        if (auto stamp = stamp_of(path)) files.emplace_back(path.lexically_relative(folder).generic_string(), *stamp);
    }
    // Directory order is unspecified; without the sort the same folder could hash to different
    // versions.
    std::sort(files.begin(), files.end(), [](auto const& a, auto const& b) { return a.first < b.first; });
    return files;
}

}  // namespace

void add_get_and_head(Router& router, Route route)
{
    // The same handler: the connection leaves the body out of a HEAD answer.
    auto head = route;
    // The copy must be taken before the original is moved into the router below.
    head.method = Verb::head;
    router.add(std::move(route));
    router.add(std::move(head));
}

// Returns 12 hex digits, or an empty string for a folder without files to list. Every call reads
// the stamps of the whole folder, but the contents only when the listing differs from the
// remembered one.
std::string asset_version(std::filesystem::path const& folder)
{
    struct Known {
        std::string listing;
        std::string version;
    };
    // The mutex guards only the map. Files are hashed outside it, so a slow read holds up no other
    // caller; two callers may then compute the same version, and the later one stores it again.
    static std::mutex mutex;
    static std::map<std::filesystem::path, Known> known;

    auto const files = listing_of(folder);
    if (files.empty()) return {};
    // The stamps decide whether the contents must be read again.
    std::string listing;
    for (auto const& [name, stamp] : files)
        listing += name + '\0' + std::to_string(stamp.size) + '.' + std::to_string(stamp.seconds) + '.' +
            std::to_string(stamp.nanoseconds) + '\n';
    {
        std::lock_guard lock(mutex);
        auto found = known.find(folder);
        if (found != known.end() && found->second.listing == listing) return found->second.version;
    }
    Fnv1a hash;
    for (auto const& [name, stamp] : files) {
        hash.add(name);
        // The explicit length is needed, since a plain "\0" literal would make an empty view. The
        // zero byte keeps a name apart from the contents after it.
        hash.add(std::string_view("\0", 1));
        std::ifstream in(folder / name, std::ios::binary);
        char buffer[16384];
        // The last, partial read fails but still leaves bytes to hash: 20000 bytes come as 16384,
        // then 3616, then 0, which ends the loop.
        while (in.read(buffer, sizeof buffer) || in.gcount() > 0)
            hash.add(std::string_view(buffer, static_cast<std::size_t>(in.gcount())));
    }
    char text[17];
    // Padded to 16 digits so that there are always 12 to keep; the array's 17th place is for the
    // terminating zero.
    std::snprintf(text, sizeof text, "%016jx", static_cast<std::uintmax_t>(hash.value));
    std::string version(text, 12);
    std::lock_guard lock(mutex);
    known[folder] = {listing, version};
    return version;
}

std::string content_type_for(std::filesystem::path const& file)
{
    static std::map<std::string, std::string> const types{
        {".html", "text/html; charset=utf-8"},
        {".htm", "text/html; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"},
        {".mjs", "text/javascript; charset=utf-8"},
        {".json", "application/json"},
        {".map", "application/json"},
        {".txt", "text/plain; charset=utf-8"},
        {".svg", "image/svg+xml"},
        {".png", "image/png"},
        {".jpg", "image/jpeg"},
        {".jpeg", "image/jpeg"},
        {".gif", "image/gif"},
        {".webp", "image/webp"},
        {".ico", "image/x-icon"},
        {".woff", "font/woff"},
        {".woff2", "font/woff2"},
        {".ttf", "font/ttf"},
        {".wasm", "application/wasm"},
    };
    // Only the last extension counts: "app.JS" is JavaScript, while "app.js.gz" would be
    // octet-stream, so the handler asks with the name of the uncompressed file.
    auto found = types.find(common::to_lower(file.extension().string()));
    return found == types.end() ? "application/octet-stream" : found->second;
}

std::string http_date(std::time_t time)
{
    // The reentrant gmtime_r fills a local struct instead of one shared between threads. 784111777
    // gives "Sun, 06 Nov 1994 08:49:37 GMT".
    std::tm parts{};
    gmtime_r(&time, &parts);
    char text[40];
    std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", day_names[parts.tm_wday], parts.tm_mday,
                  month_names[parts.tm_mon], parts.tm_year + 1900, parts.tm_hour, parts.tm_min, parts.tm_sec);
    return text;
}

std::optional<std::time_t> parse_http_date(std::string_view text)
{
    // "Sun, 06 Nov 1994 08:49:37 GMT": 29 characters in fixed places.
    text = trim_view(text);
    if (text.size() != 29 || text.substr(3, 2) != ", " || text.substr(25) != " GMT") return std::nullopt;
    // A number must fill its field: "6 " in a place of two characters is refused, as is " 6",
    // because from_chars skips no spaces.
    auto number = [&](std::size_t at, std::size_t length, int& value) {
        auto const* first = text.data() + at;
        auto [end, error] = std::from_chars(first, first + length, value);
        return error == std::errc{} && end == first + length;
    };
    std::tm parts{};
    int month = -1;
    for (std::size_t i = 0; i < month_names.size(); ++i)
        if (text.substr(8, 3) == month_names[i]) month = static_cast<int>(i);
    if (month < 0 || text[7] != ' ' || text[11] != ' ' || text[16] != ' ' || text[19] != ':' || text[22] != ':')
        return std::nullopt;
    int year = 0;
    if (!number(5, 2, parts.tm_mday) || !number(12, 4, year) || !number(17, 2, parts.tm_hour) ||
        !number(20, 2, parts.tm_min) || !number(23, 2, parts.tm_sec))
        return std::nullopt;
    parts.tm_mon = month;
    // tm counts years from 1900, so 1994 becomes 94. timegm reads the fields as UTC, where mktime
    // would apply the local time zone. The weekday's name is not checked.
    parts.tm_year = year - 1900;
    return timegm(&parts);
}

bool accepts_gzip(std::string_view accept_encoding)
{
    // Kept apart so that the order of items does not matter: "gzip;q=0, *" refuses gzip although
    // "*" has weight 1. A header naming neither gives false.
    std::optional<double> gzip_weight;
    std::optional<double> any_weight;
    for_each_list_item(accept_encoding, [&](std::string_view item) {
        auto semicolon = item.find(';');
        auto const name = common::to_lower(trim_view(item.substr(0, semicolon)));
        if (name != "gzip" && name != "*") return;
        double weight = 1.0;
        if (semicolon != std::string_view::npos) {
            auto parameter = trim_view(item.substr(semicolon + 1));
            if (parameter.starts_with("q=") || parameter.starts_with("Q=")) {
                parameter.remove_prefix(2);
                auto [end, error] = std::from_chars(parameter.data(), parameter.data() + parameter.size(), weight);
                // A weight that cannot be read counts as a refusal; the plain file suits every
                // client.
                if (error != std::errc{}) weight = 0;
            }
        }
        (name == "gzip" ? gzip_weight : any_weight) = weight;
    });
    // gzip named explicitly wins over "*".
    return gzip_weight.value_or(any_weight.value_or(0)) > 0;
}

bool etag_matches(std::string_view if_none_match, std::string_view etag)
{
    bool matched = false;
    for_each_list_item(if_none_match, [&](std::string_view tag) {
        // Weak tags compare by their value alone, as If-None-Match asks; etag itself is expected
        // without the "W/" mark.
        if (tag.starts_with("W/")) tag.remove_prefix(2);
        if (tag == "*" || tag == etag) matched = true;
    });
    return matched;
}

void add_static_files(Router& router, std::string const& prefix, std::filesystem::path const& folder)
{
    std::error_code ec;
    if (!std::filesystem::is_directory(folder, ec))
        throw std::runtime_error("Directory '" + folder.string() + "' does not exist");
    // Resolved once, so that the prefix check in the handler compares two paths that are both free
    // of links.
    auto const root = std::filesystem::canonical(folder);

    add_get_and_head(router,
                     {Verb::get, prefix + "/*", nullptr, [root](Request& request) -> boost::asio::awaitable<Answer> {
                          // The parameter is already percent-decoded, so "%2e%2e" arrives as "..".
                          // Normalizing folds inner steps ("a/../b" becomes "b") and leaves those
                          // that climb out at the front, where one check finds them.
                          auto relative = std::filesystem::path(request.path_param("path")).lexically_normal();
                          // A versioned address names the current file; it is only cached for good
                          // while its version is the folder's present one.
                          bool immutable = false;
                          if (!relative.empty() && relative.begin()->string().starts_with(version_prefix)) {
                              auto const version = relative.begin()->string().substr(version_prefix.size());
                              // An outdated version still gets the current file, but with
                              // no-cache. The test for an empty version keeps "v-" from equalling
                              // the empty version of a folder without files.
                              immutable = !version.empty() && version == asset_version(root);
                              std::filesystem::path rest;
                              for (auto part = std::next(relative.begin()); part != relative.end(); ++part)
                                  rest /= *part;
                              relative = rest;
                          }
                          std::error_code ec;
                          // Appending an absolute path to root would replace root altogether. An
                          // address that names only a version leaves the path empty.
                          if (relative.empty() || relative.is_absolute() || *relative.begin() == "..")
                              co_return Answer::detail(404, "Not Found");
                          auto const file = std::filesystem::canonical(root / relative, ec);
                          // The closing slash matters: without it, root "/srv/www" would also
                          // accept "/srv/www-old/a.js", for instance through a link.
                          auto const inside = root.string() + "/";
                          auto const stamp = ec ? std::nullopt : stamp_of(file);
                          if (!stamp || !file.string().starts_with(inside)) co_return Answer::detail(404, "Not Found");

                          // The compressed copy must itself lie inside the folder and be current.
                          auto served = file;
                          bool gzip = false;
                          if (accepts_gzip(request.header("Accept-Encoding").value_or(""))) {
                              auto const copy = std::filesystem::canonical(file.string() + ".gz", ec);
                              auto const copy_stamp = ec ? std::nullopt : stamp_of(copy);
                              if (copy_stamp && copy.string().starts_with(inside) && not_older(*copy_stamp, *stamp)) {
                                  served = copy;
                                  gzip = true;
                              }
                          }

                          // Both variants are tagged from the original's stamp; the suffix alone
                          // tells them apart.
                          auto const etag = etag_for(*stamp, gzip);
                          Answer answer;
                          answer.content_type = content_type_for(file);
                          // "no-cache" lets a browser keep the file but makes it ask each time,
                          // which the tag answers cheaply. Vary keeps shared caches from giving a
                          // gzip copy to a client that cannot read it.
                          answer.headers = {{"Cache-Control", immutable ? immutable_caching : "no-cache"},
                                            {"ETag", etag},
                                            {"Last-Modified", http_date(stamp->seconds)},
                                            {"Vary", "Accept-Encoding"}};
                          // A 304 carries the caching headers but neither a file nor a
                          // Content-Encoding, as it has no body.
                          if (still_fresh(request, etag, *stamp)) {
                              answer.status = 304;
                              co_return answer;
                          }
                          if (gzip) answer.headers.emplace_back("Content-Encoding", "gzip");
                          answer.file = served;
                          co_return answer;
                      }});
}

}  // namespace http
