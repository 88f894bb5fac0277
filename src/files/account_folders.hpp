// The folders of a local terminal's account: paths relative to the folder the terminal's
// shell is in (tmux's #{pane_current_path}), everything done as the shell's account
// (files/account_files.hpp) on the pool of file work. A step on a path that the file system
// does not answer within a time limit (a hung network mount) is answered 504.
#pragma once

#include "files/folder_access.hpp"
#include "programs/tmux_control.hpp"

namespace files {

// The routes below "/api/files/{session_id}/", {session_id} being the local terminal's
// tmux session name ("pelmora_<id>").
FileRoutes account_file_routes(programs::TmuxControl& tmux);

}  // namespace files
