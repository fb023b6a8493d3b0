/*
 * Sorts socket, libssh2 and libcurl errors into network failures and the rest; a code not listed
 * counts as the rest. Separately, a thread-local pointer heads a chain of nested watches, and a
 * report sets the flag of the head alone.
 */
#include "protocols/network_faults.hpp"
#include "protocols/sftp_errors.hpp"

#include <cerrno>

namespace tamsel {

namespace {

thread_local NetworkFaultWatch* t_watch = nullptr;

}

bool network_errno(int error)
{
    switch (error) {
    case ECONNREFUSED:
    case ECONNRESET:
    case ECONNABORTED:
    case ETIMEDOUT:
    case EHOSTUNREACH:
    case ENETUNREACH:
    case ENETDOWN:
    case ENETRESET:
    case EHOSTDOWN:
    case EPIPE:
    case ENOTCONN:
        return true;
    default:
        return false;
    }
}

bool network_fault(SftpFault const& fault)
{
    switch (fault.session_error) {
    case LIBSSH2_ERROR_SOCKET_NONE:
    case LIBSSH2_ERROR_BANNER_RECV:
    case LIBSSH2_ERROR_BANNER_SEND:
    case LIBSSH2_ERROR_SOCKET_SEND:
    case LIBSSH2_ERROR_SOCKET_RECV:
    case LIBSSH2_ERROR_SOCKET_DISCONNECT:
    case LIBSSH2_ERROR_SOCKET_TIMEOUT:
    case LIBSSH2_ERROR_TIMEOUT:
    case LIBSSH2_ERROR_BAD_SOCKET:
        return true;
    // The server's status decides here: LIBSSH2_FX_CONNECTION_LOST gives true,
    // LIBSSH2_FX_PERMISSION_DENIED false.
    case LIBSSH2_ERROR_SFTP_PROTOCOL:
        return fault.sftp_status == LIBSSH2_FX_NO_CONNECTION || fault.sftp_status == LIBSSH2_FX_CONNECTION_LOST;
    // With no libssh2 error the errno decides: ECONNREFUSED gives true, 0 reaches the default and
    // gives false.
    case LIBSSH2_ERROR_NONE:
        return network_errno(fault.os_error);
    default:
        return false;
    }
}

bool network_failure(CURLcode code)
{
    switch (code) {
    case CURLE_COULDNT_CONNECT:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_FTP_ACCEPT_FAILED:
    case CURLE_FTP_ACCEPT_TIMEOUT:
    case CURLE_FTP_CANT_GET_HOST:
    case CURLE_FTP_WEIRD_SERVER_REPLY:
    case CURLE_SSL_CONNECT_ERROR:
        return true;
    default:
        return false;
    }
}

NetworkFaultWatch::NetworkFaultWatch()
    : m_outer(t_watch)
{
    t_watch = this;
}

NetworkFaultWatch::~NetworkFaultWatch()
{
    // Watches must end in reverse order on the thread that made them, or t_watch is left pointing
    // at a destroyed one.
    t_watch = m_outer;
}

void note_network_fault()
{
    if (t_watch)
        t_watch->m_seen = true;
}

}
