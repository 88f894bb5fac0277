// The JSON store files as found on disk: every typed store reads the same bytes. Loading
// never fails on content (it logs and falls back), and listing the commands refuses an
// unfitting entry only with std::invalid_argument. The same bytes as a restored archive's
// stores: what the restore lets through gives ssh configuration lines and tmux session
// names that cannot carry anything else.
#include <fstream>
#include <optional>
#include <stdexcept>
#include <unistd.h>

#include "backup/restored_stores.hpp"
#include "common/json_file.hpp"
#include "common/logging.hpp"
#include "common/paths.hpp"
#include "fuzz_check.hpp"
#include "http/answers.hpp"
#include "personalisation/custom_command_store.hpp"
#include "personalisation/theme_store.hpp"
#include "programs/tmux_commands.hpp"
#include "remote/port_forwards.hpp"
#include "remote/remote_config_store.hpp"
#include "remote/ssh_crypto.hpp"
#include "remote/ssh_target.hpp"
#include "terminals/session_store.hpp"

namespace {

std::filesystem::path data_folder;
std::optional<remote::SSHConfigEncryption> cipher;
std::optional<remote::SSHConfigManager> remote_configs;

void remove_data_folder() { std::filesystem::remove_all(data_folder); }

// One configuration line: four spaces, then printable text without a line break.
bool is_one_line(std::string_view line)
{
    if (!line.starts_with("    ") || line.size() == 4) return false;
    for (unsigned char c : line) {
        if (c < 0x20 || c == 0x7F) return false;
    }
    return true;
}

// A remote store the restore accepts: each forward writes plain directive lines and names
// a session tmux takes as it is; each host and username is one ssh_config word.
void check_accepted_remote_store(std::string_view bytes)
{
    if (backup::restored_file_refusal("pelmora_remote_configs.json", std::string(bytes))) return;
    common::Json store;
    try {
        store = common::parse_json(bytes);
    } catch (common::Json::parse_error const&) {
        return;
    }
    if (!store.is_object()) return;
    for (auto const& [key, config] : store.items()) {
        fuzz_check(remote::is_ssh_config_word(config["host"].get<std::string>()));
        fuzz_check(remote::is_ssh_config_word(config["username"].get<std::string>()));
        if (!config.contains("forwards") || config["forwards"].is_null()) continue;
        for (auto const& forward : config["forwards"]) {
            fuzz_check(tmux::is_session_name(remote::forward_session_name(key, forward["id"].get<std::string>())));
            auto const directives = remote::forward_directives(forward);
            fuzz_check(directives.ends_with('\n'));
            std::string_view rest = directives;
            while (!rest.empty()) {
                auto const end = rest.find('\n');
                fuzz_check(is_one_line(rest.substr(0, end)));
                rest.remove_prefix(end + 1);
            }
        }
    }
}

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
    check_accepted_remote_store(bytes);
    backup::restored_file_refusal("customcmd.json", std::string(bytes));
    return 0;
}
