/*
 * Calls the custom command routes through the fixture's router and checks both the answers and the
 * JSON file left in the data directory. Some tests build their state through the create route.
 * Others write customcmd.json directly, to get entries the routes would not produce, such as
 * missing fields, old timestamps or broken JSON. Both ways meet in that one file, so a refused
 * request can be proved harmless by comparing its bytes before and after.
 */
#include "personalisation/custom_command_routes.hpp"

#include <chrono>
#include <regex>
#include <set>

#include "personalisation_fixture.hpp"

namespace {

using namespace personalisation_test;
using http::Verb;

class CustomCommandRoutes : public DataDirTest {
protected:
    // The base set-up runs first, so the data directory is already chosen when the routes are
    // registered.
    void SetUp() override
    {
        DataDirTest::SetUp();
        personalisation::add_custom_command_routes(router_, stand_in_guard());
    }

    fs::path command_file() const { return data_ / "customcmd.json"; }

    // Hands back only the stored command, for tests that need its id or fields. A status other
    // than 200 is reported with the body as a non-fatal failure, because gtest's ASSERT macros
    // cannot be used in a function that returns a value.
    Json create(Json const& body)
    {
        auto answer = call(Verb::post, "/api/custom-commands", body.dump());
        EXPECT_EQ(answer.status, 200u) << answer.body;
        return json_of(answer)["command"];
    }

    // Returns the whole answer rather than the command, since some callers expect a refusal and
    // look at status and detail.
    http::Answer update(std::string const& id, Json const& body)
    {
        return call(Verb::put, "/api/custom-commands/" + id, body.dump());
    }

    Json listed() { return json_of(call(Verb::get, "/api/custom-commands"))["commands"]; }

    static std::string detail_of(http::Answer const& answer) { return json_of(answer)["detail"].get<std::string>(); }
};

// Checks the shape only: "2020-01-01 00:00:00" passes and so would month 99. The is_string test
// has to come first, because get<std::string>() throws on null or a number.
bool is_local_time(Json const& value)
{
    return value.is_string() &&
        std::regex_match(value.get<std::string>(), std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)"));
}

TEST_F(CustomCommandRoutes, ListWithoutFileAnswersAnEmptyList)
{
    auto answer = call(Verb::get, "/api/custom-commands");

    // Comparing the raw text also pins the key order and the explicit null for the unused
    // "command" member.
    EXPECT_EQ(answer.body, R"({"success":true,"message":"加载成功","command":null,"commands":[]})");
}

TEST_F(CustomCommandRoutes, CreateStoresAllSevenFieldsAndIgnoresServerOwnedOnes)
{
    // The null shortcut must come back as "", while the id, createdAt and extra key sent here must
    // leave no trace in the stored command.
    auto answer = call(Verb::post, "/api/custom-commands",
                       R"({"name": "列出", "code": "ls -la", "shortcut": null, "id": "mine",
                           "createdAt": "yesterday", "extra": 1})");

    auto const body = json_of(answer);
    auto const& command = body["command"];
    EXPECT_EQ(body["message"], "创建成功");
    EXPECT_TRUE(body["commands"].is_null());
    // Thirteen digits is the length of a present-day Unix time in milliseconds, so neither "mine"
    // nor a time in seconds would match.
    EXPECT_TRUE(std::regex_match(command["id"].get<std::string>(), std::regex(R"(custom_\d{13})"))) << command;
    EXPECT_EQ(command["shortcut"], "");
    EXPECT_EQ(command["autoExecute"], false);
    EXPECT_TRUE(is_local_time(command["createdAt"])) << command;
    EXPECT_EQ(command["updatedAt"], command["createdAt"]);
    // The keys are gathered in iteration order. The expected order is not alphabetical, so a Json
    // type that sorts its keys would put "autoExecute" first and fail here.
    std::vector<std::string> keys;
    for (auto const& [key, value] : command.items()) keys.push_back(key);
    EXPECT_EQ(keys,
              (std::vector<std::string>{"id", "name", "code", "shortcut", "autoExecute", "createdAt", "updatedAt"}));
    EXPECT_EQ(common::read_json_file(command_file()), (Json{{"commands", {command}}}));
    EXPECT_TRUE(read(command_file()).find("\"name\": \"列出\"") != std::string::npos);
}

