// CPU time and memory of a process and everything below it, read from /proc. CPU time
// counts the process's own threads, its children that are still running, and (through
// cutime/cstime) the children it has already waited for, so a short-lived tmux client
// spawned by the server is charged to the server.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace bench {

struct TreeUsage {
    double cpu_seconds = 0;  // user + system, since each process started
    long rss_kb = 0;         // sum of VmRSS
    int processes = 0;
};

std::vector<int> process_tree(int root);  // root first, then every descendant
TreeUsage tree_usage(int root);
// CPU seconds of the tree without the shells in it and what runs below them: the server
// side of a peer that runs its shell as its own child (ttyd).
double tree_cpu_without_shells(int root);
long process_rss_kb(int pid);  // VmRSS of one process, 0 when gone
// A field of /proc/PID/status in kB ("RssAnon": memory of its own, not pages of files).
long process_status_kb(int pid, std::string_view field);
bool process_alive(int pid);
std::string process_name(int pid);  // comm, empty when gone

}  // namespace bench
