#include "app/tmux_folder.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "common/file_descriptor.hpp"

namespace app {

namespace fs = std::filesystem;

namespace {

// A folder of root's that nobody else may enter: made when missing, else checked (a link,
// another owner or other rights are refused; root's own rights are set outright).
void make_private_folder(fs::path const& path)
{
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
        throw std::runtime_error("cannot make the tmux folder " + path.string() + ": " + std::strerror(errno));
    struct stat info { };
    if (::lstat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != 0)
        throw std::runtime_error("the tmux folder " + path.string() + " is not a folder of root's");
    if ((info.st_mode & 07777) != 0700) ::chmod(path.c_str(), 0700);
}

// Whether a tmux server answers at `socket`.
bool server_answers(fs::path const& socket)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (socket.native().size() >= sizeof address.sun_path) return false;
    std::strcpy(address.sun_path, socket.c_str());
    common::FileDescriptor fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    return fd && ::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

// The socket folder of a tmux server as tmux itself makes it: root's, for root alone.
bool is_tmux_folder_of_root(fs::path const& path)
{
    struct stat info { };
    return ::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == 0 && (info.st_mode & 077) == 0;
}

}  // namespace

TmuxFolder prepare_tmux_folder(fs::path const& folder, fs::path const& earlier)
{
    TmuxFolder chosen;
    if (char const* set = std::getenv("TMUX_TMPDIR"); set && *set) {
        chosen.path = set;
        struct stat info { };
        // A sticky folder (as /tmp) keeps others from removing root's "tmux-0", not from
        // making it first.
        chosen.others_can_write = ::stat(set, &info) == 0 && (info.st_mode & 022) != 0;
        return chosen;
    }
    make_private_folder(folder);
    auto const own = folder / ("tmux-" + std::to_string(::geteuid()));
    make_private_folder(own);
    auto const earlier_own = earlier / own.filename();
    struct stat socket_info { };
    if (::lstat((own / "default").c_str(), &socket_info) != 0 && is_tmux_folder_of_root(earlier_own) &&
        server_answers(earlier_own / "default"))
        chosen.earlier_server = ::symlink((earlier_own / "default").c_str(), (own / "default").c_str()) == 0;
    ::setenv("TMUX_TMPDIR", folder.c_str(), 1);
    chosen.path = folder;
    return chosen;
}

}  // namespace app
