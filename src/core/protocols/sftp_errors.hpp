#pragma once

#include <libssh2.h>
#include <libssh2_sftp.h>

#include <string>
#include <string_view>

namespace tamsel {

// Why one step of an SFTP session failed, as far as anyone said: libssh2's error code for the
// session, the server's status when that code is an SFTP protocol error, or the errno of a
// local step. Read right after the failed call, under the session lock: the next call of any
// operation of the session overwrites libssh2's record.
struct SftpFault {
    int session_error { LIBSSH2_ERROR_NONE };
    unsigned long sftp_status { LIBSSH2_FX_OK };
    int os_error { 0 };
    // libssh2's own words for session_error, or the resolver's for a host name.
    std::string detail;
    // Why the connection is gone, when it is ("no data from the server for 30 s").
    std::string lost;

    [[nodiscard]] static SftpFault from_os(int errnum) { return { LIBSSH2_ERROR_NONE, LIBSSH2_FX_OK, errnum, {}, {} }; }
};

// What libssh2 records about the session's last failed call; `sftp` (may be null) adds the
// server's status of an SFTP protocol error.
[[nodiscard]] SftpFault read_fault(LIBSSH2_SESSION*, LIBSSH2_SFTP* sftp = nullptr);

// The names libssh2 gives its codes ("LIBSSH2_ERROR_SOCKET_TIMEOUT", "LIBSSH2_FX_NO_SUCH_FILE").
[[nodiscard]] std::string_view session_error_name(int);
[[nodiscard]] std::string_view sftp_status_name(unsigned long);

// What a failed step adds when the target is in the way: "mkdir failed: " + this.
inline constexpr char const* k_already_exists = "a file or folder of that name already exists";

// The one translation of an SFTP failure: answers the message the user sees for the failed step
// (`message`, such as "mkdir failed"), followed by the server's reason where its status names one
// ("mkdir failed: permission denied") or why the connection is lost ("read remote file failed: no
// data from the server for 30 s"), and logs it with the fault's cause in libssh2's names.
[[nodiscard]] std::string sftp_failure(std::string_view message, SftpFault const&);

}
