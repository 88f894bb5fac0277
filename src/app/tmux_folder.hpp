// The folder of the tmux server's socket (TMUX_TMPDIR, inherited by every tmux client the
// service starts). tmux makes "tmux-0" in it and refuses to run when that folder is not
// root's own: in a folder others can write (as /tmp), any account could make "tmux-0"
// first and keep every terminal from opening. So the service uses a folder only root can
// write, and warns about one that was set otherwise.
#pragma once

#include <filesystem>

namespace app {

inline constexpr char const* default_tmux_folder = "/run/pelmora";
// Where tmux put its socket before the service chose the folder itself.
inline constexpr char const* earlier_tmux_folder = "/tmp";

struct TmuxFolder {
    std::filesystem::path path;
    bool others_can_write = false;  // TMUX_TMPDIR was set to a folder that others may write
    bool earlier_server = false;    // a tmux server still at the earlier place is reached through a link
};

// With TMUX_TMPDIR set, only looks at that folder. Otherwise makes `folder` root's own
// (mode 0700), sets TMUX_TMPDIR to it, and links the socket of a tmux server still running
// in `earlier` (from before an upgrade) into it, so that its shells are resumed; once that
// server has ended, tmux replaces the link with a socket of its own. Throws
// std::runtime_error when `folder` cannot be made or is not root's own folder.
TmuxFolder prepare_tmux_folder(std::filesystem::path const& folder = default_tmux_folder,
                               std::filesystem::path const& earlier = earlier_tmux_folder);

}  // namespace app
