// File-system steps of the backup: private temporary places, copies that take only what
// belongs to the service (regular files and folders owned by its own user, opened without
// following links) with private modes (files 0600, folders 0700) and the original times,
// and the replacement of data-directory entries in two steps: a copy beside the entry
// (slow, on the worker pool), then a swap by rename (fast, on the loop thread).
#pragma once

#include <filesystem>
#include <functional>
#include <string>

namespace backup {

// A new folder of mode 0700 in the system temporary directory, named <prefix>XXXXXX.
std::filesystem::path make_private_folder(std::string const& prefix);

// A new empty file of mode 0600 in the system temporary directory, named
// <prefix>XXXXXX<suffix>.
std::filesystem::path make_private_file(std::string const& prefix, std::string const& suffix);

// Told about each entry a copy leaves out, with the reason ("symbolic link", ...).
using SkippedEntry = std::function<void(std::filesystem::path const& path, std::string const& reason)>;

// Copies `source` (a regular file or a folder tree) to `destination`, which must not
// exist: files get mode 0600, folders 0700, both the times of the source. Only regular
// files and folders owned by the service's effective user are taken, each opened without
// following links and checked on the open descriptor, so nothing planted by another
// account (a link to /etc/shadow, a device, a file of its own) is read. Entries inside a
// folder that fail the check are left out and reported; a `source` that fails it is
// reported and nothing is copied (the result is false). Throws
// std::filesystem::filesystem_error when reading or writing fails.
bool copy_own_entry(std::filesystem::path const& source, std::filesystem::path const& destination,
                    SkippedEntry const& skipped = {});

// Sets mode 0700 on `path` and every folder below it and 0600 on every other entry, links
// left alone: an unpacked archive is private before anything is copied out of it.
void make_tree_private(std::filesystem::path const& path);

// The first step of replacing `target` by a copy of `source`: the copy is made under a
// new name beside `target` (returned), so a copy that fails part-way leaves nothing
// behind and `target` untouched. Throws std::filesystem::filesystem_error.
std::filesystem::path prepare_replacement(std::filesystem::path const& source, std::filesystem::path const& target,
                                          SkippedEntry const& skipped = {});

// The second step: puts the prepared copy in place of `target` with one rename (an
// atomic swap where the file system offers it). A symbolic link at `target` is replaced
// itself, never followed. Returns where the old content now is (empty when there was
// none), for removal later. Throws std::filesystem::filesystem_error; `target` then
// keeps its old content.
std::filesystem::path swap_in(std::filesystem::path const& prepared, std::filesystem::path const& target);

// Both steps at once, and the old content removed.
void replace_entry(std::filesystem::path const& source, std::filesystem::path const& target);

// Removes a file or tree, ignoring failures.
void remove_quietly(std::filesystem::path const& path);

}  // namespace backup
