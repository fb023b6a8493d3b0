/*
 * Plays an FTP server on loopback sockets, with content, stalls and hang-ups taken from a script.
 * One thread accepts control connections and gives each a thread of its own, which reads commands
 * line by line and answers them; data travels over a second port opened by PASV. Waits for new
 * clients and commands are cut into polls of 200 milliseconds that recheck m_stopping, and the
 * destructor relies on this to join the threads.
 */
#include "support/scripted_ftp.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

namespace tamsel::test {

namespace {

// Port 0 in the address lets the kernel choose; the number it chose is stored in `port`. The
// caller owns the returned descriptor.
int listen_on_loopback(std::uint16_t& port)
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 8) != 0
        || ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        throw std::runtime_error("cannot listen on 127.0.0.1");
    port = ntohs(address.sin_port);
    return fd;
}

// send() may take only part of the data, so this repeats until none is left. With MSG_NOSIGNAL a
// vanished client gives false, where SIGPIPE would end the test process.
bool send_all(int fd, std::string_view data)
{
    while (!data.empty()) {
        ssize_t sent = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (sent <= 0)
            return false;
        data.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
}

// Waits for a connection on `fd` for at most ten seconds; -1 when none came.
int accept_within(int fd, int milliseconds = 10000)
{
    pollfd waiting { fd, POLLIN, 0 };
    if (::poll(&waiting, 1, milliseconds) <= 0)
        return -1;
    return ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
}

}

ScriptedFtpServer::ScriptedFtpServer(Script script)
    : m_script(std::move(script))
    , m_listener(listen_on_loopback(m_port))
    , m_thread([this] { serve(); })
{
}

ScriptedFtpServer::~ScriptedFtpServer()
{
    // The flag has to be set before the joins, as the loops end on it. The accepting thread is
    // joined first: only it adds conversations, so afterwards the list can be walked without its
    // lock.
    m_stopping = true;
    ::shutdown(m_listener, SHUT_RDWR);
    m_thread.join();
    for (auto& conversation : m_conversations)
        conversation.join();
    ::close(m_listener);
}

void ScriptedFtpServer::serve()
{
    while (!m_stopping) {
        int control = accept_within(m_listener, 200);
        if (control < 0)
            continue;
        ++m_connections;
        std::lock_guard lock(m_conversations_mutex);
        m_conversations.emplace_back([this, control] {
            converse(control);
            ::close(control);
        });
    }
}

// Incoming bytes are read and dropped, so that the client's hang-up shows as a recv() of 0 and
// ends the silence.
void ScriptedFtpServer::stay_silent(int fd) const
{
    while (!m_stopping) {
        pollfd waiting { fd, POLLIN, 0 };
        if (::poll(&waiting, 1, 200) <= 0)
            continue;
        char buffer[4096];
        if (::recv(fd, buffer, sizeof buffer, 0) <= 0)
            return;
    }
}

// Holds one control conversation until the client leaves, the script cuts it off or the server
// stops; the caller closes `control`. One recv() may bring half a command or several, so bytes
// collect in `received` and a command is taken out once its line end has arrived.
void ScriptedFtpServer::converse(int control)
{
    if (!send_all(control, "220 scripted\r\n"))
        return;
    int passive = -1;
    std::string received;
    auto reply = [&](std::string const& text) { return send_all(control, text + "\r\n"); };
    while (!m_stopping) {
        auto end = received.find("\r\n");
        if (end == std::string::npos) {
            pollfd waiting { control, POLLIN, 0 };
            if (::poll(&waiting, 1, 200) == 0)
                continue;
            char buffer[1024];
            ssize_t got = ::recv(control, buffer, sizeof buffer, 0);
            if (got <= 0)
                break;
            received.append(buffer, static_cast<std::size_t>(got));
            continue;
        }
        std::string line = received.substr(0, end);
        received.erase(0, end + 2);
        // A command without an argument has no space, and substr() then takes the whole line. The
        // comparison is case-sensitive, so "user" would get the 502.
        std::string verb = line.substr(0, line.find(' '));
        if (m_script.hang_up_at.contains(verb)) {
            std::lock_guard lock(m_hung_up_mutex);
            // insert() reports true only the first time a verb is met on this server, across all
            // its connections. A client that connects again and repeats the command is therefore
            // answered.
            if (m_hung_up.insert(verb).second)
                break;
        }
        if (m_script.silent_at.contains(verb)) {
            stay_silent(control);
            break;
        }
        // The announced size may differ from the real one, so SIZE and the 150 reply can promise
        // more or fewer bytes than are sent.
        std::uint64_t announced = m_script.announced_size.value_or(m_script.content.size());
        bool ok = true;
        if (verb == "USER") {
            ok = reply("331 any password");
        } else if (verb == "PASS") {
            ok = reply("230 logged in");
        } else if (verb == "PWD") {
            ok = reply("257 \"/\"");
        } else if (verb == "TYPE" || verb == "NOOP") {
            ok = reply("200 ok");
        } else if (verb == "SIZE") {
            ok = reply("213 " + std::to_string(announced));
        } else if (verb == "PASV") {
            std::uint16_t port = 0;
            // A repeated PASV replaces the earlier data port, whose listener would otherwise stay
            // open.
            if (passive >= 0)
                ::close(passive);
            passive = listen_on_loopback(port);
            // The reply carries the port as two bytes, high one first: 50000 becomes 195,80, since
            // 195 * 256 + 80 = 50000.
            ok = reply("227 Entering Passive Mode (127,0,0,1," + std::to_string(port >> 8) + "," + std::to_string(port & 0xFF) + ")");
        } else if (verb == "LIST" || verb == "RETR") {
            bool listing = verb == "LIST";
            ok = reply(listing ? "150 here it comes"
                               : "150 Opening BINARY mode data connection for file (" + std::to_string(announced) + " bytes).");
            // A client may connect before or after the 150 reply; an early connection waits in the
            // listener's queue until it is accepted here.
            int data = passive >= 0 ? accept_within(passive) : -1;
            if (data >= 0) {
                if (listing) {
                    std::string piece;
                    bool more = true;
                    while (more && !m_stopping) {
                        piece.clear();
                        // The callback fills `piece` and answers whether more follows, so the last
                        // piece is still sent. Without a callback the listing is empty.
                        more = m_script.listing ? m_script.listing(piece) : false;
                        if (!send_all(data, piece))
                            break;
                    }
                } else if (m_script.stall_download_after) {
                    // A limit above the content's size sends all of it. The data connection then
                    // stays open without another byte until the client closes it or the server
                    // stops, and the conversation ends with no 226.
                    auto sent = std::min<std::size_t>(*m_script.stall_download_after, m_script.content.size());
                    if (send_all(data, std::string_view(m_script.content).substr(0, sent)))
                        stay_silent(data);
                    ::close(data);
                    break;
                } else {
                    (void)send_all(data, m_script.content);
                }
                ::close(data);
            }
            ok = ok && reply("226 done");
        } else if (verb == "QUIT") {
            (void)reply("221 bye");
            break;
        } else {
            ok = reply("502 not here");
        }
        if (!ok)
            break;
    }
    if (passive >= 0)
        ::close(passive);
}

}
