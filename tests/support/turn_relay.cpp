#include "support/turn_relay.hpp"

#include <algorithm>
#include <deque>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace tamsel::test {

namespace {

using Clock = std::chrono::steady_clock;

struct Chunk {
    Clock::time_point due;
    std::string bytes;
};

sockaddr_in loopback(std::uint16_t port)
{
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    return address;
}

bool send_all(int fd, std::string const& bytes)
{
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        auto n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

// Sends the chunks that are due; answers how many went, or -1 when the peer is gone.
int deliver(std::deque<Chunk>& queue, int fd, Clock::time_point now)
{
    int delivered = 0;
    while (!queue.empty() && queue.front().due <= now) {
        if (!send_all(fd, queue.front().bytes))
            return -1;
        queue.pop_front();
        ++delivered;
    }
    return delivered;
}

}

TurnRelay::TurnRelay(std::uint16_t target, std::chrono::milliseconds one_way)
    : m_target(target)
    , m_one_way(one_way)
{
    if (::pipe2(m_stop, O_CLOEXEC) != 0)
        throw std::runtime_error("cannot make the relay's pipe");
    m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    auto address = loopback(0);
    socklen_t length = sizeof address;
    if (m_listener < 0 || ::bind(m_listener, reinterpret_cast<sockaddr*>(&address), length) != 0
        || ::listen(m_listener, 16) != 0 || ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        throw std::runtime_error("the relay cannot listen on 127.0.0.1");
    m_port = ntohs(address.sin_port);
    m_acceptor = std::thread([this] { accept_clients(); });
}

TurnRelay::~TurnRelay()
{
    char byte = 0;
    (void)!::write(m_stop[1], &byte, 1);
    m_acceptor.join();
    for (auto& thread : m_threads)
        thread.join();
    ::close(m_listener);
    ::close(m_stop[0]);
    ::close(m_stop[1]);
}

void TurnRelay::settle() const
{
    auto quiet = 4 * m_one_way;
    while (Clock::now() - Clock::time_point(Clock::duration(m_last_moved.load())) < quiet)
        std::this_thread::sleep_for(m_one_way);
}

std::size_t TurnRelay::turns()
{
    settle();
    return m_turns.load();
}

void TurnRelay::reset()
{
    settle();
    m_turns = 0;
    ++m_epoch;
}

void TurnRelay::accept_clients()
{
    for (;;) {
        pollfd fds[2] = { { m_listener, POLLIN, 0 }, { m_stop[0], POLLIN, 0 } };
        if (::poll(fds, 2, -1) < 0 || fds[1].revents != 0)
            return;
        int client = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0)
            continue;
        int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        auto address = loopback(m_target);
        if (server < 0 || ::connect(server, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            ::close(client);
            if (server >= 0)
                ::close(server);
            continue;
        }
        std::lock_guard lock(m_threads_mutex);
        m_threads.emplace_back([this, client, server] { relay(client, server); });
    }
}

void TurnRelay::relay(int client, int server)
{
    std::deque<Chunk> to_server;
    std::deque<Chunk> to_client;
    bool client_open = true;
    bool server_open = true;
    bool server_shut = false;
    bool client_shut = false;
    // Something from the server reached the client since the client last sent.
    bool answered = false;
    std::uint64_t epoch = m_epoch.load();
    std::string buffer(64 * 1024, '\0');
    auto moved = [&](Clock::time_point at) { m_last_moved = at.time_since_epoch().count(); };
    for (;;) {
        auto now = Clock::now();
        int to_server_sent = deliver(to_server, server, now);
        int to_client_sent = deliver(to_client, client, now);
        if (to_server_sent < 0 || to_client_sent < 0)
            break;
        answered = answered || to_client_sent > 0;
        if (to_server_sent > 0 || to_client_sent > 0)
            moved(now);
        // An end of stream goes on once what came before it has.
        if (!client_open && to_server.empty() && !server_shut) {
            ::shutdown(server, SHUT_WR);
            server_shut = true;
        }
        if (!server_open && to_client.empty() && !client_shut) {
            ::shutdown(client, SHUT_WR);
            client_shut = true;
        }
        if (server_shut && client_shut)
            break;

        int timeout = -1;
        for (auto const* queue : { &to_server, &to_client }) {
            if (queue->empty())
                continue;
            auto wait = std::chrono::ceil<std::chrono::milliseconds>(queue->front().due - now).count();
            timeout = timeout < 0 ? static_cast<int>(wait) : std::min(timeout, static_cast<int>(wait));
        }
        pollfd fds[3] = { { client_open ? client : -1, POLLIN, 0 }, { server_open ? server : -1, POLLIN, 0 },
            { m_stop[0], POLLIN, 0 } };
        if (::poll(fds, 3, std::max(timeout, timeout < 0 ? -1 : 0)) < 0 || fds[2].revents != 0)
            break;
        now = Clock::now();
        if (epoch != m_epoch.load()) {
            epoch = m_epoch.load();
            answered = true;
        }
        if (fds[0].revents != 0 || fds[1].revents != 0)
            moved(now);
        if (fds[0].revents != 0) {
            auto n = ::recv(client, buffer.data(), buffer.size(), 0);
            if (n <= 0) {
                client_open = false;
            } else {
                if (answered)
                    ++m_turns;
                answered = false;
                to_server.push_back({ now + m_one_way, buffer.substr(0, static_cast<std::size_t>(n)) });
            }
        }
        if (fds[1].revents != 0) {
            auto n = ::recv(server, buffer.data(), buffer.size(), 0);
            if (n <= 0)
                server_open = false;
            else
                to_client.push_back({ now + m_one_way, buffer.substr(0, static_cast<std::size_t>(n)) });
        }
    }
    ::close(client);
    ::close(server);
}

}
