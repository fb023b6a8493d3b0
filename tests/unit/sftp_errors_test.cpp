/*
 * Passes one failed step, "mkdir failed", with different faults to sftp_failure() and checks both
 * of its results: the answer it returns and the line it logs. Each case installs a default logger
 * that writes to a string stream of its own, so the log text can be compared exactly. The default
 * logger is shared by the whole process, so the one found at the start is put back after the loop.
 */
#include "protocols/sftp_errors.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <cerrno>
#include <memory>
#include <sstream>

namespace tamsel {

// The answer is the step's own message, followed by the server's reason where its status names
// one; the log carries the cause in libssh2's names.
TEST(SftpErrors, TheAnswerAddsTheServersReasonAndTheLogNamesTheCause)
{
    struct Case {
        SftpFault fault;
        char const* answer;
        char const* logged;
    };
    // Statuses 4 and 99 give the user no reason to read, so the answer stays "mkdir failed" and
    // only the log tells them apart. The message "SFTP Protocol Error" appears in neither text,
    // while that of the socket timeout is added to the log line.
    Case const cases[] = {
        { { LIBSSH2_ERROR_SFTP_PROTOCOL, LIBSSH2_FX_NO_SUCH_FILE, 0, "SFTP Protocol Error" },
            "mkdir failed: no such file or folder", "SFTP: mkdir failed: LIBSSH2_FX_NO_SUCH_FILE (status 2)" },
        { { LIBSSH2_ERROR_SFTP_PROTOCOL, LIBSSH2_FX_PERMISSION_DENIED, 0, {} }, "mkdir failed: permission denied",
            "SFTP: mkdir failed: LIBSSH2_FX_PERMISSION_DENIED (status 3)" },
        { { LIBSSH2_ERROR_SFTP_PROTOCOL, LIBSSH2_FX_FILE_ALREADY_EXISTS, 0, {} },
            "mkdir failed: a file or folder of that name already exists",
            "SFTP: mkdir failed: LIBSSH2_FX_FILE_ALREADY_EXISTS (status 11)" },
        { { LIBSSH2_ERROR_SFTP_PROTOCOL, LIBSSH2_FX_FAILURE, 0, {} }, "mkdir failed",
            "SFTP: mkdir failed: LIBSSH2_FX_FAILURE (status 4)" },
        { { LIBSSH2_ERROR_SFTP_PROTOCOL, 99, 0, {} }, "mkdir failed", "SFTP: mkdir failed: unknown SFTP status (status 99)" },
        { { LIBSSH2_ERROR_SOCKET_TIMEOUT, LIBSSH2_FX_OK, 0, "Timed out waiting on socket" }, "mkdir failed",
            "SFTP: mkdir failed: LIBSSH2_ERROR_SOCKET_TIMEOUT: Timed out waiting on socket" },
        { { -1000, LIBSSH2_FX_OK, 0, {} }, "mkdir failed", "SFTP: mkdir failed: libssh2 error -1000" },
        { SftpFault::from_os(ENOENT), "mkdir failed", "SFTP: mkdir failed: No such file or directory (os error 2)" },
        { {}, "mkdir failed", "SFTP: mkdir failed: no cause reported" },
    };
    auto previous = spdlog::default_logger();
    for (auto const& c : cases) {
        std::ostringstream out;
        auto logger = std::make_shared<spdlog::logger>("capture", std::make_shared<spdlog::sinks::ostream_sink_st>(out));
        // Only the message itself, without time or level; the sink still ends it with a newline,
        // which the comparison below adds.
        logger->set_pattern("%v");
        spdlog::set_default_logger(logger);
        EXPECT_EQ(sftp_failure("mkdir failed", c.fault), c.answer);
        EXPECT_EQ(out.str(), std::string(c.logged) + "\n");
    }
    // The last capture logger refers to a stream that ended with its pass of the loop, so later
    // logging must not reach it.
    spdlog::set_default_logger(previous);
}

}
