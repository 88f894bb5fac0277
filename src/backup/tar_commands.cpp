#include "backup/tar_commands.hpp"

namespace backup {

programs::ProgramCall tar_create(std::filesystem::path const& archive, std::filesystem::path const& folder)
{
    return {{"tar", "-czf", archive.string(), "-C", folder.string(), "."}, tar_timeout};
}

programs::ProgramCall tar_extract(std::filesystem::path const& archive, std::filesystem::path const& folder)
{
    return {{"tar", "-xzf", archive.string(), "-C", folder.string(), "--no-same-owner"}, tar_timeout};
}

}  // namespace backup
