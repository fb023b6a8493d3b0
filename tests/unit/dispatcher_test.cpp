#include "support/test_app.hpp"

#include <gtest/gtest.h>

#include <atomic>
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
            first.set_value(outcome ? *outcome : error_value(outcome.error()));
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
    EXPECT_EQ(dispatcher.check_arguments("local_delete", { { "path", dir.string() } }), Json(nullptr));
    EXPECT_TRUE(std::filesystem::exists(dir));
}

}
