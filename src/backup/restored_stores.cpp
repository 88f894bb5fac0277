/*
 * Judges the two JSON stores of an unpacked archive by passing each to the fault check that
 * belongs to its name. The tree check feeds each file through the content check and stops at the
 * first refusal, so when both stores are faulty only the saved connections are reported.
 */
#include "backup/restored_stores.hpp"

#include "personalisation/custom_command_store.hpp"
#include "remote/config_rules.hpp"

namespace backup {

namespace fs = std::filesystem;

std::optional<std::string> restored_file_refusal(std::string const& archive_name, std::string const& content)
{
    common::Json stored;
    try {
        stored = common::parse_json(content);
    } catch (common::Json::parse_error const&) {
        return std::nullopt;
    }
    if (archive_name == "pelmora_remote_configs.json") {
        if (auto fault = remote::remote_store_fault(stored)) return "备份中的远程连接配置无效: " + *fault;
    } else if (archive_name == "customcmd.json") {
        if (auto fault = personalisation::command_file_fault(stored)) return "备份中的自定义命令无效: " + *fault;
    }
    return std::nullopt;
}

std::optional<std::string> restored_store_refusal(fs::path const& extracted)
{
    for (auto const* name : {"pelmora_remote_configs.json", "customcmd.json"}) {
        // An archive without this store passes: symlink_status reports a missing file as a type,
        // not as an exception.
        auto const path = extracted / name;
        // Links are skipped by the restore itself; only what it would copy is judged.
        if (!fs::is_regular_file(fs::symlink_status(path))) continue;
        if (auto refusal = restored_file_refusal(name, common::read_file(path))) return refusal;
    }
    return std::nullopt;
}

}  // namespace backup
