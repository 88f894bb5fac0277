/*
 * Backs a request body with a nameless file and answers lookups on a request. BodyFile opens its
 * descriptor on construction and reads by absolute offset, so reads share no file position. The
 * lookups treat an absent value as an ordinary result, while system errors and invalid JSON are
 * thrown.
 */
#include "http/request.hpp"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <system_error>
#include <unistd.h>

#include <boost/url/parse_query.hpp>

#include "http/answers.hpp"

namespace http {

namespace {

[[noreturn]] void throw_errno(char const* what) { throw std::system_error(errno, std::generic_category(), what); }

// File systems without O_TMPFILE: a named private file, unlinked at once.
int unnamed_file_fallback(std::filesystem::path const& folder)
{
    // mkostemp replaces the six X characters in place, so unlink below gets the real name. The
    // file lives on through its descriptor.
    std::string pattern = (folder / ".pelmora_body_XXXXXX").string();
    int const fd = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd < 0) throw_errno("cannot create a request body file");
    ::unlink(pattern.c_str());
    return fd;
}

}  // namespace

BodyFile::BodyFile(std::filesystem::path const& folder)
{
    file_.reset(::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
    // EOPNOTSUPP comes from a file system without O_TMPFILE, EISDIR from a kernel that does not
    // know the flag. Other errors go straight to the throw.
    if (!file_ && (errno == EOPNOTSUPP || errno == EISDIR)) file_.reset(unnamed_file_fallback(folder));
    if (!file_) throw_errno("cannot create a request body file");
}

std::size_t BodyFile::read_at(std::uint64_t offset, char* out, std::size_t count) const
{
    std::size_t done = 0;
    while (done < count) {
        // pread may return fewer bytes than asked, so each round continues after the `done` bytes
        // already in `out`.
        auto const n = ::pread(file_.get(), out + done, count - done, static_cast<off_t>(offset + done));
        if (n < 0) {
            if (errno == EINTR) continue;
            throw_errno("cannot read the request body file");
        }
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    return done;
}

std::string const& Request::path_param(std::string const& name) const
{
    // Gives the returned reference something that outlives the call when the name is absent.
    static std::string const empty;
    auto found = path_params.find(name);
    return found == path_params.end() ? empty : found->second;
}

std::optional<std::string> Request::query_param(std::string_view name) const
{
    // A query that does not parse counts as having no parameters.
    auto params = boost::urls::parse_query(query);
    if (!params) return std::nullopt;
    for (auto const& param : *params) {
        if (param.key == name) return std::string(param.value);
    }
    return std::nullopt;
}

std::optional<std::string> Request::header(std::string_view name) const
{
    auto found = headers.find(name);
    if (found == headers.end()) return std::nullopt;
    return std::string(found->value());
}

common::Json Request::json_body() const
{
    try {
        // Looks only at `body`, so it suits requests whose body was received in memory.
        return common::parse_json(body);
    } catch (common::Json::parse_error const& e) {
        throw BodyMismatch(std::string("JSON decode error: ") + e.what());
    }
}

}  // namespace http