TEST_F(CustomCommandRoutes, NewIdNeverRepeatsAStoredOne)
{
    // Ids for every millisecond of the next five seconds are taken already.
    auto const now =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    // The ids run from now to now + 4999, so an id taken straight from the clock would collide as
    // long as the create call lands within that window. The new id has to be a free one and still
    // have thirteen digits.
    Json commands = Json::array();
    std::set<std::string> taken;
    for (long long ms = now; ms < now + 5000; ++ms) {
        taken.insert("custom_" + std::to_string(ms));
        commands.push_back({{"id", "custom_" + std::to_string(ms)}, {"name", "n"}, {"code", "c"}});
    }
    common::write_json_file(command_file(), {{"commands", commands}});

    auto const id = create({{"name", "new"}, {"code", "c"}})["id"].get<std::string>();

    EXPECT_FALSE(taken.contains(id)) << id;
    EXPECT_TRUE(std::regex_match(id, std::regex(R"(custom_\d{13})"))) << id;
    // The 5000 prepared commands plus the new one: nothing was overwritten.
    EXPECT_EQ(listed().size(), 5001u);
}

TEST_F(CustomCommandRoutes, ShortcutsStayUniqueCaseSensitively)
{
    create({{"name", "Deploy"}, {"code", "make deploy"}, {"shortcut", "Ctrl+K"}});
    create({{"name", "a"}, {"code", "a"}});
    create({{"name", "b"}, {"code", "b"}, {"shortcut", ""}});  // empty shortcuts never collide

    // Differs from the stored "Ctrl+K" in nothing, so it is refused with the holder's name in the
    // message. The next call differs only in case and counts as a separate shortcut.
    auto taken = call(Verb::post, "/api/custom-commands", R"({"name": "x", "code": "x", "shortcut": "Ctrl+K"})");
    auto other_case = call(Verb::post, "/api/custom-commands", R"({"name": "y", "code": "y", "shortcut": "ctrl+k"})");

    EXPECT_EQ(taken.status, 400u);
    EXPECT_EQ(detail_of(taken), "快捷键 Ctrl+K 已被命令 \"Deploy\" 占用");
    EXPECT_EQ(other_case.status, 200u);
    // Deploy, a, b and y are stored; the refused x is not.
    EXPECT_EQ(listed().size(), 4u);
}

TEST_F(CustomCommandRoutes, UpdateKeepsIdCreationTimeAndPlace)
{
    auto first = create({{"name", "one"}, {"code", "1"}, {"shortcut", "F1"}});
    create({{"name", "two"}, {"code", "2"}, {"shortcut", "F2"}});
    auto const id = first["id"].get<std::string>();
    first["createdAt"] = "2020-01-01 00:00:00";  // visible proof that it is taken over
    auto stored = common::read_json_file(command_file());
    // Index 0 is the first command because creates append to the list.
    stored["commands"][0] = first;
    common::write_json_file(command_file(), stored);

    // F1 is sent again unchanged, so the uniqueness check must not count the command being updated
    // as a rival. The id and createdAt in the body have to be ignored.
    auto answer = update(id,
                         {{"name", "uno"},
                          {"code", "1!"},
                          {"shortcut", "F1"},
                          {"autoExecute", true},
                          {"id", "custom_999"},
                          {"createdAt", "2030-01-01 00:00:00"}});

    auto const command = json_of(answer)["command"];
    EXPECT_EQ(json_of(answer)["message"], "更新成功");
    EXPECT_EQ(command["id"], id);
    EXPECT_EQ(command["name"], "uno");
    EXPECT_EQ(command["autoExecute"], true);
    EXPECT_EQ(command["createdAt"], "2020-01-01 00:00:00");
    EXPECT_TRUE(is_local_time(command["updatedAt"]));
    // Timestamps have a resolution of one second, so without the backdated creation time both
    // values could be equal in a fast run.
    EXPECT_NE(command["updatedAt"], command["createdAt"]);
    auto const list = listed();
    ASSERT_EQ(list.size(), 2u);
    // The updated command stays at index 0 instead of moving to the end.
    EXPECT_EQ(list[0], command);
    EXPECT_EQ(list[1]["name"], "two");
}

TEST_F(CustomCommandRoutes, UpdateToAnotherCommandsShortcutChangesNothing)
{
    auto first = create({{"name", "one"}, {"code", "1"}, {"shortcut", "F1"}});
    create({{"name", "two"}, {"code", "2"}, {"shortcut", "F2"}});
    // Kept as raw text, so that even a rewrite with the same content but other formatting would
    // show.
    auto const before = read(command_file());

    auto answer = update(first["id"].get<std::string>(), {{"name", "one"}, {"code", "1"}, {"shortcut", "F2"}});

    EXPECT_EQ(answer.status, 400u);
    EXPECT_EQ(detail_of(answer), "快捷键 F2 已被命令 \"two\" 占用");
    EXPECT_EQ(read(command_file()), before);
}

