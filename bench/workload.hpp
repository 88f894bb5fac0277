// What the benchmark types into a shell, shared by the runs through Pelmora and the runs
// against tmux alone, so that both print the same bytes.
#pragma once

#include <string>

namespace bench {

// Quoted apart in the typed line so that the echo of the command does not contain it.
inline constexpr char const* ready_marker = "BENCHREADY";
inline constexpr char const* ready_command = "echo BENCH\"\"READY\r";
inline constexpr char const* done_marker = "BENCHDONE";

// A quick shell for the benchmark: no start-up files, a short prompt.
inline constexpr char const* quick_shell = "exec env PS1='$ ' bash --norc --noprofile\r";
// The terminal echoes nothing itself; `cat` writes back each byte it reads.
inline constexpr char const* raw_cat = "stty raw -echo; cat\r";

// Prints `bytes` bytes of 80-column text lines, then the end marker.
inline std::string output_command(long long bytes)
{
    return "yes 'pelmora bench output line: abcdefghijklmnopqrstuvwxyz 0123456789 ABCDEFGHIJKLMN' | head -c " +
        std::to_string(bytes) + "; echo; echo BENCH\"\"DONE\r";
}

// The key typed for latency sample `i`: letters only, so no shell or readline binding fires.
inline char sample_key(int i) { return static_cast<char>('a' + i % 26); }
// Keys typed into bash's readline before the line is emptied with Ctrl-U.
constexpr int keys_per_line = 30;

}  // namespace bench
