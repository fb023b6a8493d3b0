/*
 * Turns a failed libssh2 call into text, once for the log and once for the user. read_fault copies
 * the error out of the session while it still describes the failed call, and sftp_failure later
 * works from that copy alone, so it needs no session or lock. The log receives the precise cause
 * under libssh2's own constant names, looked up in two tables. The returned message carries only a
 * lost connection's reason or a plain-language status, and otherwise stays as the caller worded
 * it.
 */
#include "protocols/sftp_errors.hpp"
#include "platform/os_error.hpp"
#include "protocols/network_faults.hpp"
#include "protocols/session_log.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

namespace tamsel {

namespace {

// The code is signed because one type serves both tables: session errors are negative, SFTP
// statuses are not. The name views a string literal, so it can be handed out without a copy.
struct Name {
    long code;
    std::string_view name;
};

// The # operator takes its argument unexpanded, so the text is the constant's name while the first
// field is its value: LIBSSH2_ERROR_TIMEOUT becomes { -9, "LIBSSH2_ERROR_TIMEOUT" }.
#define TAMSEL_NAME(code) { code, #code }

// Order carries no meaning here. A code left out still reaches the log, as a bare number from
// cause_of.
constexpr Name k_session_errors[] = {
    TAMSEL_NAME(LIBSSH2_ERROR_SOCKET_NONE), TAMSEL_NAME(LIBSSH2_ERROR_BANNER_RECV),
    TAMSEL_NAME(LIBSSH2_ERROR_BANNER_SEND), TAMSEL_NAME(LIBSSH2_ERROR_INVALID_MAC),
    TAMSEL_NAME(LIBSSH2_ERROR_KEX_FAILURE), TAMSEL_NAME(LIBSSH2_ERROR_ALLOC),
    TAMSEL_NAME(LIBSSH2_ERROR_SOCKET_SEND), TAMSEL_NAME(LIBSSH2_ERROR_KEY_EXCHANGE_FAILURE),
    TAMSEL_NAME(LIBSSH2_ERROR_TIMEOUT), TAMSEL_NAME(LIBSSH2_ERROR_HOSTKEY_INIT),
    TAMSEL_NAME(LIBSSH2_ERROR_HOSTKEY_SIGN), TAMSEL_NAME(LIBSSH2_ERROR_DECRYPT),
    TAMSEL_NAME(LIBSSH2_ERROR_SOCKET_DISCONNECT), TAMSEL_NAME(LIBSSH2_ERROR_PROTO),
    TAMSEL_NAME(LIBSSH2_ERROR_PASSWORD_EXPIRED), TAMSEL_NAME(LIBSSH2_ERROR_FILE),
    TAMSEL_NAME(LIBSSH2_ERROR_METHOD_NONE), TAMSEL_NAME(LIBSSH2_ERROR_AUTHENTICATION_FAILED),
    TAMSEL_NAME(LIBSSH2_ERROR_PUBLICKEY_UNVERIFIED), TAMSEL_NAME(LIBSSH2_ERROR_CHANNEL_OUTOFORDER),
    TAMSEL_NAME(LIBSSH2_ERROR_CHANNEL_FAILURE), TAMSEL_NAME(LIBSSH2_ERROR_CHANNEL_REQUEST_DENIED),
    TAMSEL_NAME(LIBSSH2_ERROR_CHANNEL_UNKNOWN), TAMSEL_NAME(LIBSSH2_ERROR_CHANNEL_WINDOW_EXCEEDED),
    TAMSEL_NAME(LIBSSH2_ERROR_CHANNEL_PACKET_EXCEEDED), TAMSEL_NAME(LIBSSH2_ERROR_CHANNEL_CLOSED),
    TAMSEL_NAME(LIBSSH2_ERROR_CHANNEL_EOF_SENT), TAMSEL_NAME(LIBSSH2_ERROR_SCP_PROTOCOL),
    TAMSEL_NAME(LIBSSH2_ERROR_ZLIB), TAMSEL_NAME(LIBSSH2_ERROR_SOCKET_TIMEOUT),
    TAMSEL_NAME(LIBSSH2_ERROR_SFTP_PROTOCOL), TAMSEL_NAME(LIBSSH2_ERROR_REQUEST_DENIED),
    TAMSEL_NAME(LIBSSH2_ERROR_METHOD_NOT_SUPPORTED), TAMSEL_NAME(LIBSSH2_ERROR_INVAL),
    TAMSEL_NAME(LIBSSH2_ERROR_INVALID_POLL_TYPE), TAMSEL_NAME(LIBSSH2_ERROR_PUBLICKEY_PROTOCOL),
    TAMSEL_NAME(LIBSSH2_ERROR_EAGAIN), TAMSEL_NAME(LIBSSH2_ERROR_BUFFER_TOO_SMALL),
    TAMSEL_NAME(LIBSSH2_ERROR_BAD_USE), TAMSEL_NAME(LIBSSH2_ERROR_COMPRESS),
    TAMSEL_NAME(LIBSSH2_ERROR_OUT_OF_BOUNDARY), TAMSEL_NAME(LIBSSH2_ERROR_AGENT_PROTOCOL),
    TAMSEL_NAME(LIBSSH2_ERROR_SOCKET_RECV), TAMSEL_NAME(LIBSSH2_ERROR_ENCRYPT),
    TAMSEL_NAME(LIBSSH2_ERROR_BAD_SOCKET), TAMSEL_NAME(LIBSSH2_ERROR_KNOWN_HOSTS),
    TAMSEL_NAME(LIBSSH2_ERROR_CHANNEL_WINDOW_FULL), TAMSEL_NAME(LIBSSH2_ERROR_KEYFILE_AUTH_FAILED),
    TAMSEL_NAME(LIBSSH2_ERROR_RANDGEN),
};

constexpr Name k_sftp_statuses[] = {
    TAMSEL_NAME(LIBSSH2_FX_OK), TAMSEL_NAME(LIBSSH2_FX_EOF), TAMSEL_NAME(LIBSSH2_FX_NO_SUCH_FILE),
    TAMSEL_NAME(LIBSSH2_FX_PERMISSION_DENIED), TAMSEL_NAME(LIBSSH2_FX_FAILURE), TAMSEL_NAME(LIBSSH2_FX_BAD_MESSAGE),
    TAMSEL_NAME(LIBSSH2_FX_NO_CONNECTION), TAMSEL_NAME(LIBSSH2_FX_CONNECTION_LOST),
    TAMSEL_NAME(LIBSSH2_FX_OP_UNSUPPORTED), TAMSEL_NAME(LIBSSH2_FX_INVALID_HANDLE),
    TAMSEL_NAME(LIBSSH2_FX_NO_SUCH_PATH), TAMSEL_NAME(LIBSSH2_FX_FILE_ALREADY_EXISTS),
    TAMSEL_NAME(LIBSSH2_FX_WRITE_PROTECT), TAMSEL_NAME(LIBSSH2_FX_NO_MEDIA),
    TAMSEL_NAME(LIBSSH2_FX_NO_SPACE_ON_FILESYSTEM), TAMSEL_NAME(LIBSSH2_FX_QUOTA_EXCEEDED),
    TAMSEL_NAME(LIBSSH2_FX_UNKNOWN_PRINCIPAL), TAMSEL_NAME(LIBSSH2_FX_LOCK_CONFLICT),
    TAMSEL_NAME(LIBSSH2_FX_DIR_NOT_EMPTY), TAMSEL_NAME(LIBSSH2_FX_NOT_A_DIRECTORY),
    TAMSEL_NAME(LIBSSH2_FX_INVALID_FILENAME), TAMSEL_NAME(LIBSSH2_FX_LINK_LOOP),
};

#undef TAMSEL_NAME

template<std::size_t N>
std::string_view name_in(Name const (&names)[N], long code)
{
    // A linear search is enough, as it runs only when a failure is being reported.
    for (auto const& entry : names) {
        if (entry.code == code)
            return entry.name;
    }
    return {};
}

// The cause as the log shows it: the server's status, else libssh2's code and words, else the
// OS error; never a path or a secret.
std::string cause_of(SftpFault const& fault)
{
    // This session error only says that the server answered with a status, so the status is the
    // real cause: 3 gives "LIBSSH2_FX_PERMISSION_DENIED (status 3)".
    if (fault.session_error == LIBSSH2_ERROR_SFTP_PROTOCOL)
        return fmt::format("{} (status {})", sftp_status_name(fault.sftp_status), fault.sftp_status);
    if (fault.session_error != LIBSSH2_ERROR_NONE) {
        std::string text(session_error_name(fault.session_error));
        // The number stands in for a code the table lacks, so the log line still identifies the
        // error.
        if (text.empty())
            text = fmt::format("libssh2 error {}", fault.session_error);
        return fault.detail.empty() ? text : text + ": " + fault.detail;
    }
    // read_fault never fills os_error, so this applies to a fault whose maker set it and left the
    // session error at none.
    if (fault.os_error != 0)
        return os_error_message(fault.os_error);
    if (!fault.detail.empty())
        return fault.detail;
    return "no cause reported";
}

// What the server's status means to the user, for the statuses that say more than "failed";
// empty for the rest.
std::string_view readable_status(SftpFault const& fault)
{
    // Without this session error, sftp_status does not belong to the failure and must not be
    // translated.
    if (fault.session_error != LIBSSH2_ERROR_SFTP_PROTOCOL)
        return {};
    switch (fault.sftp_status) {
    case LIBSSH2_FX_NO_SUCH_FILE:
    case LIBSSH2_FX_NO_SUCH_PATH: return "no such file or folder";
    case LIBSSH2_FX_PERMISSION_DENIED:
    case LIBSSH2_FX_WRITE_PROTECT: return "permission denied";
    case LIBSSH2_FX_FILE_ALREADY_EXISTS: return k_already_exists;
    case LIBSSH2_FX_NO_SPACE_ON_FILESYSTEM: return "no space left on the server";
    case LIBSSH2_FX_QUOTA_EXCEEDED: return "the quota on the server is exceeded";
    case LIBSSH2_FX_DIR_NOT_EMPTY: return "the folder is not empty";
    case LIBSSH2_FX_NOT_A_DIRECTORY: return "not a folder";
    case LIBSSH2_FX_INVALID_FILENAME: return "the server refuses this name";
    case LIBSSH2_FX_OP_UNSUPPORTED: return "the server does not support this";
    // LIBSSH2_FX_FAILURE lands here too: it adds nothing to the caller's message, and the log
    // still names it.
    default: return {};
    }
}

}

// Call this before any other libssh2 call on the session, which could replace the last error;
// SftpChannel does so from its failure callbacks, with the session lock still held.
SftpFault read_fault(LIBSSH2_SESSION* session, LIBSSH2_SFTP* sftp)
{
    SftpFault fault;
    char* message = nullptr;
    // With the last argument 0, libssh2 lends its own buffer: it must not be freed, and the text
    // is copied below because a later error may change it.
    fault.session_error = libssh2_session_last_error(session, &message, nullptr, 0);
    if (message)
        fault.detail = message;
    // The channel is null when opening it is what failed. For other session errors the channel's
    // last status could stem from an earlier request.
    if (fault.session_error == LIBSSH2_ERROR_SFTP_PROTOCOL && sftp)
        fault.sftp_status = libssh2_sftp_last_error(sftp);
    return fault;
}

std::string_view session_error_name(int code)
{
    return name_in(k_session_errors, code);
}

std::string_view sftp_status_name(unsigned long status)
{
    auto name = name_in(k_sftp_statuses, static_cast<long>(status));
    // Never empty, unlike session_error_name, so callers can print it unchecked.
    return name.empty() ? "unknown SFTP status" : name;
}

// Besides building the message, this logs and may record a network fault, so call it once per
// failure.
std::string sftp_failure(std::string_view message, SftpFault const& fault)
{
    auto cause = cause_of(fault);
    spdlog::warn("SFTP: {}: {}", message, cause);
    // The connection's own log gets the cause too, in libssh2's names.
    SessionLogScope::current().error(fmt::format("{}: {}", message, cause));
    if (!fault.lost.empty() || network_fault(fault))
        note_network_fault();
    // The reason for a lost connection outranks the status. Otherwise status 14 with "Upload
    // failed" gives "Upload failed: no space left on the server".
    if (!fault.lost.empty())
        return fmt::format("{}: {}", message, fault.lost);
    auto readable = readable_status(fault);
    return readable.empty() ? std::string(message) : fmt::format("{}: {}", message, readable);
}

}