TEST_F(CustomCommandRoutes, StoredCreationTimeStaysNullOrIsFilledWhenMissing)
{
    // Two cases that are easily confused: custom_1 has a createdAt that is null, custom_2 has none
    // at all. The first must survive an update as null, the second gets a time.
    common::write_json_file(command_file(), Json::parse(R"({"commands": [
        {"id": "custom_1", "name": "a", "code": "a", "createdAt": null},
        {"id": "custom_2", "name": "b", "code": "b", "old": true}]})"));

    auto kept_null = json_of(update("custom_1", {{"name", "a"}, {"code", "a"}}))["command"];
    auto filled = json_of(update("custom_2", {{"name", "b"}, {"code", "b"}}))["command"];

    EXPECT_TRUE(kept_null["createdAt"].is_null());
    EXPECT_TRUE(is_local_time(filled["createdAt"]));
    // An update writes the command anew from the known fields, so a stray key from the old entry
    // disappears.
    EXPECT_FALSE(common::read_json_file(command_file())["commands"][1].contains("old"));
}

TEST_F(CustomCommandRoutes, DeleteClosesTheGap)
{
    // These creates may fall within the same millisecond, so deleting by id hits only the second
    // command because ids are kept distinct.
    auto first = create({{"name", "one"}, {"code", "1"}});
    auto second = create({{"name", "two"}, {"code", "2"}});
    auto third = create({{"name", "three"}, {"code", "3"}});

    auto answer = call(Verb::delete_, "/api/custom-commands/" + second["id"].get<std::string>());

    EXPECT_EQ(answer.body, R"({"success":true,"message":"删除成功","command":null,"commands":null})");
    // The neighbours keep their order and no null is left between them.
    EXPECT_EQ(listed(), (Json{first, third}));
}

TEST_F(CustomCommandRoutes, RefusesWhatCannotBeDone)
{
    create({{"name", "one"}, {"code", "1"}});
    // In the last row both the id is unknown and the name is empty. The expected 400 instead of
    // 404 fixes the order: content is checked before the command is looked up.
    struct Row {
        Verb method;
        char const* target;
        char const* body;
        unsigned status;
        char const* detail;
    } const rows[] = {
        {Verb::put, "/api/custom-commands/custom_0", R"({"name": "a", "code": "b"})", 404, "命令不存在"},
        {Verb::delete_, "/api/custom-commands/custom_0", "", 404, "命令不存在"},
        {Verb::post, "/api/custom-commands", R"({"name": "", "code": "b"})", 400, "命令名称和内容不能为空"},
        {Verb::post, "/api/custom-commands", R"({"name": "a", "code": ""})", 400, "命令名称和内容不能为空"},
        {Verb::put, "/api/custom-commands/custom_0", R"({"name": "", "code": "b"})", 400, "命令名称和内容不能为空"},
    };
    for (auto const& row : rows) {
        auto answer = call(row.method, row.target, row.body);

        EXPECT_EQ(answer.status, row.status) << row.target << " " << row.body;
        EXPECT_EQ(detail_of(answer), row.detail) << row.target << " " << row.body;
    }
    // Only the command created at the start is there, so no row added or removed one.
    EXPECT_EQ(listed().size(), 1u);
}

TEST_F(CustomCommandRoutes, BodiesThatDoNotFitAnswer422)
{
    // A missing or wrongly typed field gives 422, unlike an empty name or code, which gives 400.
    // Even "id" is type-checked, although its value is otherwise ignored.
    for (std::string const body :
         {R"({"name": "a"})", R"({"code": "a"})", R"({"name": 1, "code": "a"})",
          R"({"name": "a", "code": "b", "shortcut": 5})", R"({"name": "a", "code": "b", "autoExecute": "yes"})",
          R"({"name": "a", "code": "b", "id": 7})", "[]", "not json"}) {
        auto created = call(Verb::post, "/api/custom-commands", body);
        // No custom_0 exists, so 422 here shows that the body is judged before the lookup that
        // would give 404.
        auto updated = call(Verb::put, "/api/custom-commands/custom_0", body);

        EXPECT_EQ(created.status, 422u) << body;
        EXPECT_EQ(updated.status, 422u) << body;
    }
    EXPECT_FALSE(fs::exists(command_file()));
}

