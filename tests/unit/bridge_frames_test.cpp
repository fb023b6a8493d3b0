#include "app/bridge_frames.hpp"

#include <gtest/gtest.h>

namespace tamsel {

TEST(BridgeFrames, RequestsAreReadOrRefusedWithOneText)
{
    struct Case {
        char const* name;
        std::string text;
        std::optional<Json> id;
        char const* command; // null: refused
        Json args;
    };
    Case const cases[] = {
        { "window call", R"({"cmd":"list_sites","args":{}})", std::nullopt, "list_sites", Json::object() },
        { "page call", R"({"id":7,"cmd":"local_list","args":{"path":"/"}})", Json(7), "local_list", { { "path", "/" } } },
        { "args left out", R"({"id":"x","cmd":"list_tasks"})", Json("x"), "list_tasks", Json::object() },
        { "no command", R"({"id":3,"args":{}})", Json(3), nullptr, nullptr },
        { "command not a string", R"({"id":4,"cmd":5})", Json(4), nullptr, nullptr },
        { "not an object", R"(["list_sites"])", std::nullopt, nullptr, nullptr },
        { "unreadable", R"({"id":1,"cmd":)", std::nullopt, nullptr, nullptr },
        { "not UTF-8", "{\"id\":1,\"cmd\":\"get_pref\",\"args\":{\"key\":\"\xC3\"}}", std::nullopt, nullptr, nullptr },
        { "empty", "", std::nullopt, nullptr, nullptr },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto request = parse_request(c.text);
        if (c.command) {
            ASSERT_TRUE(request);
            EXPECT_EQ(request->id, c.id);
            EXPECT_EQ(request->command, c.command);
            EXPECT_EQ(request->args, c.args);
        } else {
            ASSERT_FALSE(request);
            EXPECT_EQ(request.error().id, c.id);
            EXPECT_EQ(request.error().error, BridgeError { "invalid request: expected {cmd, args}" });
        }
    }
}

TEST(BridgeFrames, TextThatIsNotUtf8IsMendedInAnswersErrorsAndEvents)
{
    std::string const bad = "caf\xC3 \xFF\xFE ok";
    std::string const mended = "caf\xEF\xBF\xBD \xEF\xBF\xBD\xEF\xBF\xBD ok";
    Json listing = Json::array({ Json::array({ 1, bad, "/" + bad }) });
    Json keyed = Json::object();
    keyed[bad] = bad;

    EXPECT_EQ(answer_frame(Json(9), listing), R"({"id":9,"ok":[[1,")" + mended + R"(","/)" + mended + R"("]]})");
    EXPECT_EQ(answer_frame(std::nullopt, Json(nullptr)), R"({"ok":null})");
    EXPECT_EQ(answer_frame(Json("a"), std::unexpected(CommandError { AppError::internal(bad) })),
        R"({"id":"a","error":{"internal":")" + mended + R"("}})");
    EXPECT_EQ(answer_frame(std::nullopt, std::unexpected(CommandError { BridgeError { bad } })),
        R"({"error":")" + mended + R"("})");
    EXPECT_EQ(event_frame("session-log", keyed), R"({"event":"session-log","payload":{")" + mended + R"(":")" + mended + R"("}})");
    EXPECT_EQ(json_text(Json(bad)), "\"" + mended + "\"");

    // What the host frames, a page can read back.
    auto reread = Json::parse(answer_frame(Json(1), listing));
    EXPECT_EQ(reread["ok"][0][1], Json("caf\xEF\xBF\xBD \xEF\xBF\xBD\xEF\xBF\xBD ok"));
}

}
