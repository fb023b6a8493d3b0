/*
 * Holds a loopback TCP socket that listens without ever answering. The kernel completes
 * connections by itself, so clients get through although nothing is accepted until
 * anyone_connected() takes one from the queue.
 */
#include "support/listener.hpp"

#include <netinet/in.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace tamsel::test {

SilentListener::SilentListener()
{
    // Non-blocking, so accept() in anyone_connected() fails at once when the queue is empty
    // instead of waiting for a client.
    m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    // The port stays 0, which lets the kernel pick a free one; getsockname() then reads it back.
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (m_fd < 0 || ::bind(m_fd, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(m_fd, 8) != 0
        || ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        if (m_fd >= 0)
            ::close(m_fd);
        throw std::runtime_error("cannot listen on 127.0.0.1");
    }
    m_port = ntohs(address.sin_port);
}

SilentListener::~SilentListener()
{
    ::close(m_fd);
}

bool SilentListener::anyone_connected() const
{
    int peer = ::accept(m_fd, nullptr, nullptr);
    if (peer < 0)
        return false;
    ::close(peer);
    return true;
}

std::uint16_t closed_port()
{
    SilentListener listener;
    return listener.port();
}

}