TEST_F(CustomCommandRoutes, HandEditedCommandWithoutCodeFailsOnlyTheList)
{
    common::write_json_file(command_file(), Json::parse(R"({"commands": [
        {"id": "custom_1", "name": "broken"},
        {"id": "custom_2", "name": "fine", "code": "ls"}]})"));

    // The calls build on each other: the list fails on the entry without code, then create appends
    // a third command, update changes custom_2 and delete removes it. The last three must work
    // around the broken entry without validating it.
    auto list = call(Verb::get, "/api/custom-commands");
    auto created = call(Verb::post, "/api/custom-commands", R"({"name": "new", "code": "pwd"})");
    auto updated = update("custom_2", {{"name", "fine"}, {"code", "ls -l"}});
    auto deleted = call(Verb::delete_, "/api/custom-commands/custom_2");

    EXPECT_EQ(list.status, 500u);
    EXPECT_FALSE(detail_of(list).empty());
    EXPECT_EQ(created.status, 200u);
    EXPECT_EQ(updated.status, 200u);
    EXPECT_EQ(deleted.status, 200u);
    auto const stored = common::read_json_file(command_file())["commands"];
    ASSERT_EQ(stored.size(), 2u);
    // The broken entry is carried through three rewrites as it was, with no fields filled in or
    // dropped, so its owner can still repair it by hand.
    EXPECT_EQ(stored[0], Json::parse(R"({"id": "custom_1", "name": "broken"})"));
    EXPECT_EQ(stored[1]["name"], "new");
}

TEST_F(CustomCommandRoutes, UnreadableFileListsEmptyAndIsMovedAsideByTheNextCreate)
{
    struct Row {
        std::string stored;
        bool moved_aside;  // false: a command file without commands, simply replaced
    } const rows[] = {{"not json", true}, {"[1]", true}, {R"({"commands": "x"})", true}, {R"({"other": 1})", false}};
    for (auto const& row : rows) {
        // The rows share one data directory, so files left by the previous row, including its
        // moved-aside copy, would spoil the count below.
        for (auto const& entry : fs::directory_iterator(data_)) fs::remove_all(entry.path());
        write(command_file(), row.stored);

        // Listing comes before the create, because the create replaces the unusable file and the
        // list would then hold one command.
        auto list = call(Verb::get, "/api/custom-commands");
        create({{"name", "a"}, {"code", "b"}});

        EXPECT_EQ(json_of(list)["commands"], Json::array()) << row.stored;
        EXPECT_EQ(listed().size(), 1u) << row.stored;
        std::vector<fs::path> aside;
        for (auto const& entry : fs::directory_iterator(data_)) {
            if (entry.path().filename().string().starts_with("customcmd.json.broken-")) aside.push_back(entry.path());
        }
        ASSERT_EQ(aside.size(), row.moved_aside ? 1u : 0u) << row.stored;
        if (row.moved_aside) {
            // The copy holds the original bytes, so nothing the user had in the file is lost.
            EXPECT_EQ(common::read_file(aside[0]), row.stored);
        }
    }
}

TEST_F(CustomCommandRoutes, StoreThatCannotBeReadOrWrittenAnswers500)
{
    // A directory in the file's place makes reading fail outright, which is treated differently
    // from readable but malformed content: the request is refused and the directory stays, instead
    // of being moved aside.
    fs::create_directory(command_file());

    auto answer = call(Verb::post, "/api/custom-commands", R"({"name": "a", "code": "b"})");

    EXPECT_EQ(answer.status, 500u);
    EXPECT_EQ(detail_of(answer), "无法读取自定义命令文件");
    EXPECT_TRUE(fs::is_directory(command_file()));
}

TEST_F(CustomCommandRoutes, EveryRouteNeedsAToken)
{
    // A real id makes the update and delete requests ones that would succeed with a token, so a
    // 401 can only come from the guard.
    auto id = create({{"name", "a"}, {"code", "b"}})["id"].get<std::string>();
    struct Row {
        Verb method;
        std::string target;
    } const rows[] = {{Verb::get, "/api/custom-commands"},
                      {Verb::post, "/api/custom-commands"},
                      {Verb::put, "/api/custom-commands/" + id},
                      {Verb::delete_, "/api/custom-commands/" + id}};
    auto const before = read(command_file());

    for (auto const& row : rows) {
        auto answer = call(row.method, row.target, R"({"name": "x", "code": "y"})", "application/json", false);

        EXPECT_EQ(answer.status, 401u) << row.target;
    }
    // Unchanged bytes show that the guard answered before any handler touched the store.
    EXPECT_EQ(read(command_file()), before);
}

}  // namespace
