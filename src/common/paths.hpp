// Where the service keeps its files. The data and install directories are read from the
// environment once at start-up (VORN_PKGVAR, VORN_APPDEST) and never change afterwards;
// tests point them at temporary folders before they use a store.
#pragma once

#include <filesystem>

namespace common {

void set_data_dir(std::filesystem::path directory);
std::filesystem::path const& data_dir();

// <data>/<name>
std::filesystem::path data_file(std::string_view name);

// <data>/outputs
std::filesystem::path outputs_dir();

}  // namespace common
