#include "personalisation/custom_command_store.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <unordered_set>

#include <fmt/format.h>

#include "common/json_file.hpp"
#include "common/local_time.hpp"
#include "common/logging.hpp"
#include "common/paths.hpp"
#include "http/answers.hpp"

namespace personalisation {

namespace {

using common::Json;
using http::ApiError;

spdlog::logger& log() { return common::logger("customcmd_manager"); }

// A missing key and an explicit null both give nullopt; a value of another type throws with the
// key in its text.
std::optional<std::string> optional_text(Json const& object, char const* key)
{
    auto found = object.find(key);
    if (found == object.end() || found->is_null()) return std::nullopt;
    if (!found->is_string()) throw std::invalid_argument(std::string(key) + ": a string or null is required");
    return found->get<std::string>();
}

// Unlike optional_text, null is refused. An empty string passes here and is caught later by
// require_name_and_code.
std::string required_text(Json const& object, char const* key)
{
    auto found = object.find(key);
    if (found == object.end()) throw std::invalid_argument(std::string(key) + ": field required");
    if (!found->is_string()) throw std::invalid_argument(std::string(key) + ": a string is required");
    return found->get<std::string>();
}

// A member of a stored command when it is text; hand-edited files may hold anything.
std::optional<std::string> stored_text(Json const& command, char const* key)
{
    if (!command.is_object()) return std::nullopt;
    auto found = command.find(key);
    if (found == command.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

Json::iterator find_command(Json& commands, std::string const& command_id)
{
    // stored_text gives nullopt for entries that are not objects or have no text id, and nullopt
    // equals no string, so such entries are skipped. The first match wins; end() means none.
    return std::find_if(commands.begin(), commands.end(),
                        [&](Json const& command) { return stored_text(command, "id") == command_id; });
}

void require_name_and_code(CustomCommand const& command)
{
    // Only empty strings are refused; a name of a single space passes.
    if (command.name.empty() || command.code.empty()) throw ApiError(400, "命令名称和内容不能为空");
}

// The first stored command other than `own` (the one being updated) that holds the
// shortcut refuses it.
void require_free_shortcut(Json const& commands, std::string const& shortcut, Json const* own)
{
    if (shortcut.empty()) return;
    for (auto const& command : commands) {
        if (&command == own) continue;
        if (stored_text(command, "shortcut") == shortcut) {
            auto holder = stored_text(command, "name").value_or("");
            throw ApiError(400, fmt::format("快捷键 {} 已被命令 \"{}\" 占用", shortcut, holder));
        }
    }
}

}  // namespace

CustomCommand custom_command_from_json(Json const& value)
{
    if (!value.is_object()) throw std::invalid_argument("a custom command must be a JSON object");
    CustomCommand command;
    command.id = optional_text(value, "id");
    command.name = required_text(value, "name");
    command.code = required_text(value, "code");
    // The test keeps the default empty string when the key is missing; without it optional_text
    // would replace that with nullopt. An explicit null does become nullopt, which create and
    // update later store as an empty string.
    if (value.contains("shortcut")) command.shortcut = optional_text(value, "shortcut");
    if (auto found = value.find("autoExecute"); found != value.end()) {
        // Null is refused here, unlike for the optional texts; leaving the key out keeps false.
        if (!found->is_boolean()) throw std::invalid_argument("autoExecute: a boolean is required");
        command.auto_execute = found->get<bool>();
    }
    command.created_at = optional_text(value, "createdAt");
    command.updated_at = optional_text(value, "updatedAt");
    return command;
}

Json to_json(CustomCommand const& command)
{
    // Writes an unset text as null instead of leaving the key out, so the stored objects share one
    // set of keys.
    auto text_or_null = [](std::optional<std::string> const& text) { return text ? Json(*text) : Json(nullptr); };
    Json value = Json::object();
    value["id"] = text_or_null(command.id);
    value["name"] = command.name;
    value["code"] = command.code;
    value["shortcut"] = text_or_null(command.shortcut);
    value["autoExecute"] = command.auto_execute;
    value["createdAt"] = text_or_null(command.created_at);
    value["updatedAt"] = text_or_null(command.updated_at);
    return value;
}

std::filesystem::path custom_command_file() { return common::data_file("customcmd.json"); }

std::optional<std::string> command_file_fault(Json const& stored)
{
    if (!stored.is_object() || !stored.contains("commands") || !stored["commands"].is_array()) return std::nullopt;
    std::size_t place = 0;
    for (auto const& value : stored["commands"]) {
        ++place;
        try {
            require_name_and_code(custom_command_from_json(value));
        } catch (std::exception const& e) {
            return fmt::format("第 {} 条: {}", place, e.what());
        }
    }
    return std::nullopt;
}

namespace {

// The commands of the file's text; throws when the text is not a command file.
Json commands_of(std::string const& text)
{
    auto stored = common::parse_json(text);
    if (!stored.is_object()) throw std::runtime_error("the command file does not hold a JSON object");
    auto found = stored.find("commands");
    // An object without "commands" is a valid file with no commands yet, whereas a "commands" of
    // another type is an error.
    if (found == stored.end()) return Json::array();
    if (!found->is_array()) throw std::runtime_error("\"commands\" is not an array");
    // Returned as a copy, since the parsed document ends with this function.
    return *found;
}

// The whole command file before a change is saved, its "commands" an array. A file that
// cannot be read at all refuses the change; one that reads but is no command file is moved
// aside, so that saving the change loses nothing the user wrote.
Json load_file_for_change()
{
    auto const file = custom_command_file();
    Json empty = {{"commands", Json::array()}};
    std::string text;
    try {
        text = common::read_private_file(file);
    } catch (common::FileError const& e) {
        if (e.error == ENOENT) return empty;
        log().error("加载自定义命令失败: {}", e.what());
        throw ApiError(500, "无法读取自定义命令文件");
    }
    try {
        auto stored = common::parse_json(text);
        stored["commands"] = commands_of(text);
        return stored;
    } catch (std::exception const& e) {
        auto aside = common::move_aside(file);
        log().warn("自定义命令文件无法解析 ({})，已移至 {}", e.what(), aside.string());
        return empty;
    }
}

// Writes the command file whole. Throws ApiError 500 "保存失败".
void save_file(Json const& stored)
{
    try {
        common::write_json_file(custom_command_file(), stored);
        // `stored` is const, so indexing does not create a missing key: callers must pass a
        // document that has "commands", as load_file_for_change provides.
        log().info("保存了 {} 个自定义命令", stored["commands"].size());
    } catch (std::exception const& e) {
        log().error("保存自定义命令失败: {}", e.what());
        throw ApiError(500, "保存失败");
    }
}

}  // namespace

Json load_commands()
{
    try {
        auto const file = custom_command_file();
        if (!std::filesystem::exists(file)) return Json::array();
        return commands_of(common::read_private_file(file));
    } catch (std::exception const& e) {
        log().error("加载自定义命令失败: {}", e.what());
        // Listing then shows no commands, but the file stays as it is.
        return Json::array();
    }
}

std::string generate_id(Json const& commands)
{
    std::unordered_set<std::string> taken;
    for (auto const& command : commands) {
        // Entries without a text id cannot clash and are left out of the set.
        if (auto id = stored_text(command, "id")) taken.insert(std::move(*id));
    }
    auto milliseconds =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    // Two creations within one millisecond would share an id; the later one moves on.
    for (;; ++milliseconds) {
        // If custom_1700000000000 is taken, custom_1700000000001 is tried next. The set is finite,
        // so the search ends at the first gap.
        auto id = "custom_" + std::to_string(milliseconds);
        if (!taken.contains(id)) return id;
    }
}

std::string get_current_time() { return common::format_local_now("%Y-%m-%d %H:%M:%S"); }

std::vector<CustomCommand> get_commands()
{
    return http::reporting_failures(log(), "获取自定义命令失败: {}", [] {
        auto const commands = load_commands();
        log().info("加载了 {} 个自定义命令", commands.size());
        std::vector<CustomCommand> listed;
        // One stored command without a text name or code throws and ends the whole listing; no
        // partial list is returned.
        for (auto const& command : commands) listed.push_back(custom_command_from_json(command));
        return listed;
    });
}

CustomCommand create_command(CustomCommand command)
{
    return http::reporting_failures(log(), "创建自定义命令失败: {}", [&command] {
        // Checked before the file is loaded, so a request with an empty name or code neither reads
        // the file nor moves it aside.
        require_name_and_code(command);
        auto stored = load_file_for_change();
        // A reference into the document, so the new entry is part of what save_file writes.
        auto& commands = stored["commands"];
        require_free_shortcut(commands, command.shortcut.value_or(""), nullptr);

        // Taken once so that both times of a new command are equal.
        auto const now = get_current_time();
        // Replaces an id sent by the client; the times it sent are overwritten below as well.
        command.id = generate_id(commands);
        command.shortcut = command.shortcut.value_or("");
        command.created_at = now;
        command.updated_at = now;
        commands.push_back(to_json(command));
        save_file(stored);
        log().info("创建自定义命令: {}", command.name);
        return command;
    });
}

CustomCommand update_command(std::string const& command_id, CustomCommand command)
{
    return http::reporting_failures(log(), "更新自定义命令失败: {}", [&command_id, &command] {
        require_name_and_code(command);
        auto stored = load_file_for_change();
        auto& commands = stored["commands"];
        // The iterator stays valid until the assignment below because nothing is added to or
        // removed from the array in between.
        auto found = find_command(commands, command_id);
        if (found == commands.end()) throw ApiError(404, "命令不存在");
        // Passing the entry itself lets a command keep its own shortcut without clashing with
        // itself.
        require_free_shortcut(commands, command.shortcut.value_or(""), &*found);

        command.id = command_id;
        command.shortcut = command.shortcut.value_or("");
        // The creation time stays; a stored null stays null, a missing one becomes now.
        auto const now = get_current_time();
        // The entry is known to be an object, since find_command matches no other kind. A
        // createdAt in the request is ignored: stored text is kept, while a stored number, for
        // example, is replaced by the current time.
        auto created = found->find("createdAt");
        if (created == found->end()) command.created_at = now;
        else if (created->is_null()) command.created_at = std::nullopt;
        else command.created_at = created->is_string() ? created->get<std::string>() : now;
        // The entry is then replaced where it stands, so an update does not change the order of
        // the list.
        command.updated_at = now;
        *found = to_json(command);
        save_file(stored);
        log().info("更新自定义命令: {}", command.name);
        return command;
    });
}

void delete_command(std::string const& command_id)
{
    http::reporting_failures(log(), "删除自定义命令失败: {}", [&command_id] {
        auto stored = load_file_for_change();
        auto& commands = stored["commands"];
        auto found = find_command(commands, command_id);
        if (found == commands.end()) throw ApiError(404, "命令不存在");
        // Read before the erase, which invalidates the iterator; the log line still needs the
        // name.
        auto const name = stored_text(*found, "name").value_or("");
        // Removes the one entry found, so if a hand-edited file repeats an id, the later entries
        // stay.
        commands.erase(found);
        save_file(stored);
        log().info("删除自定义命令: {}", name);
    });
}

}  // namespace personalisation
