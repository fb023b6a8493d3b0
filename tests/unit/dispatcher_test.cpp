#include "support/test_app.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <map>
#include <set>
#include <filesystem>
#include <future>
#include <thread>

namespace tamsel {

using test::TestApp;

TEST(Dispatcher, BridgeErrorsNameTheCommandAndKey)
{
    TestApp t;
    struct Case {
        char const* command;
        Json args;
        char const* answer;
    };
    Case const cases[] = {
        { "no_such_command", Json::object(), "Command no_such_command not found" },
        { "Local_list", { { "path", "/" } }, "Command Local_list not found" },
        { "local_list", Json::object(), "command local_list missing required key path" },
        { "local_rename", { { "from", "/a" } }, "command local_rename missing required key to" },
        { "remove_bookmark", { { "id", "5" } },
            "invalid args `id` for command `remove_bookmark`: invalid type: string \"5\", expected i64" },
        { "find_history_conn_id", { { "host", "h" }, { "port", 70000 }, { "username", "u" } },
            "invalid args `port` for command `find_history_conn_id`: invalid value: integer `70000`, expected u16" },
        { "find_history_conn_id", { { "host", "h" }, { "port", -1 }, { "username", "u" } },
            "invalid args `port` for command `find_history_conn_id`: invalid value: integer `-1`, expected u16" },
        { "find_history_conn_id", { { "host", "h" }, { "port", 22.5 }, { "username", "u" } },
            "invalid args `port` for command `find_history_conn_id`: invalid type: floating point `22.5`, expected u16" },
        // Arguments decode in table order: the first failure is the one answered.
        { "find_history_conn_id", { { "host", 1 }, { "port", "x" } },
            "invalid args `host` for command `find_history_conn_id`: invalid type: integer `1`, expected a string" },
        { "save_site", { { "site", { { "id", "a" }, { "name", "n" }, { "protocol", "sftp" }, { "port", 22 }, { "username", "u" } } } },
            "invalid args `site` for command `save_site`: missing field `host`" },
        { "save_site", { { "site", { { "id", "a" }, { "name", "n" }, { "protocol", "scp" }, { "host", "h" }, { "port", 22 }, { "username", "u" } } } },
            "invalid args `site` for command `save_site`: unknown variant `scp`, expected one of `sftp`, `ftp`, `ftps`" },
        { "save_window_state", { { "windowState", { { "label", "main" }, { "width", 10 }, { "height", 10 } } } },
            "invalid args `windowState` for command `save_window_state`: missing field `maximized`" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(t.error(c.command, c.args), Json(c.answer)) << c.command << " " << c.args.dump();
}

TEST(Dispatcher, ExtraArgumentsAreIgnoredAndResultsAreJson)
{
    TestApp t;
    EXPECT_EQ(t.ok("get_pref", { { "key", "never" }, { "unused", 1 } }), Json(nullptr));
    EXPECT_EQ(t.ok("set_pref", { { "key", "k" }, { "value", "v" } }), Json(nullptr));
    EXPECT_EQ(t.ok("get_pref", { { "key", "k" } }), Json("v"));
}

TEST(Dispatcher, AsynchronousCommandsAnswerExactlyOnceFromThePool)
{
    TestApp t;
    Dispatcher dispatcher(t.app());
    std::atomic<int> answers { 0 };
    std::promise<Json> first;
    dispatcher.call("local_list", { { "path", t.temp().str() } }, [&](CommandOutcome outcome) {
        if (answers++ == 0)
            first.set_value(outcome ? outcome->value() : error_value(outcome.error()));
    });
    auto listing = first.get_future();
    ASSERT_EQ(listing.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_TRUE(listing.get().is_array());
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(answers.load(), 1);
}

TEST(Dispatcher, CheckingArgumentsRunsNoBody)
{
    TestApp t;
    Dispatcher dispatcher(t.app());
    auto dir = t.temp() / "keep";
    std::filesystem::create_directory(dir);
    auto checked = dispatcher.check_arguments("local_delete", { { "path", dir.string() } });
    ASSERT_TRUE(checked);
    EXPECT_EQ(checked->value(), Json(nullptr));
    EXPECT_TRUE(std::filesystem::exists(dir));
}

TEST(Dispatcher, EveryPathArgumentRefusesNul)
{
    TestApp t;
    Dispatcher dispatcher(t.app());
    using namespace std::string_literals;
    auto const with_nul = "/tmp/a\0b"s;
    auto const refused = R"(invalid value: string "/tmp/a\u0000b", expected a path without NUL characters)"s;
    std::set<std::string_view> const path_keys { "path", "from", "to", "srcPath", "destDir", "localPath", "remotePath" };
    // Valid values for the keys that come before a path in some command.
    std::map<std::string_view, Json> const valid {
        { "connectionId", "c" }, { "kind", "download" }, { "fileName", "f" }, { "totalBytes", 1 }, { "name", "n" },
        { "overwrite", false },
    };
    int checked = 0;
    for (auto const& command : command_table()) {
        for (auto key : command.body.keys) {
            if (!path_keys.contains(key))
                continue;
            Json args = Json::object();
            for (auto other : command.body.keys)
                args[std::string(other)] = path_keys.contains(other) ? Json("/tmp/x") : valid.at(other);
            args[std::string(key)] = with_nul;
            auto answer = dispatcher.check_arguments(command.name, args);
            ASSERT_FALSE(answer) << command.name << " " << key;
            EXPECT_EQ(error_value(answer.error()),
                Json(fmt::format("invalid args `{}` for command `{}`: {}", key, command.name, refused)));
            ++checked;
        }
    }
    EXPECT_GE(checked, 19) << "the path commands were not all found";

    // Paths inside records: a key file to connect with, a site's key file and remote folder.
    Json params = { { "id", "c" }, { "label", "l" }, { "protocol", "sftp" }, { "host", "h" }, { "port", 22 },
        { "username", "u" }, { "keyPath", with_nul } };
    EXPECT_EQ(t.error("connect", { { "params", params } }),
        Json("invalid args `params` for command `connect`: " + refused));
    Json site = { { "id", "s" }, { "name", "n" }, { "protocol", "sftp" }, { "host", "h" }, { "port", 22 },
        { "username", "u" } };
    for (char const* key : { "keyPath", "folder" }) {
        Json bad = site;
        bad[key] = with_nul;
        EXPECT_EQ(t.error("save_site", { { "site", bad } }), Json("invalid args `site` for command `save_site`: " + refused));
    }
    EXPECT_EQ(t.ok("list_sites"), Json::array());
}

TEST(Dispatcher, APathCutAtNulTouchesNothing)
{
    TestApp t;
    auto precious = t.temp() / "precious";
    std::filesystem::create_directory(precious);
    test::write_file(precious / "keep.txt", "keep");
    auto cut = precious.string() + std::string(1, '\0') + "/../../not-this";
    struct Case {
        char const* command;
        Json args;
    };
    Case const cases[] = {
        { "local_delete", { { "path", cut } } },
        { "local_rename", { { "from", cut }, { "to", (t.temp() / "moved").string() } } },
        { "local_move_into", { { "srcPath", cut }, { "destDir", t.temp().str() + "/elsewhere" } } },
        { "local_mkdir", { { "path", cut } } },
        { "local_list", { { "path", cut } } },
    };
    for (auto const& c : cases) {
        auto answer = t.error(c.command, c.args);
        EXPECT_TRUE(answer.is_string() && answer.get<std::string>().ends_with("expected a path without NUL characters"))
            << c.command << ": " << answer.dump();
    }
    EXPECT_EQ(test::read_file(precious / "keep.txt"), "keep");
    EXPECT_FALSE(std::filesystem::exists(t.temp() / "moved"));
}

TEST(DispatcherDeathTest, ACallFromAnotherThreadThanTheMainOneStopsTheProcess)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The rule holds in every build with the tests, whatever its type.
    EXPECT_DEATH(
        {
            TestApp t;
            Dispatcher dispatcher(t.app());
            std::thread([&] { dispatcher.call("list_sites", Json::object(), [](CommandOutcome) { }); }).join();
        },
        "assertion failed: m_app.on_main_thread\\(\\)");
}

}
