// A TCP proxy on loopback that holds every chunk it relays for a fixed time in each direction,
// so a loopback connection behaves like a long link: the round trip grows by twice the delay
// while the throughput stays whatever the two ends can do (nothing is paced or dropped).
//
// Usage:
//   tamsel_delay_proxy TARGET_PORT ONE_WAY_DELAY_MS [--connect-rtt]
//       listens on a free port of 127.0.0.1 and prints "port=N"
//   tamsel_delay_proxy --mirror ADDRESS PORTS ONE_WAY_DELAY_MS [--connect-rtt]
//       listens on ADDRESS (e.g. 127.0.0.2) at every port of PORTS ("2121,30000-30099"), each
//       relayed to the same port of 127.0.0.1, and prints "ready". This covers FTP: the data
//       connections go to the control connection's address at the port the server names.
// --connect-rtt: a new connection costs the round trip of TCP's handshake on a real link (the
// client's first bytes arrive three delays after its connect, the server's four), which matters
// for FTP's connection per file and for opening sessions.
// After that, one line "connection PORT" per accepted connection; runs until killed.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <poll.h>

#include <cerrno>
#include <chrono>
#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Bounds the data held per direction; the sender's own windows keep it far below this.
constexpr std::size_t k_max_held = 256u << 20;
constexpr std::size_t k_read_size = 256u << 10;

struct Chunk {
    Clock::time_point due;
    std::vector<char> bytes; // empty: the sender closed its side
};

// One direction of one connection: a reader that stamps chunks and a writer that sends each
// chunk when its delay has passed. Nothing leaves before `not_before` plus the delay (the
// handshake a real link would still be doing).
class Direction {
public:
    Direction(int from, int to, std::chrono::microseconds delay, Clock::time_point not_before)
        : m_from(from)
        , m_to(to)
        , m_delay(delay)
        , m_not_before(not_before)
    {
    }

    void read_loop()
    {
        for (;;) {
            std::vector<char> buffer(k_read_size);
            ssize_t got = ::read(m_from, buffer.data(), buffer.size());
            if (got < 0 && errno == EINTR)
                continue;
            buffer.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
            std::unique_lock lock(m_mutex);
            m_room.wait(lock, [&] { return m_held < k_max_held; });
            m_held += buffer.size();
            bool closing = buffer.empty();
            m_chunks.push_back({ std::max(Clock::now(), m_not_before) + m_delay, std::move(buffer) });
            m_ready.notify_one();
            if (closing)
                return;
        }
    }

    void write_loop()
    {
        for (;;) {
            Chunk chunk;
            {
                std::unique_lock lock(m_mutex);
                m_ready.wait(lock, [&] { return !m_chunks.empty(); });
                chunk = std::move(m_chunks.front());
                m_chunks.pop_front();
            }
            std::this_thread::sleep_until(chunk.due);
            if (chunk.bytes.empty()) {
                ::shutdown(m_to, SHUT_WR);
                return;
            }
            std::size_t done = 0;
            while (done < chunk.bytes.size()) {
                ssize_t sent = ::send(m_to, chunk.bytes.data() + done, chunk.bytes.size() - done, MSG_NOSIGNAL);
                if (sent < 0 && errno == EINTR)
                    continue;
                if (sent <= 0) {
                    ::shutdown(m_from, SHUT_RD);
                    return;
                }
                done += static_cast<std::size_t>(sent);
            }
            std::lock_guard lock(m_mutex);
            m_held -= chunk.bytes.size();
            m_room.notify_one();
        }
    }

private:
    int m_from;
    int m_to;
    std::chrono::microseconds m_delay;
    Clock::time_point m_not_before;
    std::mutex m_mutex;
    std::condition_variable m_ready;
    std::condition_variable m_room;
    std::deque<Chunk> m_chunks;
    std::size_t m_held { 0 };
};

int connect_to(std::uint16_t port)
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

