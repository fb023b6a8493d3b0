#include "protocols/sftp_session.hpp"
#include "support/sshd.hpp"
#include "support/temp_dir.hpp"
#include "support/turn_relay.hpp"

#include <gtest/gtest.h>

namespace tamsel {

namespace {

namespace fs = std::filesystem;

constexpr int k_files = 5;
constexpr std::size_t k_file_size = 32 * 1024;

class SftpRoundTrips : public test::SshTest { };

}

// What a small file costs on a session that is already open, counted in the round trips the
// client waits for behind a relay with a real latency. An upload takes the protocol's three:
// the open, the data, and the close, which carries the modification time. A download takes two:
// the open, then the data with the size asked beside it; its read-only handle's close goes out
// as soon as the data is in, unawaited. The count starts after a first file, so the channel's
// opening is not in it, and ends with one more request (a stat), whose own turn it holds.
TEST_F(SftpRoundTrips, ASmallFileCostsItsOpenItsDataAndItsClose)
{
    test::TurnRelay relay(server().port());
    auto opened = SftpSession::open("127.0.0.1", relay.port(), server().user(), server().password(), std::nullopt);
    ASSERT_TRUE(opened) << opened.error();
    auto& session = **opened;
    test::TempDir local;
    for (int i = 0; i <= k_files; ++i)
        test::write_random_file(local / ("f" + std::to_string(i)), k_file_size, i);

    struct Case {
        char const* name;
        std::size_t round_trips;
        std::function<SessionResult<void>(int)> move;
    };
    Case const cases[] = {
        { "upload", 3, [&](int i) {
             TransferPlan plan;
             plan.keep_time = true;
             auto name = "f" + std::to_string(i);
             return session.upload((local / name).string(), (server().root() / name).string(), {}, plan);
         } },
        { "download", 2, [&](int i) {
             TransferPlan plan;
             plan.keep_time = true;
             auto name = "f" + std::to_string(i);
             return session.download((server().root() / name).string(), (local / ("back-" + name)).string(), {}, plan);
         } },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto first = c.move(0);
        ASSERT_TRUE(first) << first.error();
        relay.reset();
        for (int i = 1; i <= k_files; ++i) {
            auto moved = c.move(i);
            ASSERT_TRUE(moved) << moved.error();
        }
        ASSERT_TRUE(session.stat(server().root().string()));
        EXPECT_EQ(relay.turns(), c.round_trips * k_files + 1);
    }
    for (int i = 0; i <= k_files; ++i) {
        auto name = "f" + std::to_string(i);
        EXPECT_TRUE(test::same_content(local / name, local / ("back-" + name))) << name;
    }
}

}
