/*
 * Turns typed text into a URL that can be requested and downloads what it names into memory.
 * Reading a URL and preparing it for the log share the same first steps, percent-encoding and then
 * parsing, so both accept the same text. A download takes its libcurl functions from one table,
 * filled on first use and shared by later calls, and sets up an easy handle of its own. The body
 * arrives through a write callback that works on a record on the stack of the blocked call, and
 * that record tells a deliberate stop at the limit from a real failure.
 */
#include "personalisation/image_download.hpp"

#include <algorithm>
#include <cctype>
#include <memory>
#include <mutex>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <curl/curl.h>
#include <dlfcn.h>

#include "common/text.hpp"

namespace personalisation {

namespace {

// Characters that may stand in a URI as they are (RFC 3986 unreserved and reserved) and
// "%" of the escapes already present.
bool may_stand_in_url(unsigned char c)
{
    // The ranges are spelled out, so the answer does not depend on the C locale as std::isalnum
    // would.
    if (c >= 'a' && c <= 'z') return true;
    if (c >= 'A' && c <= 'Z') return true;
    if (c >= '0' && c <= '9') return true;
    return std::string_view("-._~:/?#[]@!$&'()*+,;=%").find(static_cast<char>(c)) != std::string_view::npos;
}

// Works on bytes, not characters: "é" in UTF-8 is C3 A9 and becomes "%C3%A9". An existing "%20"
// stays as it is and is not escaped twice; a lone "%" also passes and is left for the parser to
// judge.
std::string percent_encode_stray_bytes(std::string_view text)
{
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string encoded;
    for (unsigned char c : text) {
        if (may_stand_in_url(c)) {
            encoded += static_cast<char>(c);
        } else {
            encoded += '%';
            // High half first: a blank is 0x20, so digits[2] and digits[0] give "%20". An unsigned
            // byte keeps both indexes within 0 to 15.
            encoded += digits[c >> 4];
            encoded += digits[c & 15];
        }
    }
    return encoded;
}

// The scheme as the text spells it before its first ":", for text that does not parse.
std::string scheme_of_text(std::string_view text)
{
    auto colon = text.find(':');
    if (colon == std::string_view::npos || colon == 0) return {};
    auto scheme = text.substr(0, colon);
    // A scheme starts with a letter, so "1http:x" gives an empty result. The cast matters because
    // std::isalpha is undefined for negative char values.
    bool valid = std::isalpha(static_cast<unsigned char>(scheme.front())) &&
        std::all_of(scheme.begin(), scheme.end(),
                    [](unsigned char c) { return std::isalnum(c) || c == '+' || c == '-' || c == '.'; });
    return valid ? common::to_lower(scheme) : std::string();
}

// Shared by address between fetch_image and the write callback, so it has to outlive the transfer.
struct Transfer {
    std::string body;
    std::size_t received = 0;
    std::size_t limit = 0;
    bool cut = false;
};

std::size_t on_body_bytes(char* data, std::size_t size, std::size_t count, void* user)
{
    auto& transfer = *static_cast<Transfer*>(user);
    auto const bytes = size * count;
    // Counted before the test, so the chunk that crosses the limit is included: with a limit of
    // 1000, 900 bytes held and 200 arriving give 1100 and a cut. A body of exactly the limit
    // passes.
    transfer.received += bytes;
    if (transfer.received > transfer.limit) {
        // Past the limit the image is refused anyway: stop instead of holding an endless body.
        transfer.cut = true;
        // A return value other than the number of bytes offered makes libcurl end the transfer
        // with CURLE_WRITE_ERROR; fetch_image recognises this case by `cut`.
        transfer.body.clear();
        return 0;
    }
    transfer.body.append(data, bytes);
    return bytes;
}

// libcurl is opened on the first download rather than linked: it brings GnuTLS and a dozen
// more libraries whose start-up alone costs about 3.5 MB of resident memory, which a NAS
// that never downloads a background image should not pay.
struct CurlLibrary {
    // The pointers may be called only while `error` is empty; after a failed load some or all of
    // them are null.
    decltype(&curl_global_init) global_init = nullptr;
    decltype(&curl_easy_init) easy_init = nullptr;
    CURLcode (*easy_setopt)(CURL*, CURLoption, ...) = nullptr;
    decltype(&curl_easy_perform) easy_perform = nullptr;
    CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...) = nullptr;
    decltype(&curl_easy_cleanup) easy_cleanup = nullptr;
    decltype(&curl_easy_strerror) easy_strerror = nullptr;
    std::string error;  // why it could not be opened; empty when usable
};

template <typename Function> bool find_function(void* library, char const* name, Function& function)
{
    function = reinterpret_cast<Function>(::dlsym(library, name));
    return function != nullptr;
}

CurlLibrary const& curl_library()
{
    // The initialiser of a local static runs once, and threads arriving meanwhile wait for it. A
    // failure is kept as well: later calls get the same error without another attempt. The handle
    // is not closed after success, since the pointers lead into the library.
    static CurlLibrary const library = [] {
        CurlLibrary opened;
        // RTLD_NOW resolves the library's functions here, so an unresolved one fails the load
        // instead of a later download. RTLD_LOCAL keeps its symbols from serving other libraries.
        void* handle = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
        if (!handle) {
            // dlerror clears its message when read, so it is called once and the result kept.
            char const* reason = ::dlerror();
            opened.error = reason ? reason : "cannot open libcurl.so.4";
            return opened;
        }
        bool const complete = find_function(handle, "curl_global_init", opened.global_init) &&
            find_function(handle, "curl_easy_init", opened.easy_init) &&
            find_function(handle, "curl_easy_setopt", opened.easy_setopt) &&
            find_function(handle, "curl_easy_perform", opened.easy_perform) &&
            find_function(handle, "curl_easy_getinfo", opened.easy_getinfo) &&
            find_function(handle, "curl_easy_cleanup", opened.easy_cleanup) &&
            find_function(handle, "curl_easy_strerror", opened.easy_strerror);
        if (!complete) {
            opened.error = "libcurl.so.4 lacks a function of its interface";
            return opened;
        }
        // Has to come before the first easy handle. Inside the static's initialiser it cannot run
        // twice at the same time from here.
        opened.global_init(CURL_GLOBAL_DEFAULT);
        return opened;
    }();
    return library;
}

// Cleans up on each return path of fetch_image. A handle exists only after a successful load, so
// easy_cleanup is set by then.
struct EasyHandleDeleter {
    void operator()(CURL* handle) const { curl_library().easy_cleanup(handle); }
};

}  // namespace

