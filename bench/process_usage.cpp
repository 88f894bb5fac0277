/*
 * Reads CPU time and memory from text files under /proc and keeps nothing between calls.
 * process_tree lists a root and its descendants, tree_usage adds up the figures over that list,
 * and tree_cpu_without_shells takes the bash subtrees back out. A process that exits midway reads
 * as empty text and adds zero to the sums.
 */
#include "process_usage.hpp"

#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

namespace bench {

namespace {

// An unreadable file gives an empty string, which is how the callers notice that a process is
// gone.
std::string read_file(std::string const& path)
{
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Fields of /proc/<pid>/stat after the command name, which may hold blanks and parentheses.
std::vector<std::string> stat_fields(int pid)
{
    auto text = read_file("/proc/" + std::to_string(pid) + "/stat");
    // The last ')' ends the name even when the name holds one: in "7 (a) b) S 1" the fields start
    // at S.
    auto close = text.rfind(')');
    if (close == std::string::npos) return {};
    std::istringstream rest(text.substr(close + 1));
    std::vector<std::string> fields;
    for (std::string field; rest >> field;) fields.push_back(field);
    return fields;  // fields[0] is the state (field 3 of the man page)
}

double cpu_seconds(int pid)
{
    auto fields = stat_fields(pid);
    if (fields.size() < 15) return 0;
    // utime, stime, cutime, cstime are fields 14..17 of the man page.
    double ticks = std::atof(fields[11].c_str()) + std::atof(fields[12].c_str()) + std::atof(fields[13].c_str()) +
        std::atof(fields[14].c_str());
    return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

}  // namespace

std::vector<int> process_tree(int root)
{
    std::multimap<int, int> children;
    if (DIR* proc = ::opendir("/proc")) {
        while (auto* entry = ::readdir(proc)) {
            int pid = std::atoi(entry->d_name);
            if (pid <= 0) continue;
            auto fields = stat_fields(pid);
            if (fields.size() > 1) children.emplace(std::atoi(fields[1].c_str()), pid);
        }
        ::closedir(proc);
    }
    std::vector<int> tree;
    if (!process_alive(root)) return tree;
    tree.push_back(root);
    // Breadth first over a vector that grows meanwhile; an index stays valid where push_back may
    // invalidate iterators.
    for (std::size_t i = 0; i < tree.size(); ++i) {
        auto [first, last] = children.equal_range(tree[i]);
        for (auto it = first; it != last; ++it) tree.push_back(it->second);
    }
    return tree;
}

TreeUsage tree_usage(int root)
{
    TreeUsage usage;
    for (int pid : process_tree(root)) {
        usage.cpu_seconds += cpu_seconds(pid);
        usage.rss_kb += process_rss_kb(pid);
        ++usage.processes;
    }
    return usage;
}

long process_status_kb(int pid, std::string_view field)
{
    std::istringstream status(read_file("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(status, line);) {
        // The colon check rejects mere prefixes: "Rss" does not match "RssAnon: 12 kB". atol skips
        // the blanks and stops before the unit.
        if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':')
            return std::atol(line.c_str() + field.size() + 1);
    }
    return 0;
}

long process_rss_kb(int pid) { return process_status_kb(pid, "VmRSS"); }

bool process_alive(int pid)
{
    auto fields = stat_fields(pid);
    // A zombie still has a stat entry, so state Z counts as dead too.
    return !fields.empty() && fields[0] != "Z";
}

std::string process_name(int pid)
{
    auto name = read_file("/proc/" + std::to_string(pid) + "/comm");
    while (!name.empty() && name.back() == '\n') name.pop_back();
    return name;
}

double tree_cpu_without_shells(int root)
{
    double cpu = tree_usage(root).cpu_seconds;
    for (int pid : process_tree(root)) {
        auto const fields = stat_fields(pid);
        // fields[1] is the parent (field 4 of the man page).
        if (pid == root || fields.size() < 2 || process_name(pid) != "bash") continue;
        // Only a bash directly below the root is subtracted, with its subtree; a bash nested in it
        // is already in that figure and must not be taken off twice.
        if (std::atoi(fields[1].c_str()) == root) cpu -= tree_usage(pid).cpu_seconds;
    }
    return cpu;
}

}  // namespace bench
