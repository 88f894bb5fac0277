#include "remote/remote_config_routes.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <regex>

#include "remote/fernet.hpp"
#include "remote_fixture.hpp"
#include "support/route_call.hpp"

namespace {

using common::Json;
using http::Verb;
using test_support::answer_json;
using test_support::call_route;

class RemoteConfigRoutes : public remote_tests::DataDirTest {
protected:
    void SetUp() override
    {
        // The base class prepares its data before store() is handed to the routes.
        DataDirTest::SetUp();
        remote::add_remote_config_routes(router, store(), remote_tests::let_everything_through);
        // Both groups share one router, so ids such as "test" are matched with the connection test
        // routes in place too.
        remote::add_connection_test_routes(router, store(), remote_tests::let_everything_through);
    }

    // Expects 200 for refusals as well. A different status is reported with the request, but the
    // test goes on.
    Json call(Verb method, std::string const& target, std::string const& body = "")
    {
        auto answer = call_route(router, {method, target, body, {}});
        EXPECT_EQ(answer.status, 200u) << target << " " << body << " -> " << answer.body;
        return answer_json(answer);
    }

    Json create(Json const& body) { return call(Verb::post, "/api/remote-configs", body.dump()); }

    Json list() { return call(Verb::get, "/api/remote-configs"); }

    // Holds the five required fields and nothing else, so that changing one with with() or
    // without() leaves that field as the sole reason for a refusal.
    static Json valid_body()
    {
        return {
            {"name", "NAS 2"}, {"host", "10.0.0.2"}, {"port", 22}, {"username", "admin"}, {"password", "pa55 word"}};
    }

