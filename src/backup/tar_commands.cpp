/*
 * Builds the argument vectors that pack, list and unpack a gzip archive, each in a ProgramCall
 * with the same timeout; nothing is run here.
 */
#include "backup/tar_commands.hpp"

namespace backup {

namespace {

programs::ProgramCall tar_call(std::vector<std::string> argv)
{
    programs::ProgramCall call;
    call.argv = std::move(argv);
    call.timeout = tar_timeout;
    return call;
}

}  // namespace

programs::ProgramCall tar_create(std::filesystem::path const& archive, std::filesystem::path const& folder)
{
    // -C must precede ".", since tar applies it to the names after it.
    return tar_call({"tar", "-czf", archive.string(), "-C", folder.string(), "."});
}

programs::ProgramCall tar_list(std::filesystem::path const& archive)
{
    return tar_call({"tar", "-tvzf", archive.string()});
}

programs::ProgramCall tar_extract(std::filesystem::path const& archive, std::filesystem::path const& folder)
{
    // The last two flags matter under root, where tar by default restores owners and exact modes.
    return tar_call(
        {"tar", "-xzf", archive.string(), "-C", folder.string(), "--no-same-owner", "--no-same-permissions"});
}

}  // namespace backup
