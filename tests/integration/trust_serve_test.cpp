// Trust prompts through the real `tamsel --serve` over its WebSocket: the page sees "trust-prompt"
// while its "connect" waits, answers it, and what was trusted "once" also carries the sessions
// the connection opens later for its transfers, without asking again or writing known_hosts.
#include "platform/random.hpp"
#include "support/serve_process.hpp"
#include "support/sshd.hpp"

#include <gtest/gtest.h>

namespace tamsel {
namespace {

using namespace std::chrono_literals;
using test::ServeProcess;

class TrustServe : public test::SshTest { };

TEST_F(TrustServe, TrustedOnceHoldsForTheConnectionsTransfersAndNothingElse)
{
    ServeProcess host;
    auto page = host.open_page();
    auto const id = uuid_v4();
    Json params = { { "id", id }, { "label", "once" }, { "protocol", "sftp" }, { "host", "127.0.0.1" },
        { "port", server().port() }, { "username", server().user() }, { "password", server().password() },
        { "keyPath", nullptr } };
    page->send(Json { { "id", 1 }, { "cmd", "connect" }, { "args", { { "params", params } } } }.dump());
    auto prompt = host.wait_for_event([](Json const& frame) { return frame.value("event", "") == "trust-prompt"; });
    ASSERT_TRUE(prompt);
    EXPECT_EQ((*prompt)["payload"]["connectionId"], id);
    host.ok("answer_trust_prompt", { { "promptId", (*prompt)["payload"]["promptId"] }, { "decision", "once" } });
    auto connected = page->answer_for(1, 60s);
    ASSERT_TRUE(connected);
    ASSERT_EQ((*connected)["ok"], id) << connected->dump();

    // Two uploads at once: at least one runs on a session of its own, opened now.
    host.ok("set_max_concurrent", { { "n", 2 } });
    test::TempDir local;
    std::vector<std::string> tasks;
    for (auto const* name : { "a.bin", "b.bin" }) {
        test::write_random_file(local / name, 256 * 1024, tasks.size());
        tasks.push_back(host.ok("enqueue_transfer",
                                { { "kind", "upload" }, { "connectionId", id }, { "localPath", (local / name).string() },
                                    { "remotePath", (server().root() / name).string() }, { "fileName", name },
                                    { "totalBytes", 256 * 1024 } })
                            .get<std::string>());
    }
    for (auto const& task : tasks) {
        auto done = host.wait_for_event(
            [&](Json const& frame) {
                auto const& payload = frame["payload"];
                return frame.value("event", "") == "transfer-state-changed" && payload.value("id", "") == task
                    && (payload["state"] == "completed" || payload["state"].is_object());
            },
            120s);
        ASSERT_TRUE(done);
        EXPECT_EQ((*done)["payload"]["state"], "completed");
    }
    std::size_t prompts = 0;
    for (auto const& frame : host.events())
        prompts += frame.value("event", "") == "trust-prompt" ? 1 : 0;
    EXPECT_EQ(prompts, 1u);
    EXPECT_FALSE(std::filesystem::exists(host.home() / ".ssh" / "known_hosts"));

    // Another connection to the same server asks again.
    params["id"] = uuid_v4();
    page->send(Json { { "id", 2 }, { "cmd", "connect" }, { "args", { { "params", params } } } }.dump());
    auto again = host.wait_for_event([&](Json const& frame) {
        return frame.value("event", "") == "trust-prompt" && frame["payload"]["connectionId"] == params["id"];
    });
    ASSERT_TRUE(again);
    host.ok("answer_trust_prompt", { { "promptId", (*again)["payload"]["promptId"] }, { "decision", "reject" } });
    auto refused = page->answer_for(2, 60s);
    ASSERT_TRUE(refused);
    EXPECT_EQ((*refused)["error"], (Json { { "internal", "SSH host key not trusted" } }));
}

}
}
