// An SFTP download of a file that shrinks while it is read.
#include "support/sftp_session_test.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace tamsel {
namespace {

namespace fs = std::filesystem;

class SftpShrinkingFile : public test::SftpSessionTest { };

TEST_F(SftpShrinkingFile, ADownloadEndingShortOfTheReportedSizeFails)
{
    constexpr std::uint64_t size = 32 << 20;
    auto remote = server().root() / "shrinking.bin";
    test::write_random_file(remote, size, 3);
    server().give_to_user(remote);
    bool cut = false;
    auto downloaded = session().download(remote.string(), local("copy.bin").string(), [&](std::uint64_t) {
        // The server's copy loses all but its first MiB while the download runs.
        if (!std::exchange(cut, true))
            fs::resize_file(remote, 1 << 20);
        return ProgressControl::Continue;
    });
    ASSERT_FALSE(downloaded);
    EXPECT_TRUE(downloaded.error().starts_with("read remote file failed: the file ended after ")) << downloaded.error();
    EXPECT_TRUE(downloaded.error().ends_with(" of the 33554432 bytes the server reported")) << downloaded.error();

    // A file that stays as it was comes whole.
    test::write_random_file(remote, size, 4);
    server().give_to_user(remote);
    auto whole = session().download(remote.string(), local("whole.bin").string());
    ASSERT_TRUE(whole) << whole.error();
    EXPECT_TRUE(test::same_content(remote, local("whole.bin")));
}

}
}
