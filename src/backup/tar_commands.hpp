// Every tar invocation of the service, and nothing else: one function per command, each
// giving a ProgramCall for the one child-process runner (argument vector, no shell,
// killed after 60 s).
#pragma once

#include <chrono>
#include <filesystem>

#include "programs/program_runner.hpp"

namespace backup {

inline constexpr std::chrono::seconds tar_timeout{60};

// Lists the members of the gzip archive with their sizes (`tar -tvzf`), without unpacking.
programs::ProgramCall tar_list(std::filesystem::path const& archive);

// Packs everything in `folder` (members "./...") into the gzip archive `archive`.
programs::ProgramCall tar_create(std::filesystem::path const& archive, std::filesystem::path const& folder);

// Unpacks the gzip archive `archive` into `folder`. GNU tar's defaults keep members inside
// the folder (leading "/" stripped, ".." members refused, links set up after the files);
// owners are not restored and -P is never given.
programs::ProgramCall tar_extract(std::filesystem::path const& archive, std::filesystem::path const& folder);

}  // namespace backup
