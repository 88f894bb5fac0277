#include "files/account_files.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <grp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/random_ids.hpp"
#include "terminals/login_user.hpp"

namespace files {

namespace fs = std::filesystem;

Account shell_account()
{
    auto const user = terminals::get_login_user();
    Account account;
    account.name = user.username;
    account.uid = static_cast<uid_t>(user.uid);
    account.gid = static_cast<gid_t>(user.gid);
    int count = 32;
    std::vector<gid_t> groups(static_cast<std::size_t>(count));
    while (::getgrouplist(account.name.c_str(), account.gid, groups.data(), &count) < 0) {
        groups.resize(static_cast<std::size_t>(count) * 2);
        count = static_cast<int>(groups.size());
    }
    groups.resize(static_cast<std::size_t>(count));
    account.groups = std::move(groups);
    return account;
}

namespace {

// What the child hands back: an error number (0: done), at most one descriptor, and any
// further bytes (a listing).
struct Outcome {
    int error = 0;
    int fd = -1;
    std::string payload;
};

constexpr std::size_t payload_limit = 32 * 1024 * 1024;

void send_outcome(int channel, Outcome const& outcome)
{
    std::int32_t error = outcome.error;
    iovec part{&error, sizeof error};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    if (outcome.fd >= 0) {
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        auto* header = CMSG_FIRSTHDR(&message);
        header->cmsg_level = SOL_SOCKET;
        header->cmsg_type = SCM_RIGHTS;
        header->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(header), &outcome.fd, sizeof(int));
    }
    if (::sendmsg(channel, &message, MSG_NOSIGNAL) < 0) return;
    std::size_t sent = 0;
    while (sent < outcome.payload.size()) {
        auto n = ::send(channel, outcome.payload.data() + sent, outcome.payload.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return;
        sent += static_cast<std::size_t>(n);
    }
}

Outcome receive_outcome(int channel)
{
    Outcome outcome;
    std::int32_t error = EIO;
    iovec part{&error, sizeof error};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    ssize_t got;
    do {
        got = ::recvmsg(channel, &message, MSG_CMSG_CLOEXEC | MSG_WAITALL);
    } while (got < 0 && errno == EINTR);
    if (got != static_cast<ssize_t>(sizeof error)) {
        outcome.error = EIO;
        return outcome;
    }
    outcome.error = error;
    for (auto* header = CMSG_FIRSTHDR(&message); header; header = CMSG_NXTHDR(&message, header)) {
        if (header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_RIGHTS)
            std::memcpy(&outcome.fd, CMSG_DATA(header), sizeof(int));
    }
    char buffer[65536];
    for (;;) {
        auto n = ::read(channel, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        if (outcome.payload.size() + static_cast<std::size_t>(n) > payload_limit) break;
        outcome.payload.append(buffer, static_cast<std::size_t>(n));
    }
    return outcome;
}

// Runs `work` in a child that has become the account. The child only makes system calls
// and builds the payload; it never logs and leaves by _exit.
Outcome act_as(Account const& account, std::function<Outcome()> const& work)
{
    int channel[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, channel) != 0)
        throw std::runtime_error(std::string("socketpair: ") + std::strerror(errno));
    pid_t const pid = ::fork();
    if (pid < 0) {
        int const error = errno;
        ::close(channel[0]);
        ::close(channel[1]);
        throw std::runtime_error(std::string("fork: ") + std::strerror(error));
    }
    if (pid == 0) {
        ::close(channel[0]);
        Outcome outcome;
        // Groups first: after setuid the process may no longer change them.
        if (::setgroups(account.groups.size(), account.groups.data()) != 0 || ::setgid(account.gid) != 0 ||
            ::setuid(account.uid) != 0 || ::getuid() != account.uid || ::geteuid() != account.uid) {
            outcome.error = EPERM;
        } else {
            ::umask(022);
            try {
                outcome = work();
            } catch (...) {
                outcome.error = EIO;
            }
        }
        send_outcome(channel[1], outcome);
        ::_exit(0);
    }
    ::close(channel[1]);
    auto outcome = receive_outcome(channel[0]);
    ::close(channel[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (outcome.error != 0 && outcome.fd >= 0) {
        ::close(outcome.fd);
        outcome.fd = -1;
    }
    return outcome;
}

[[noreturn]] void refuse(int error) { throw AccountRefusal(error, std::strerror(error)); }

Outcome done(int fd = -1) { return Outcome{0, fd, {}}; }
Outcome failed() { return Outcome{errno ? errno : EIO, -1, {}}; }

char const* type_of(mode_t mode)
{
    if (S_ISDIR(mode)) return "folder";
    if (S_ISREG(mode)) return "file";
    if (S_ISLNK(mode)) return "link";
    return "other";
}

}  // namespace

common::FileDescriptor open_for_reading(Account const& account, fs::path const& path)
{
    auto outcome = act_as(account, [&] {
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
        return fd < 0 ? failed() : done(fd);
    });
    if (outcome.error) refuse(outcome.error);
    // Regular files and folders ignore O_NONBLOCK; it only kept a FIFO from holding the child.
    ::fcntl(outcome.fd, F_SETFL, ::fcntl(outcome.fd, F_GETFL) & ~O_NONBLOCK);
    return common::FileDescriptor(outcome.fd);
}

common::Json list_folder(Account const& account, fs::path const& folder, std::size_t limit)
{
    auto outcome = act_as(account, [&] {
        int const fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) return failed();
        DIR* listing = ::fdopendir(fd);
        if (!listing) return failed();
        common::Json entries = common::Json::array();
        bool truncated = false;
        errno = 0;
        while (dirent* entry = ::readdir(listing)) {
            std::string const name = entry->d_name;
            if (name == "." || name == "..") continue;
            if (entries.size() >= limit) {
                truncated = true;
                break;
            }
            struct stat info {};
            if (::fstatat(fd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
            std::string type = type_of(info.st_mode);
            auto size = static_cast<std::uint64_t>(info.st_size);
            // A link is shown as what it leads to, when the account can reach that.
            if (S_ISLNK(info.st_mode)) {
                struct stat target {};
                if (::fstatat(fd, entry->d_name, &target, 0) == 0 && S_ISDIR(target.st_mode)) type = "folder";
                else if (::fstatat(fd, entry->d_name, &target, 0) == 0 && S_ISREG(target.st_mode)) size = static_cast<std::uint64_t>(target.st_size);
            }
            common::Json item;
            item["name"] = name;
            item["type"] = type;
            item["size"] = size;
            item["modified"] = static_cast<std::int64_t>(info.st_mtim.tv_sec);
            item["link"] = S_ISLNK(info.st_mode);
            entries.push_back(std::move(item));
        }
        ::closedir(listing);
        std::sort(entries.begin(), entries.end(), [](common::Json const& a, common::Json const& b) {
            bool const a_folder = a["type"] == "folder", b_folder = b["type"] == "folder";
            if (a_folder != b_folder) return a_folder;
            return a["name"].get<std::string>() < b["name"].get<std::string>();
        });
        common::Json result;
        result["entries"] = std::move(entries);
        result["truncated"] = truncated;
        return Outcome{0, -1, common::dump_json(result, -1)};
    });
    if (outcome.error) refuse(outcome.error);
    return common::parse_json(outcome.payload);
}

std::vector<std::string> existing_names(Account const& account, fs::path const& folder,
                                        std::vector<std::string> const& names)
{
    auto outcome = act_as(account, [&] {
        std::string found;
        for (std::size_t i = 0; i < names.size(); ++i) {
            struct stat info {};
            if (::lstat((folder / names[i]).c_str(), &info) == 0) found += std::to_string(i) + "\n";
        }
        return Outcome{0, -1, found};
    });
    if (outcome.error) refuse(outcome.error);
    std::vector<std::string> existing;
    std::size_t start = 0;
    for (std::size_t end; (end = outcome.payload.find('\n', start)) != std::string::npos; start = end + 1) {
        auto const index = std::stoul(outcome.payload.substr(start, end - start));
        if (index < names.size()) existing.push_back(names[index]);
    }
    return existing;
}

void make_folders(Account const& account, fs::path const& folder, fs::path const& relative)
{
    auto outcome = act_as(account, [&] {
        fs::path path = folder;
        for (auto const& part : relative) {
            path /= part;
            if (::mkdir(path.c_str(), 0777) != 0 && errno != EEXIST) return failed();
            struct stat info {};
            if (::stat(path.c_str(), &info) != 0) return failed();
            if (!S_ISDIR(info.st_mode)) return Outcome{ENOTDIR, -1, {}};
        }
        return done();
    });
    if (outcome.error) refuse(outcome.error);
}

UploadFile create_upload_file(Account const& account, fs::path const& folder, std::string const& name)
{
    // Hidden, and named so that a file left by a crash says what it is.
    auto const temporary = folder / ("." + name + ".pelmora-upload-" + common::random_hex(8));
    auto outcome = act_as(account, [&] {
        int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
        return fd < 0 ? failed() : done(fd);
    });
    if (outcome.error) refuse(outcome.error);
    return UploadFile{common::FileDescriptor(outcome.fd), temporary};
}

std::string numbered_name(std::string const& name, int number)
{
    auto const dot = name.rfind('.');
    auto const suffix = " (" + std::to_string(number) + ")";
    if (dot == std::string::npos || dot == 0) return name + suffix;
    return name.substr(0, dot) + suffix + name.substr(dot);
}

fs::path place_upload(Account const& account, fs::path const& temporary, fs::path const& folder,
                      std::string const& name, Conflict conflict)
{
    auto outcome = act_as(account, [&] {
        if (conflict == Conflict::replace) {
            if (::rename(temporary.c_str(), (folder / name).c_str()) != 0) return failed();
            return Outcome{0, -1, name};
        }
        for (int number = 0; number < 10'000; ++number) {
            auto const candidate = number == 0 ? name : numbered_name(name, number);
            if (::renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, (folder / candidate).c_str(), RENAME_NOREPLACE) == 0)
                return Outcome{0, -1, candidate};
            if (errno != EEXIST || conflict == Conflict::refuse) return failed();
        }
        return Outcome{EEXIST, -1, {}};
    });
    if (outcome.error) refuse(outcome.error);
    return folder / outcome.payload;
}

void remove_file(Account const& account, fs::path const& path)
{
    try {
        act_as(account, [&] { return ::unlink(path.c_str()) == 0 ? done() : failed(); });
    } catch (std::exception const&) {
    }
}

}  // namespace files
