// Which failures a retry over a new connection may cure: those of the way to the server, never a
// server's refusal or a local failure.
#include "protocols/network_faults.hpp"
#include "protocols/sftp_errors.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace tamsel {

namespace {

// A fault that carries only a libssh2 session error. The status stays at LIBSSH2_FX_OK, so the
// verdict has to come from the error code.
SftpFault session_fault(int error)
{
    return { error, LIBSSH2_FX_OK, 0, {}, {} };
}

// libssh2 reports LIBSSH2_ERROR_SFTP_PROTOCOL when the server answered with an SFTP status, so the
// error code is the same for each of these faults and only the status tells them apart.
SftpFault status_fault(unsigned long status)
{
    return { LIBSSH2_ERROR_SFTP_PROTOCOL, status, 0, {}, {} };
}

}

TEST(NetworkFaults, SftpFailuresOfTheConnectionAreTheNetworksOthersAreNot)
{
    struct Case {
        char const* name;
        SftpFault fault;
        bool network;
    };
    // The faults come from three sources: session errors, server statuses and errno values. None
    // can be judged by its source alone: a lost connection and a missing file are both statuses,
    // and ECONNREFUSED and ENOSPC are both errno values. A fault with nothing set counts as not
    // the network's, so an unknown cause does not lead to a retry.
    Case const cases[] = {
        { "reset while reading", session_fault(LIBSSH2_ERROR_SOCKET_RECV), true },
        { "closed while sending", session_fault(LIBSSH2_ERROR_SOCKET_SEND), true },
        { "server disconnected", session_fault(LIBSSH2_ERROR_SOCKET_DISCONNECT), true },
        { "silent past the stall limit", session_fault(LIBSSH2_ERROR_TIMEOUT), true },
        { "no banner from a restarting server", session_fault(LIBSSH2_ERROR_BANNER_RECV), true },
        { "connection lost status", status_fault(LIBSSH2_FX_CONNECTION_LOST), true },
        { "connect refused", SftpFault::from_os(ECONNREFUSED), true },
        { "connect timed out", SftpFault::from_os(ETIMEDOUT), true },
        { "no route", SftpFault::from_os(EHOSTUNREACH), true },
        { "login refused", session_fault(LIBSSH2_ERROR_AUTHENTICATION_FAILED), false },
        { "host key refused", session_fault(LIBSSH2_ERROR_HOSTKEY_SIGN), false },
        { "no such file", status_fault(LIBSSH2_FX_NO_SUCH_FILE), false },
        { "no such path", status_fault(LIBSSH2_FX_NO_SUCH_PATH), false },
        { "permission denied", status_fault(LIBSSH2_FX_PERMISSION_DENIED), false },
        { "server disk full", status_fault(LIBSSH2_FX_NO_SPACE_ON_FILESYSTEM), false },
        { "quota exceeded", status_fault(LIBSSH2_FX_QUOTA_EXCEEDED), false },
        { "plain failure", status_fault(LIBSSH2_FX_FAILURE), false },
        { "local disk full", SftpFault::from_os(ENOSPC), false },
        { "local permission", SftpFault::from_os(EACCES), false },
        { "nothing said", SftpFault {}, false },
    };
    for (auto const& c : cases)
        EXPECT_EQ(network_fault(c.fault), c.network) << c.name;
}

TEST(NetworkFaults, CurlResultsOfTheConnectionAreTheNetworksOthersAreNot)
{
    struct Case {
        CURLcode code;
        bool network;
    };
    // A transfer that ended short (CURLE_PARTIAL_FILE) or got no answer (CURLE_GOT_NOTHING) counts
    // as a broken connection. A host name that does not resolve does not, nor does a failed
    // certificate check or an abort by the program's own callback.
    Case const cases[] = {
        { CURLE_COULDNT_CONNECT, true },
        { CURLE_RECV_ERROR, true },
        { CURLE_SEND_ERROR, true },
        { CURLE_OPERATION_TIMEDOUT, true },
        { CURLE_GOT_NOTHING, true },
        { CURLE_PARTIAL_FILE, true },
        { CURLE_FTP_ACCEPT_TIMEOUT, true },
        { CURLE_OK, false },
        { CURLE_LOGIN_DENIED, false },
        { CURLE_REMOTE_FILE_NOT_FOUND, false },
        { CURLE_REMOTE_ACCESS_DENIED, false },
        { CURLE_REMOTE_DISK_FULL, false },
        { CURLE_UPLOAD_FAILED, false },
        { CURLE_WRITE_ERROR, false },
        { CURLE_QUOTE_ERROR, false },
        { CURLE_PEER_FAILED_VERIFICATION, false },
        { CURLE_COULDNT_RESOLVE_HOST, false },
        { CURLE_ABORTED_BY_CALLBACK, false },
    };
    for (auto const& c : cases)
        EXPECT_EQ(network_failure(c.code), c.network) << curl_easy_strerror(c.code);
}

// A report reaches the innermost watch of its own thread only.
TEST(NetworkFaults, AWatchSeesTheReportsOfItsScopeOnItsThread)
{
    note_network_fault(); // outside every watch: nowhere
    NetworkFaultWatch outer;
    EXPECT_FALSE(outer.seen());
    {
        // While this watch lives it takes the thread's reports in place of the outer one.
        NetworkFaultWatch inner;
        note_network_fault();
        EXPECT_TRUE(inner.seen());
    }
    // What the inner watch saw is not passed on when its scope ends.
    EXPECT_FALSE(outer.seen());
    // The join makes sure the report has been made before the check, so a false result means that
    // it went elsewhere and not that it came late.
    std::thread([] { note_network_fault(); }).join();
    EXPECT_FALSE(outer.seen());
    // With the inner watch gone, the outer one is the innermost again and receives this report.
    note_network_fault();
    EXPECT_TRUE(outer.seen());
}

}
