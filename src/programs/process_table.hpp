// What /proc tells about one process: its state, parent, the terminal's foreground process
// group and its start time (which tells a process from a later one with the same id).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

namespace programs {

struct ProcessStat {
    char state = '?';  // R, S, D, Z, T, ...
    pid_t parent = 0;
    pid_t session = 0;           // the session id (the pid of its leader)
    pid_t foreground_group = 0;  // of its controlling terminal; 0 or -1 without one
    unsigned long long start_time = 0;
    int wait_status = 0;  // of a zombie: its exit status as wait() gives it
};

std::optional<ProcessStat> read_process_stat(pid_t pid);

// Direct children of `parent` (a scan of /proc).
std::vector<pid_t> child_processes(pid_t parent);

// Every process of the session `session` (its leader and all its process groups).
std::vector<pid_t> session_processes(pid_t session);

// The terminal device (a pseudo-terminal's number) on the standard input of `pid`, or
// nullopt. Numbers, not paths: a hung-up terminal's path shows as "(deleted)".
std::optional<dev_t> terminal_of(pid_t pid);
// Whether `pid` has the terminal device `terminal` open on any descriptor.
bool has_terminal_open(pid_t pid, dev_t terminal);

// Whether `pid` still runs as the process that started at `start_time` (a zombie has ended).
bool still_running(pid_t pid, unsigned long long start_time);

}  // namespace programs