    http::Router router;
};

// Takes the body by value, so the caller's object stays as it was. A null value keeps the member
// present as null, which is a different case from without().
Json with(Json body, std::string const& field, Json value)
{
    body[field] = std::move(value);
    return body;
}

Json without(Json body, std::initializer_list<char const*> fields)
{
    for (auto const* field : fields) body.erase(field);
    return body;
}

TEST_F(RemoteConfigRoutes, CreateAnswersThePlainPasswordAndStoresAToken)
{
    auto const answer = create(with(valid_body(), "protocol", "telnet"));

    ASSERT_EQ(answer["success"], true) << answer.dump();
    auto const& config = answer["config"];
    std::vector<std::string> members;
    for (auto const& [name, value] : config.items()) members.push_back(name);
    // The order counts: "protocol" was added at the end of the request, yet it is answered between
    // "port" and "username".
    EXPECT_EQ(members,
              (std::vector<std::string>{"id", "name", "host", "port", "protocol", "username", "password",
                                        "created_time", "last_used"}));
    EXPECT_TRUE(std::regex_match(config["id"].get<std::string>(), std::regex("remote_[0-9]+")));
    EXPECT_EQ(config["port"], 22);
    EXPECT_EQ(config["protocol"], "telnet");
    EXPECT_EQ(config["password"], "pa55 word");
    EXPECT_TRUE(config["created_time"].is_number_float());
    EXPECT_TRUE(config["last_used"].is_null());

    auto const stored = read_store()[config["id"].get<std::string>()];
    auto const token = stored["password"].get<std::string>();
    // A Fernet token begins with the byte 0x80 and a 64-bit timestamp whose upper bytes are zero
    // for present times. In base64 that gives "gAAAAA".
    EXPECT_TRUE(token.starts_with("gAAAAA"));
    EXPECT_EQ(remote::Fernet(read(".ssh_encrypt_key")).decrypt(token), "pa55 word");
    // The word `struct` is needed because a function has the same name. Starting from zero, a
    // failed stat leaves mode 0 and the comparison fails. The mask drops the file type bits.
    struct stat info { };
    ::stat(file("pelmora_remote_configs.json").c_str(), &info);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    // Listing decrypts the token again, so the entry equals the one the create answered, plain
    // password included.
    EXPECT_EQ(list()["configs"][config["id"].get<std::string>()], config);
    EXPECT_EQ(logs().find("pa55 word"), std::string::npos);
}

TEST_F(RemoteConfigRoutes, CreateTurnsThePortIntoAnInteger)
{
    struct Row {
        Json port;
        Json stored_port;  // null: refused with `error`
        std::string error;
    };
    // Three checks follow one another: missing, not a number, out of range. The values 0, false,
    // null and "" count as missing, while the text "0" is present and fails at the range.
    // Fractions are cut: 22.9 becomes 22, but 0.5 becomes 0 and is refused. Numbers too large for
    // an integer must be refused, not wrapped; 18446744073709551616 is 2^64, one more than the
    // largest unsigned 64-bit value, and is parsed from text because no integer literal holds it.
    Row const rows[] = {
        {"22", 22, ""},
        {" 2222 ", 2222, ""},
        {22.9, 22, ""},
        {1, 1, ""},
        {65535, 65535, ""},
        {"abc", nullptr, "端口必须是数字"},
        {"22.5", nullptr, "端口必须是数字"},
        {"", nullptr, "缺少必填字段: port"},
        {true, nullptr, "端口必须是数字"},
        {Json::array({22}), nullptr, "端口必须是数字"},
        {0, nullptr, "缺少必填字段: port"},
        {false, nullptr, "缺少必填字段: port"},
        {nullptr, nullptr, "缺少必填字段: port"},
        {"0", nullptr, "端口必须在 1-65535 范围内"},
        {0.5, nullptr, "端口必须在 1-65535 范围内"},
        {-22, nullptr, "端口必须在 1-65535 范围内"},
        {70000, nullptr, "端口必须在 1-65535 范围内"},
        {1e300, nullptr, "端口必须在 1-65535 范围内"},
        {"99999999999999999999999", nullptr, "端口必须在 1-65535 范围内"},
        {Json::parse("18446744073709551616"), nullptr, "端口必须在 1-65535 范围内"},
    };
    for (auto const& row : rows) {
        auto const answer = create(with(valid_body(), "port", row.port));

        if (row.stored_port.is_null()) {
            EXPECT_EQ(answer, Json({{"success", false}, {"error", row.error}})) << "port: " << row.port.dump();
        } else {
            ASSERT_EQ(answer["success"], true) << "port: " << row.port.dump() << " " << answer.dump();
            // The file must hold a JSON number: the text "22" would not compare equal to 22.
            EXPECT_EQ(read_store()[answer["config"]["id"].get<std::string>()]["port"], row.stored_port)
                << "port: " << row.port.dump();
        }
    }
}

TEST_F(RemoteConfigRoutes, CreateNamesTheFirstMissingFieldInOrder)
{
    struct Row {
        Json body;
        std::string field;
    };
    // Empty text, null, an empty object and false all count as missing. With both name and host
    // absent just "name" is reported, as it is checked first.
    Row const rows[] = {
        {Json::object(), "name"},
        {without(valid_body(), {"name", "host"}), "name"},
        {with(valid_body(), "name", ""), "name"},
        {with(valid_body(), "host", nullptr), "host"},
        {with(valid_body(), "host", Json::object()), "host"},
        {with(valid_body(), "username", false), "username"},
        {without(valid_body(), {"password"}), "password"},
        {with(valid_body(), "password", ""), "password"},
    };
    for (auto const& row : rows) {
        EXPECT_EQ(create(row.body), Json({{"success", false}, {"error", "缺少必填字段: " + row.field}}))
            << row.body.dump();
    }
    // The refusals come before any write, so the store file has not even been created.
    EXPECT_FALSE(std::filesystem::exists(file("pelmora_remote_configs.json")));
}

// A host or user name that would add lines to an ssh configuration is never stored, by a
// create or by an update.
TEST_F(RemoteConfigRoutes, HostAndUserNameMustBeOneSshConfigWord)
{
    auto const id = create(valid_body())["config"]["id"].get<std::string>();
    auto const stored = read_store();
    struct Row {
        char const* field;
        char const* value;
        char const* error;
    } const rows[] = {
        {"host", "10.0.0.2\n    ProxyCommand sh", "主机地址无效"},
        {"host", "a b", "主机地址无效"},
        {"host", "#x", "主机地址无效"},
        {"username", "admin\tx", "用户名无效"},
        {"username", "a=b", "用户名无效"},
    };

    for (auto const& row : rows) {
        auto const refused = Json({{"success", false}, {"error", row.error}});
        EXPECT_EQ(create(with(valid_body(), row.field, row.value)), refused) << row.value;
        EXPECT_EQ(call(Verb::put, "/api/remote-configs/" + id, Json({{row.field, row.value}}).dump()), refused)
            << row.value;
        EXPECT_EQ(read_store(), stored) << row.value;
    }
}

TEST_F(RemoteConfigRoutes, BodiesThatAreNotJsonObjectsAnswerFailureAndLeakNothing)
{
    // With an existing id the PUT requests fail because of their body, not because the
    // configuration is missing.
    auto const id = create(valid_body())["config"]["id"].get<std::string>();
    auto const before = read("pelmora_remote_configs.json");
    std::string const bodies[] = {"{\"password\": \"leaky-secret", "not json", "[1, 2]", "\"text\"", "42", ""};
    for (auto const& body : bodies) {
        // The first target is made a std::string so that both pairs have one type, which the
        // braced list needs.
        for (auto const& [method, target] : {std::pair{Verb::post, std::string("/api/remote-configs")},
                                             std::pair{Verb::put, "/api/remote-configs/" + id}}) {
            auto const answer = call(method, target, body);

            EXPECT_EQ(answer["success"], false) << target << " " << body;
            EXPECT_TRUE(answer["error"].is_string() && !answer["error"].get<std::string>().empty()) << body;
        }
    }
    // The failure is logged, but without the text of the body: a parser message quoting its input
    // would put the password into the log.
    EXPECT_EQ(read("pelmora_remote_configs.json"), before);
    EXPECT_EQ(logs().find("leaky-secret"), std::string::npos);
    EXPECT_NE(logs().find("创建远程配置失败: "), std::string::npos);
}

TEST_F(RemoteConfigRoutes, CreatesInOneSecondNeverReplaceEachOther)
{
    auto const now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    auto store = Json::object();
    // Ids are made from the current second. Taking the present one and the next two, say
    // 1700000000 to 1700000002, makes the creates meet a used id even if the clock moves on during
    // the test.
    for (auto second = now; second < now + 3; ++second) {
        auto id = "remote_" + std::to_string(second);
        store[id] = {{"id", id}, {"name", id}, {"password", ""}};
    }
    write_store(store);

    auto const first = create(valid_body());
    auto const second = create(valid_body());

    ASSERT_EQ(first["success"], true);
    ASSERT_EQ(second["success"], true);
    auto const first_id = first["config"]["id"].get<std::string>();
    auto const second_id = second["config"]["id"].get<std::string>();
    EXPECT_NE(first_id, second_id);
    auto const configs = list()["configs"];
    // Three entries from the file plus the two created; a reused id would leave fewer.
    EXPECT_EQ(configs.size(), 5u);
    for (auto const& [id, config] : store.items()) EXPECT_EQ(configs[id], config) << id;
    for (auto const& id : {first_id, second_id}) EXPECT_TRUE(std::regex_match(id, std::regex("remote_[0-9]+")));
}

TEST_F(RemoteConfigRoutes, UpdateStoresTheGivenValuesAsTheyAre)
{
    auto const created = create(valid_body())["config"];
    auto const id = created["id"].get<std::string>();

    // Unlike a create, an update does not convert: the port stays the text "2222". An empty
    // password is stored empty, not as a token. "protocol", "id", "created_time" and "extra" are
    // ignored, so the expected entry keeps its old values for them.
    auto const answer = call(Verb::put, "/api/remote-configs/" + id,
                             Json({{"port", "2222"},
                                   {"password", ""},
                                   {"name", "renamed"},
                                   {"protocol", "telnet"},
                                   {"id", "remote_1"},
                                   {"created_time", 1},
                                   {"extra", true}})
                                 .dump());

    EXPECT_EQ(answer, Json({{"success", true}}));
    auto expected = created;
    expected["port"] = "2222";
    expected["password"] = "";
    expected["name"] = "renamed";
    EXPECT_EQ(read_store()[id], expected);
    EXPECT_EQ(read_store()[id].dump(), expected.dump());  // members keep their order
    EXPECT_EQ(list()["configs"][id], expected);
}

TEST_F(RemoteConfigRoutes, UpdateWritesAFreshTokenForANewPassword)
{
    auto const id = create(valid_body())["config"]["id"].get<std::string>();

    call(Verb::put, "/api/remote-configs/" + id, R"({"password": "n3w pass"})");

    auto const token = read_store()[id]["password"].get<std::string>();
    EXPECT_TRUE(cipher().is_encrypted(token));
    // The list shows the new password, so the token was made from it and not carried over.
    EXPECT_EQ(list()["configs"][id]["password"], "n3w pass");
}

TEST_F(RemoteConfigRoutes, DeleteRemovesOnlyThatConfiguration)
{
    auto const kept = create(valid_body())["config"]["id"].get<std::string>();
    auto store = read_store();
    // Written straight into the file to get a known id; created ones come from the clock.
    store["remote_1"] = {{"id", "remote_1"}, {"password", ""}};
    write_store(store);

    EXPECT_EQ(call(Verb::delete_, "/api/remote-configs/remote_1"), Json({{"success", true}}));

    auto const configs = list()["configs"];
    EXPECT_EQ(configs.size(), 1u);
    EXPECT_EQ(configs[kept]["password"], "pa55 word");
}

TEST_F(RemoteConfigRoutes, UnknownIdsAnswerConfigurationMissing)
{
    create(valid_body());
    auto const before = read("pelmora_remote_configs.json");
    Json const missing = {{"success", false}, {"error", "配置不存在"}};

    // "test" is an id like any other for PUT and DELETE.
    for (auto const* id : {"remote_1", "test", "%2e%2e"}) {
        EXPECT_EQ(call(Verb::put, std::string("/api/remote-configs/") + id, R"({"name": "x"})"), missing) << id;
        EXPECT_EQ(call(Verb::delete_, std::string("/api/remote-configs/") + id), missing) << id;
    }
    EXPECT_EQ(read("pelmora_remote_configs.json"), before);
}

TEST_F(RemoteConfigRoutes, ListOfAnEmptyStoreIsAnObject)
{
    auto const answer = list();

    // Compared as text to make sure that an empty store gives {} and not null or [].
    EXPECT_EQ(answer.dump(), R"({"success":true,"configs":{}})");
}

TEST_F(RemoteConfigRoutes, AStoreThatIsNotAJsonObjectListsEmptyAndIsNeverOverwritten)
{
    // Broken JSON and valid JSON of another kind are treated alike. Listing shows nothing and
    // changes find no entry, but a create must fail: saving would replace content that someone may
    // still want to repair.
    for (std::string const content : {"{not json", "[1, 2, 3]", "\"text\""}) {
        write("pelmora_remote_configs.json", content);

        EXPECT_EQ(list(), Json({{"success", true}, {"configs", Json::object()}})) << content;
        auto const created = create(valid_body());
        EXPECT_EQ(created["success"], false) << content;
        EXPECT_TRUE(created["error"].get<std::string>().starts_with("SSH配置文件格式错误")) << created.dump();
        EXPECT_EQ(call(Verb::put, "/api/remote-configs/remote_1", "{}")["error"], "配置不存在");
        EXPECT_EQ(call(Verb::delete_, "/api/remote-configs/remote_1")["error"], "配置不存在");

        EXPECT_EQ(read("pelmora_remote_configs.json"), content);
    }
}

}  // namespace
