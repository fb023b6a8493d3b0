// A TCP proxy on 127.0.0.1 that holds every chunk it relays for a fixed time in each direction,
// so a loopback connection behaves like a long link: the round trip grows by twice the delay
// while the throughput stays whatever the two ends can do (nothing is paced or dropped).
//
// Usage: tamsel_delay_proxy TARGET_PORT ONE_WAY_DELAY_MS
// Prints "port=N" once it listens on a free port; runs until killed.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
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
// chunk when its delay has passed.
class Direction {
public:
    Direction(int from, int to, std::chrono::microseconds delay)
        : m_from(from)
        , m_to(to)
        , m_delay(delay)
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
            m_chunks.push_back({ Clock::now() + m_delay, std::move(buffer) });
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

void relay(int client, std::uint16_t target_port, std::chrono::microseconds delay)
{
    int server = connect_to(target_port);
    if (server < 0) {
        ::close(client);
        return;
    }
    no_delay(client);
    no_delay(server);
    Direction up(client, server, delay);
    Direction down(server, client, delay);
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

}

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s TARGET_PORT ONE_WAY_DELAY_MS\n", argv[0]);
        return 2;
    }
    auto target_port = static_cast<std::uint16_t>(std::atoi(argv[1]));
    auto delay = std::chrono::microseconds(static_cast<long>(std::atof(argv[2]) * 1000));

    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(listener, 16) != 0
        || ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        std::perror("listen");
        return 1;
    }
    std::printf("port=%u\n", ntohs(address.sin_port));
    std::fflush(stdout);
    for (;;) {
        int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) {
            if (errno == EINTR)
                continue;
            std::perror("accept");
            return 1;
        }
        std::thread(relay, client, target_port, delay).detach();
    }
}