ImageUrl read_image_url(std::string_view text)
{
    ImageUrl url;
    auto const encoded = percent_encode_stray_bytes(text);
    auto parsed = boost::urls::parse_uri(encoded);
    if (!parsed) {
        // The scheme is still reported for text that does not parse, in lower case as on the
        // normal path, so the caller can name it.
        url.scheme = scheme_of_text(text);
        url.error = "invalid URL: " + parsed.error().message();
        return url;
    }
    url.scheme = common::to_lower(parsed->scheme());
    // The parse result only points into `encoded`, which ends with this function, hence the
    // copies.
    url.target = std::string(parsed->buffer());
    url.path = std::string(parsed->encoded_path());
    return url;
}

std::string url_for_log(std::string_view text)
{
    auto const encoded = percent_encode_stray_bytes(text);
    auto parsed = boost::urls::parse_uri(encoded);
    // Text without a password comes back exactly as given, without the added escapes.
    if (!parsed || !parsed->has_password()) return std::string(text);
    boost::urls::url redacted(*parsed);
    redacted.set_encoded_password("***");
    return std::string(redacted.buffer());
}

FetchedImage fetch_image(std::string const& url, std::chrono::seconds wait_limit, std::size_t body_limit)
{
    FetchedImage fetched;
    auto const& library = curl_library();
    if (!library.error.empty()) {
        fetched.error = "cannot load the HTTP client: " + library.error;
        return fetched;
    }
    std::unique_ptr<CURL, EasyHandleDeleter> handle(library.easy_init());
    if (!handle) {
        fetched.error = "cannot create an HTTP client handle";
        return fetched;
    }
    CURL* const curl = handle.get();
    Transfer transfer;
    transfer.limit = body_limit;
    // libcurl writes here during the transfer. It starts zeroed, so an empty text later means that
    // libcurl had nothing specific to say.
    char error_text[CURL_ERROR_SIZE] = {};
    auto const seconds = static_cast<long>(wait_limit.count());

    library.easy_setopt(curl, CURLOPT_URL, url.c_str());
    library.easy_setopt(curl, CURLOPT_ERRORBUFFER, error_text);
    // Keeps libcurl from using signals for its time-outs, which does not suit a process with
    // several threads.
    library.easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    library.easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    // Redirects have their own list, so an http answer cannot lead to a file or another protocol.
    library.easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    library.easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    library.easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
    library.easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    // The value 2 demands that the certificate names the requested host; the line above checks its
    // chain.
    library.easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    library.easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "");  // every encoding libcurl can undo
    library.easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, seconds);
    library.easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    library.easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, seconds);
    library.easy_setopt(curl, CURLOPT_TIMEOUT, static_cast<long>(download_time_limit.count()));
    library.easy_setopt(curl, CURLOPT_USERAGENT, "Mozilla/5.0 (compatible; Pelmora)");
    library.easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body_bytes);
    library.easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);

    auto const code = library.easy_perform(curl);

    // A stop at the limit counts as an answer, because the status and headers arrived before the
    // body.
    if (code != CURLE_OK && !(code == CURLE_WRITE_ERROR && transfer.cut)) {
        fetched.outcome =
            code == CURLE_OPERATION_TIMEDOUT ? FetchedImage::Outcome::timed_out : FetchedImage::Outcome::network_error;
        fetched.error = error_text[0] ? error_text : library.easy_strerror(code);
        return fetched;
    }
    fetched.outcome = FetchedImage::Outcome::answered;
    library.easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &fetched.status);
    // The text belongs to the handle and is null when the header is absent, so it is tested and
    // copied while the handle lives.
    char const* content_type = nullptr;
    library.easy_getinfo(curl, CURLINFO_CONTENT_TYPE, &content_type);
    if (content_type) fetched.content_type = content_type;
    fetched.body_cut = transfer.cut;
    fetched.size = transfer.received;
    if (transfer.cut) {
        // A declared length shows the full size without reading the rest.
        curl_off_t declared = -1;
        library.easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &declared);
        // The larger value wins: 1100 received and 5000 declared give 5000. For a compressed
        // answer the declared length counts the compressed bytes and can be below what was
        // received.
        if (declared > 0) fetched.size = std::max(fetched.size, static_cast<std::size_t>(declared));
    }
    fetched.body = std::move(transfer.body);
    return fetched;
}

}  // namespace personalisation
