// The JSON store files as found on disk: every typed store reads the same bytes. Loading
// never fails on content (it logs and falls back), and listing the commands refuses an
// unfitting entry only with std::invalid_argument.
#include <fstream>
#include <optional>
#include <stdexcept>
#include <unistd.h>

#include "common/json_file.hpp"
#include "common/logging.hpp"
#include "common/paths.hpp"
#include "fuzz_check.hpp"
#include "http/answers.hpp"
#include "personalisation/custom_command_store.hpp"
#include "personalisation/theme_store.hpp"
#include "remote/remote_config_store.hpp"
#include "remote/ssh_crypto.hpp"
#include "terminals/session_store.hpp"

namespace {

std::filesystem::path data_folder;
std::optional<remote::SSHConfigEncryption> cipher;
std::optional<remote::SSHConfigManager> remote_configs;

void remove_data_folder() { std::filesystem::remove_all(data_folder); }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // In memory where the machine has /dev/shm: four files are written for every input.
    auto parent = std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : std::filesystem::temp_directory_path();
    std::string folder = (parent / "pelmora_fuzz_XXXXXX").string();
    fuzz_check(mkdtemp(folder.data()) != nullptr);
    data_folder = folder;
    std::atexit(remove_data_folder);
    common::set_data_dir(data_folder);
    for (auto name : {"pelmora", "theme_manager", "customcmd_manager", "ssh_config_manager"})
        common::logger(name).set_level(spdlog::level::off);
    cipher.emplace();
    remote_configs.emplace(*cipher);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    std::string_view bytes(reinterpret_cast<char const*>(data), size);
    for (auto const& file : {personalisation::theme_settings_file(), personalisation::custom_command_file(),
                             common::data_file("pelmora_remote_configs.json"), sessions::store_path()})
        std::ofstream(file, std::ios::binary | std::ios::trunc).write(bytes.data(), bytes.size());

    personalisation::load_theme();
    try {
        personalisation::get_commands();
    } catch (http::ApiError const&) {  // a command file that breaks the format is refused
    }
    fuzz_check(remote::to_json(remote_configs->load_configs()).is_object());
    fuzz_check(sessions::load_sessions().is_object());
    return 0;
}