void no_delay(int fd)
{
    int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

void relay(int client, std::uint16_t target_port, std::chrono::microseconds delay, bool connect_rtt)
{
    auto accepted = Clock::now();
    int server = connect_to(target_port);
    if (server < 0) {
        ::close(client);
        return;
    }
    no_delay(client);
    no_delay(server);
    // On a real link the client's connect returns after SYN and SYN-ACK (two delays) and the
    // server's accept after the final ACK (three).
    auto up_start = connect_rtt ? accepted + 2 * delay : accepted;
    auto down_start = connect_rtt ? accepted + 3 * delay : accepted;
    Direction up(client, server, delay, up_start);
    Direction down(server, client, delay, down_start);
    std::thread threads[] = {
        std::thread([&] { up.read_loop(); }),
        std::thread([&] { up.write_loop(); }),
        std::thread([&] { down.read_loop(); }),
        std::thread([&] { down.write_loop(); }),
    };
    for (auto& thread : threads)
        thread.join();
    ::close(client);
    ::close(server);
}

struct Listener {
    int fd;
    std::uint16_t target_port;
};

// Listens on address:port (port 0: any free one); answers the socket, or -1.
int listen_on(std::string const& address_text, std::uint16_t port)
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    if (::inet_pton(AF_INET, address_text.c_str(), &address.sin_addr) != 1 || !address_text.starts_with("127.")) {
        std::fprintf(stderr, "not a loopback address: %s\n", address_text.c_str());
        ::close(fd);
        return -1;
    }
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 64) != 0) {
        std::fprintf(stderr, "cannot listen on %s:%u: %s\n", address_text.c_str(), port, std::strerror(errno));
        ::close(fd);
        return -1;
    }
    return fd;
}

std::uint16_t local_port(int fd)
{
    sockaddr_in address {};
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
}

// "2121,30000-30099" -> every port named; empty on a malformed list.
std::vector<std::uint16_t> parse_ports(std::string_view text)
{
    std::vector<std::uint16_t> ports;
    while (!text.empty()) {
        auto comma = text.find(',');
        auto item = text.substr(0, comma);
        text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
        auto dash = item.find('-');
        long first = std::atol(std::string(item.substr(0, dash)).c_str());
        long last = dash == std::string_view::npos ? first : std::atol(std::string(item.substr(dash + 1)).c_str());
        if (first <= 0 || last > 65535 || last < first)
            return {};
        for (long port = first; port <= last; ++port)
            ports.push_back(static_cast<std::uint16_t>(port));
    }
    return ports;
}

int usage(char const* name)
{
    std::fprintf(stderr,
        "usage: %s TARGET_PORT ONE_WAY_DELAY_MS [--connect-rtt]\n"
        "       %s --mirror ADDRESS PORTS ONE_WAY_DELAY_MS [--connect-rtt]\n",
        name, name);
    return 2;
}

}

int main(int argc, char** argv)
{
    std::vector<std::string> args(argv + 1, argv + argc);
    bool connect_rtt = std::erase(args, "--connect-rtt") > 0;
    bool mirror = !args.empty() && args[0] == "--mirror";
    if (args.size() != (mirror ? 4u : 2u))
        return usage(argv[0]);
    auto delay = std::chrono::microseconds(static_cast<long>(std::atof(args.back().c_str()) * 1000));

    std::vector<Listener> listeners;
    if (mirror) {
        auto ports = parse_ports(args[2]);
        if (ports.empty())
            return usage(argv[0]);
        for (auto port : ports) {
            int fd = listen_on(args[1], port);
            if (fd < 0)
                return 1;
            listeners.push_back({ fd, port });
        }
        std::printf("ready\n");
    } else {
        auto target_port = static_cast<std::uint16_t>(std::atoi(args[0].c_str()));
        int fd = listen_on("127.0.0.1", 0);
        if (fd < 0 || target_port == 0)
            return fd < 0 ? 1 : usage(argv[0]);
        listeners.push_back({ fd, target_port });
        std::printf("port=%u\n", local_port(fd));
    }
    std::fflush(stdout);

    std::vector<pollfd> polled;
    for (auto const& listener : listeners)
        polled.push_back({ listener.fd, POLLIN, 0 });
    for (;;) {
        if (::poll(polled.data(), polled.size(), -1) < 0) {
            if (errno == EINTR)
                continue;
            std::perror("poll");
            return 1;
        }
        for (std::size_t i = 0; i < polled.size(); ++i) {
            if (!(polled[i].revents & POLLIN))
                continue;
            int client = ::accept4(polled[i].fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) {
                if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED)
                    continue;
                std::perror("accept");
                return 1;
            }
            // Counted by the benchmark: proof that a client's connections went through here.
            std::printf("connection %u\n", local_port(polled[i].fd));
            std::fflush(stdout);
            std::thread(relay, client, listeners[i].target_port, delay, connect_rtt).detach();
        }
    }
}
