/*
 * Converts clock values to text and back. The ISO functions share iso_from, which picks UTC or
 * local time and adds microseconds itself, because strftime has no field for them. The
 * format_local functions pass the caller's strftime pattern through and work in whole seconds.
 * parse_iso_local goes the other way, checking the fields before mktime interprets them in the
 * process's time zone.
 */
#include "common/local_time.hpp"

#include <cstdio>
#include <ctime>

namespace common {

namespace {

std::string iso_from(SystemTime time, bool utc)
{
    using namespace std::chrono;
    auto const micros = duration_cast<microseconds>(time.time_since_epoch()).count();
    auto seconds = static_cast<std::time_t>(micros / 1'000'000);
    auto fraction = micros % 1'000'000;
    // Division truncates toward zero, so times before 1970 give a negative fraction. One
    // microsecond before the epoch yields 0 seconds and -1, corrected to -1 seconds and 999999.
    if (fraction < 0) {
        fraction += 1'000'000;
        --seconds;
    }
    std::tm parts{};
    if (utc) gmtime_r(&seconds, &parts);
    else localtime_r(&seconds, &parts);
    char text[64];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &parts);
    std::string result = text;
    if (fraction != 0) {
        char digits[16];
        // Zero padding keeps the place value: 5 microseconds become ".000005".
        std::snprintf(digits, sizeof digits, ".%06lld", static_cast<long long>(fraction));
        result += digits;
    }
    return result;
}

}  // namespace

std::string iso_local(SystemTime time) { return iso_from(time, false); }
std::string iso_utc(SystemTime time) { return iso_from(time, true); }
std::string iso_local_now() { return iso_local(std::chrono::system_clock::now()); }

std::string format_local(SystemTime time, char const* strftime_format)
{
    auto seconds = std::chrono::system_clock::to_time_t(time);
    std::tm parts{};
    localtime_r(&seconds, &parts);
    char text[128];
    auto length = std::strftime(text, sizeof text, strftime_format, &parts);
    // strftime returns 0 and leaves the buffer unspecified when the text does not fit; building
    // from the length then gives an empty string.
    return std::string(text, length);
}

std::string format_local_now(char const* strftime_format)
{
    return format_local(std::chrono::system_clock::now(), strftime_format);
}

std::optional<SystemTime> parse_iso_local(std::string_view text)
{
    std::tm parts{};
    int year, month, day, hour, minute, second = 0;
    char separator = 0;
    int consumed = 0;
    std::string copy(text);
    // sscanf needs a terminated string, hence the copy. %n stores how far it read but does not
    // count as a conversion, so a full match returns 6.
    if (std::sscanf(copy.c_str(), "%4d-%2d-%2d%c%2d:%2d%n", &year, &month, &day, &separator, &hour, &minute,
                    &consumed) != 6 ||
        (separator != 'T' && separator != ' '))
        return std::nullopt;
    std::string_view rest = text.substr(static_cast<std::size_t>(consumed));
    long long micros = 0;
    if (!rest.empty() && rest.front() == ':') {
        if (rest.size() < 3 || !std::isdigit((unsigned char)rest[1]) || !std::isdigit((unsigned char)rest[2]))
            return std::nullopt;
        second = (rest[1] - '0') * 10 + (rest[2] - '0');
        rest.remove_prefix(3);
        if (!rest.empty() && rest.front() == '.') {
            rest.remove_prefix(1);
            int digits = 0;
            // At most six digits are taken; a seventh stays in `rest` and makes the whole text
            // fail below.
            while (!rest.empty() && std::isdigit((unsigned char)rest.front()) && digits < 6) {
                micros = micros * 10 + (rest.front() - '0');
                rest.remove_prefix(1);
                ++digits;
            }
            if (digits == 0 || digits == 4 || digits == 5) {
                if (digits == 0) return std::nullopt;
            }
            // Scales a short fraction to microseconds: ".5" gives 5 after one digit, then five
            // multiplications make 500000.
            for (; digits < 6; ++digits) micros *= 10;
        }
    }
    // Trailing text is refused, including a zone such as "Z", since the result is read as local
    // time.
    if (!rest.empty()) return std::nullopt;
    if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 59) return std::nullopt;
    parts.tm_year = year - 1900;
    parts.tm_mon = month - 1;
    parts.tm_mday = day;
    parts.tm_hour = hour;
    parts.tm_min = minute;
    parts.tm_sec = second;
    // -1 lets mktime work out whether daylight saving time applies on that date.
    parts.tm_isdst = -1;
    auto seconds = std::mktime(&parts);
    if (seconds == static_cast<std::time_t>(-1)) return std::nullopt;
    return std::chrono::system_clock::from_time_t(seconds) + std::chrono::microseconds(micros);
}

double seconds_since_epoch(SystemTime time) { return std::chrono::duration<double>(time.time_since_epoch()).count(); }

}  // namespace common
