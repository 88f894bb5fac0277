// File-system steps of the backup: private temporary places, copies with private modes
// (files 0600, folders 0700) and the original times and never follow or recreate symbolic links, and the replacement of one
// data-directory entry that leaves the old content in place until the new one is complete.
#pragma once

#include <filesystem>
#include <string>

namespace backup {

// A new folder of mode 0700 in the system temporary directory, named <prefix>XXXXXX.
std::filesystem::path make_private_folder(std::string const& prefix);

// A new empty file of mode 0600 in the system temporary directory, named
// <prefix>XXXXXX<suffix>.
std::filesystem::path make_private_file(std::string const& prefix, std::string const& suffix);

// Copies one regular file to `destination` (which must not exist) with mode 0600 and the
// access and modification times of `source`. Throws std::filesystem::filesystem_error.
void copy_file_with_times(std::filesystem::path const& source, std::filesystem::path const& destination);

// Copies the tree below the directory `source` to the new directory `destination`: files
// and folders with modes 0600 and 0700 and their times; symbolic links, devices, pipes and
// sockets found inside are left out. Throws std::filesystem::filesystem_error.
void copy_tree_without_links(std::filesystem::path const& source, std::filesystem::path const& destination);

// Sets mode 0700 on `path` and every folder below it and 0600 on every other entry, links
// left alone: an unpacked archive is private before anything is copied out of it.
void make_tree_private(std::filesystem::path const& path);

// Puts a copy of `source` (a regular file or a directory tree, copied as above) at `target`.
// The copy is made under a new name beside `target` first and then swapped in with one
// rename, so a copy that fails part-way leaves `target` as it was. A symbolic link at
// `target` is replaced itself, never followed. Throws std::filesystem::filesystem_error.
void replace_entry(std::filesystem::path const& source, std::filesystem::path const& target);

}  // namespace backup
