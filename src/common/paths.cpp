/*
 * Keeps one process-wide data directory, "/tmp" until set_data_dir replaces it; the other paths
 * are built from it on each call, so they follow a change.
 */
#include "common/paths.hpp"

namespace common {

namespace {
std::filesystem::path& stored_data_dir()
{
    static std::filesystem::path directory = "/tmp";
    return directory;
}
}  // namespace

void set_data_dir(std::filesystem::path directory) { stored_data_dir() = std::move(directory); }
std::filesystem::path const& data_dir() { return stored_data_dir(); }
std::filesystem::path data_file(std::string_view name) { return data_dir() / name; }
std::filesystem::path outputs_dir() { return data_dir() / "outputs"; }

}  // namespace common
