// The administrator's command snippets, kept in <data>/customcmd.json as
// {"commands": [...]} in creation order. Every operation reads the whole file and writes
// it whole after a change; non-empty shortcuts stay unique. Members of the file other than
// "commands" (a newer version's) are written back unchanged. Logs under
// "customcmd_manager". Runs on the event loop; nothing is awaited inside a change.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/json_file.hpp"
#include "http/answers.hpp"

namespace personalisation {

struct CustomCommand {
    std::optional<std::string> id;
    std::string name;
    std::string code;
    std::optional<std::string> shortcut = std::string();
    bool auto_execute = false;
    std::optional<std::string> created_at;
    std::optional<std::string> updated_at;
};

// Requires `name` and `code` as strings; `shortcut`, `id`, `createdAt`, `updatedAt` are
// strings or null, `autoExecute` a boolean; missing optional fields take their defaults
// and extra keys are ignored. Throws std::invalid_argument naming the field.
CustomCommand custom_command_from_json(common::Json const& value);
// All seven keys, in the stored order.
common::Json to_json(CustomCommand const& command);

std::filesystem::path custom_command_file();  // <data>/customcmd.json

// The first stored command of a command file's content that the routes would not store
// (it does not fit the model, or its name or code is empty), as a text naming its place;
// nullopt when there is none. Content that is no command file at all lists as empty and
// has none either.
std::optional<std::string> command_file_fault(common::Json const& stored);

// The stored array; empty when the file is missing, and also (after logging) when it
// cannot be read or does not hold an array under "commands".
common::Json load_commands();
// "custom_" + the current time in milliseconds, moved past any id already stored.
std::string generate_id(common::Json const& commands);
std::string get_current_time();  // local "%Y-%m-%d %H:%M:%S"

// The operations behind the routes. Each throws http::ApiError with the status and text
// to answer: 400 for an empty name or code or a taken shortcut, 404 for an unknown id,
// 500 "保存失败" when the file cannot be written, and 500 with the failure's text (logged
// with the operation's line) for anything else, such as a stored command that does not
// fit the model when listing.
std::vector<CustomCommand> get_commands();
CustomCommand create_command(CustomCommand command);
CustomCommand update_command(std::string const& command_id, CustomCommand command);
void delete_command(std::string const& command_id);

}  // namespace personalisation
