#include "protocols/sftp_session.hpp"
#include "platform/fifo_lock.hpp"
#include "platform/os_error.hpp"
#include "platform/paths.hpp"
#include "platform/unique_fd.hpp"
#include "platform/utf8.hpp"

#include <fmt/format.h>
#include <libssh2.h>
#include <libssh2_sftp.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <limits>
#include <mutex>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <optional>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tamsel {

namespace {

using Clock = std::chrono::steady_clock;

// libssh2 keeps about four request buffers of reads in flight and sends as many 30,000-byte
// write packets as the buffer holds, so the buffer size sets the pipeline depth.
constexpr std::size_t k_request_size = 70 * 30'000;
// An upload refills its buffer once half of it is acknowledged, so twice the request size keeps
// at least a whole request size unacknowledged: enough to fill the server's channel window.
constexpr std::size_t k_upload_buffer_size = 2 * k_request_size;
// A channel moves at most the server's window (OpenSSH: 2 MiB) per round trip. Uploads at least
// this large go over two channels, each with a window of its own; below it the second channel's
// set-up costs more than it brings.
constexpr std::uint64_t k_two_channel_upload = 16ull << 20;
// ... but only this many uploads of one connection at a time: servers commonly allow 10 channels
// per connection (OpenSSH's MaxSessions), and listings and the other transfers need theirs.
constexpr int k_uploads_with_a_second_channel = 2;
// libssh2 writes packets of 30,000 bytes; with its request head and the file handle (at most
// 256 bytes) one takes at most this much of the window.
constexpr std::size_t k_write_packet = 30'000;
constexpr std::size_t k_write_packet_in_window = k_write_packet + 25 + 256;
// The progress callback runs after every piece of at most this many bytes.
constexpr std::size_t k_progress_chunk = 65'536;
constexpr std::size_t k_name_buffer = 4096;
// Closing a handle or a channel waits at most this long: after a failed write libssh2 may have
// left part of a packet on the channel, and the server never answers a close sent behind it.
constexpr long k_close_limit_ms = 30'000;

// Preferred first because it is the fastest cipher this libssh2 offers; the rest keep servers
// that lack it reachable. libssh2 drops names it does not support.
constexpr char const* k_cipher_preference = "aes128-ctr,aes192-ctr,aes256-ctr,aes256-cbc,aes192-cbc,aes128-cbc,3des-cbc";
constexpr char const* k_mac_preference = "hmac-sha2-256,hmac-sha2-512,hmac-sha1,hmac-sha1-96,hmac-md5";

struct SessionDeleter {
    void operator()(LIBSSH2_SESSION* session) const { libssh2_session_free(session); }
};
struct KnownHostsDeleter {
    void operator()(LIBSSH2_KNOWNHOSTS* hosts) const { libssh2_knownhost_free(hosts); }
};
struct AgentDeleter {
    void operator()(LIBSSH2_AGENT* agent) const
    {
        libssh2_agent_disconnect(agent);
        libssh2_agent_free(agent);
    }
};
struct AddrInfoDeleter {
    void operator()(addrinfo* info) const { freeaddrinfo(info); }
};

bool initialise_libssh2()
{
    static bool const ready = libssh2_init(0) == 0;
    return ready;
}

template<typename T = void>
SessionResult<T> failure(std::string message)
{
    return std::unexpected(std::move(message));
}

// The time left until the deadline as a libssh2 time-out (0 would mean none, so at least 1 ms).
long remaining_ms(Clock::time_point deadline)
{
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return std::max<long>(1, left);
}

void limit_next_call(LIBSSH2_SESSION* session, Clock::time_point deadline)
{
    libssh2_session_set_timeout(session, remaining_ms(deadline));
}

bool connect_before(int fd, addrinfo const& address, Clock::time_point deadline)
{
    if (::connect(fd, address.ai_addr, address.ai_addrlen) == 0)
        return true;
    if (errno != EINPROGRESS)
        return false;
    pollfd watched { fd, POLLOUT, 0 };
    for (;;) {
        int ready = ::poll(&watched, 1, static_cast<int>(std::min<long>(remaining_ms(deadline), 60'000)));
        if (ready > 0)
            break;
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready == 0 && Clock::now() < deadline)
            continue;
        return false;
    }
    int error = 0;
    socklen_t length = sizeof error;
    return ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
}

SessionResult<UniqueFd> connect_tcp(std::string const& host, std::uint16_t port, Clock::time_point deadline)
{
    addrinfo hints {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0)
        return failure<UniqueFd>("TCP connect failed");
    std::unique_ptr<addrinfo, AddrInfoDeleter> addresses(found);
    for (addrinfo* address = found; address; address = address->ai_next) {
        UniqueFd fd(::socket(address->ai_family, address->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, address->ai_protocol));
        if (!fd || !connect_before(fd.get(), *address, deadline))
            continue;
        // libssh2 runs in blocking mode on this socket; its time-outs come from the session.
        int flags = ::fcntl(fd.get(), F_GETFL);
        ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
        // Request packets are small and latency-bound; Nagle would hold them back.
        int on = 1;
        ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        return fd;
    }
    return failure<UniqueFd>("TCP connect failed");
}

std::string fingerprint(LIBSSH2_SESSION* session)
{
    auto const* hash = reinterpret_cast<unsigned char const*>(libssh2_hostkey_hash(session, LIBSSH2_HOSTKEY_HASH_SHA256));
    if (!hash)
        return "unknown";
    std::string text;
    for (int i = 0; i < 32; ++i)
        text += fmt::format("{}{:02x}", i ? ":" : "", hash[i]);
    return text;
}

int known_host_key_bits(int host_key_type)
{
    switch (host_key_type) {
    case LIBSSH2_HOSTKEY_TYPE_RSA: return LIBSSH2_KNOWNHOST_KEY_SSHRSA;
    case LIBSSH2_HOSTKEY_TYPE_DSS: return LIBSSH2_KNOWNHOST_KEY_SSHDSS;
    case LIBSSH2_HOSTKEY_TYPE_ECDSA_256: return LIBSSH2_KNOWNHOST_KEY_ECDSA_256;
    case LIBSSH2_HOSTKEY_TYPE_ECDSA_384: return LIBSSH2_KNOWNHOST_KEY_ECDSA_384;
    case LIBSSH2_HOSTKEY_TYPE_ECDSA_521: return LIBSSH2_KNOWNHOST_KEY_ECDSA_521;
    case LIBSSH2_HOSTKEY_TYPE_ED25519: return LIBSSH2_KNOWNHOST_KEY_ED25519;
    default: return LIBSSH2_KNOWNHOST_KEY_UNKNOWN;
    }
}

std::string last_error(LIBSSH2_SESSION* session)
{
    char* message = nullptr;
    libssh2_session_last_error(session, &message, nullptr, 0);
    return message ? message : "unknown error";
}

// libssh2's own reader stops at the first line it cannot parse, which would leave every host
// listed after it unchecked; feeding the lines one by one skips only the unreadable ones.
void read_known_hosts(LIBSSH2_KNOWNHOSTS* hosts, std::filesystem::path const& file)
{
    std::ifstream in(file, std::ios::binary);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty())
            (void)libssh2_knownhost_readline(hosts, line.data(), line.size(), LIBSSH2_KNOWNHOST_FILE_OPENSSH);
    }
}

// The user's file is only ever appended to: rewriting it from what libssh2 could parse would
// lose lines it does not understand.
std::expected<void, std::string> append_known_host(std::filesystem::path const& file, std::string_view line)
{
    ::mkdir(file.parent_path().c_str(), 0700);
    UniqueFd fd(::open(file.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
    if (!fd)
        return std::unexpected(os_error_message(errno));
    std::string text(line);
    struct stat info {};
    if (::fstat(fd.get(), &info) == 0 && info.st_size > 0) {
        char last = '\n';
        if (::pread(fd.get(), &last, 1, info.st_size - 1) == 1 && last != '\n')
            text.insert(text.begin(), '\n');
    }
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t written = ::write(fd.get(), text.data() + done, text.size() - done);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return std::unexpected(os_error_message(errno));
        done += static_cast<std::size_t>(written);
    }
    return {};
}

SessionResult<void> check_host_key(LIBSSH2_SESSION* session, std::string const& host, std::uint16_t port)
{
    std::unique_ptr<LIBSSH2_KNOWNHOSTS, KnownHostsDeleter> hosts(libssh2_knownhost_init(session));
    if (!hosts)
        return failure("known_hosts init failed");
    auto home = home_dir();
    std::filesystem::path file;
    if (!home.empty()) {
        file = std::filesystem::path(home) / ".ssh" / "known_hosts";
        read_known_hosts(hosts.get(), file);
    }

    std::size_t key_length = 0;
    int key_type = LIBSSH2_HOSTKEY_TYPE_UNKNOWN;
    char const* key = libssh2_session_hostkey(session, &key_length, &key_type);
    if (!key)
        return failure("no host key received from server");

    // No key type: the server's key is compared with every entry for the host, so a host known
    // under another key is a mismatch, never silently a new host.
    int const check = libssh2_knownhost_checkp(hosts.get(), host.c_str(), port, key, key_length,
        LIBSSH2_KNOWNHOST_TYPE_PLAIN | LIBSSH2_KNOWNHOST_KEYENC_RAW, nullptr);
    switch (check) {
    case LIBSSH2_KNOWNHOST_CHECK_MATCH:
        return {};
    case LIBSSH2_KNOWNHOST_CHECK_MISMATCH:
        return failure(fmt::format("SSH host key mismatch for {}!\n"
                                   "The server's host key has changed since the last connection.\n"
                                   "This could mean someone is intercepting the connection (MITM attack).\n"
                                   "Fingerprint (SHA256): {}",
            host, fingerprint(session)));
    case LIBSSH2_KNOWNHOST_CHECK_NOTFOUND:
        break;
    default:
        return failure(fmt::format("known_hosts check failed for {}", host));
    }

    spdlog::info("Unknown host key for {}, adding to known_hosts (SHA256: {})", host, fingerprint(session));
    constexpr std::string_view comment = "tamsel";
    libssh2_knownhost* added = nullptr;
    if (libssh2_knownhost_addc(hosts.get(), host.c_str(), nullptr, key, key_length, comment.data(), comment.size(),
            LIBSSH2_KNOWNHOST_TYPE_PLAIN | LIBSSH2_KNOWNHOST_KEYENC_RAW | known_host_key_bits(key_type), &added)
        != 0)
        return failure("failed to add host key to known_hosts");
    if (file.empty())
        return {};
    std::vector<char> line(16384);
    std::size_t line_length = 0;
    if (libssh2_knownhost_writeline(hosts.get(), added, line.data(), line.size(), &line_length,
            LIBSSH2_KNOWNHOST_FILE_OPENSSH)
        != 0) {
        spdlog::warn("failed to write known_hosts: {}", last_error(session));
        return {};
    }
    if (auto appended = append_known_host(file, std::string_view(line.data(), line_length)); !appended)
        spdlog::warn("failed to write known_hosts: {}", appended.error());
    return {};
}

bool authenticated(LIBSSH2_SESSION* session)
{
    return libssh2_userauth_authenticated(session) != 0;
}

bool authenticate_with_agent(LIBSSH2_SESSION* session, std::string const& username, Clock::time_point deadline)
{
    std::unique_ptr<LIBSSH2_AGENT, AgentDeleter> agent(libssh2_agent_init(session));
    if (!agent || libssh2_agent_connect(agent.get()) != 0 || libssh2_agent_list_identities(agent.get()) != 0)
        return false;
    libssh2_agent_publickey* identity = nullptr;
    libssh2_agent_publickey* previous = nullptr;
    // Every identity in the agent's order: the first is often not the one this server knows.
    while (libssh2_agent_get_identity(agent.get(), &identity, previous) == 0) {
        limit_next_call(session, deadline);
        if (libssh2_agent_userauth(agent.get(), username.c_str(), identity) == 0 && authenticated(session))
            return true;
        previous = identity;
    }
    return false;
}

SessionResult<void> authenticate_without_secret(LIBSSH2_SESSION* session, std::string const& username,
    Clock::time_point deadline)
{
    std::vector<std::string> tried { "ssh-agent" };
    if (authenticate_with_agent(session, username, deadline))
        return {};
    auto home = home_dir();
    if (home.empty())
        return failure("Cannot resolve home directory");
    for (char const* name : { "id_ed25519", "id_ecdsa", "id_rsa" }) {
        auto key_file = std::filesystem::path(home) / ".ssh" / name;
        std::error_code error;
        if (!std::filesystem::is_regular_file(key_file, error))
            continue;
        limit_next_call(session, deadline);
        if (libssh2_userauth_publickey_fromfile_ex(session, username.data(), static_cast<unsigned>(username.size()),
                nullptr, key_file.c_str(), nullptr)
                == 0
            && authenticated(session))
            return {};
        tried.push_back(fmt::format("~/.ssh/{}", name));
    }
    return failure(fmt::format("SSH auth failed: no password given, and none of [{}] were accepted. "
                               "Pick a key file manually or enter a password.",
        fmt::join(tried, ", ")));
}

SessionResult<void> authenticate(LIBSSH2_SESSION* session, std::string const& username,
    std::optional<std::string> const& password, std::optional<std::string> const& key_path, Clock::time_point deadline)
{
    limit_next_call(session, deadline);
    if (key_path) {
        // The password, when given, is the key's passphrase; password login is not tried.
        if (libssh2_userauth_publickey_fromfile_ex(session, username.data(), static_cast<unsigned>(username.size()),
                nullptr, key_path->c_str(), password ? password->c_str() : nullptr)
            != 0)
            return failure(fmt::format("SSH key auth failed ({})", *key_path));
        return {};
    }
    if (password) {
        if (libssh2_userauth_password_ex(session, username.data(), static_cast<unsigned>(username.size()),
                password->data(), static_cast<unsigned>(password->size()), nullptr)
            != 0)
            return failure("SSH password auth failed");
        return {};
    }
    return authenticate_without_secret(session, username, deadline);
}

template<typename T>
SessionResult<T> stop_check(ProgressCallback const& progress, std::uint64_t total)
{
    if (!progress)
        return {};
    switch (progress(total)) {
    case ProgressControl::Continue: return {};
    case ProgressControl::Cancel: return failure<T>(std::string(k_cancelled_message));
    case ProgressControl::Pause: return failure<T>(std::string(k_paused_message));
    }
    return {};
}

std::optional<std::uint64_t> size_of(LIBSSH2_SFTP_ATTRIBUTES const& attrs)
{
    if (attrs.flags & LIBSSH2_SFTP_ATTR_SIZE)
        return attrs.filesize;
    return std::nullopt;
}

std::optional<std::int64_t> modified_of(LIBSSH2_SFTP_ATTRIBUTES const& attrs)
{
    if (attrs.flags & LIBSSH2_SFTP_ATTR_ACMODTIME)
        return static_cast<std::int64_t>(attrs.mtime);
    return std::nullopt;
}

bool is_dir(LIBSSH2_SFTP_ATTRIBUTES const& attrs)
{
    return (attrs.flags & LIBSSH2_SFTP_ATTR_PERMISSIONS) && LIBSSH2_SFTP_S_ISDIR(attrs.permissions);
}

bool is_symlink(LIBSSH2_SFTP_ATTRIBUTES const& attrs)
{
    return (attrs.flags & LIBSSH2_SFTP_ATTR_PERMISSIONS) && LIBSSH2_SFTP_S_ISLNK(attrs.permissions);
}

std::string join_remote(std::string const& dir, std::string const& name)
{
    if (!dir.empty() && dir.back() == '/')
        return dir + name;
    return dir + "/" + name;
}

std::string last_component(std::string_view path)
{
    while (!path.empty() && path.back() == '/')
        path.remove_suffix(1);
    auto slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

bool write_all(int fd, char const* data, std::size_t size)
{
    while (size > 0) {
        ssize_t written = ::write(fd, data, size);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        data += written;
        size -= static_cast<std::size_t>(written);
    }
    return true;
}

// A job that dies by an exception still answers, with the operation's own head.
template<typename T, typename Body>
SessionResult<T> run_job(char const* operation, Body&& body)
{
    try {
        return body();
    } catch (std::exception const& error) {
        return failure<T>(fmt::format("SFTP {} task failed: {}", operation, error.what()));
    } catch (...) {
        return failure<T>(fmt::format("SFTP {} task failed: unknown failure", operation));
    }
}

}

// The logged-in SSH session: its socket, the libssh2 session and the lock that every libssh2
// call on the session, its channels and handles takes.
class SshConnection {
public:
    SshConnection(UniqueFd socket, std::unique_ptr<LIBSSH2_SESSION, SessionDeleter> session)
        : m_socket(std::move(socket))
        , m_session(std::move(session))
    {
    }

    template<typename F>
    decltype(auto) locked(F&& call)
    {
        std::lock_guard guard(m_lock);
        return call(m_session.get());
    }

    // The same with a time limit for this one call; other calls keep waiting without one.
    template<typename F>
    int locked_with_limit(long limit_ms, F&& call)
    {
        std::lock_guard guard(m_lock);
        libssh2_session_set_timeout(m_session.get(), limit_ms);
        int result = call(m_session.get());
        libssh2_session_set_timeout(m_session.get(), 0);
        return result;
    }

    // Opening runs on one thread before the connection is shared, without the lock.
    [[nodiscard]] LIBSSH2_SESSION* unshared() const { return m_session.get(); }
    [[nodiscard]] int socket() const { return m_socket.get(); }

    // Whether one more upload may use a second channel (see k_uploads_with_a_second_channel).
    bool take_second_channel()
    {
        int taken = m_second_channels.load();
        while (taken < k_uploads_with_a_second_channel) {
            if (m_second_channels.compare_exchange_weak(taken, taken + 1))
                return true;
        }
        return false;
    }
    void give_back_second_channel() { --m_second_channels; }

private:
    // Declared first so it closes after the session is freed.
    UniqueFd m_socket;
    std::unique_ptr<LIBSSH2_SESSION, SessionDeleter> m_session;
    FifoLock m_lock;
    std::atomic<int> m_second_channels { 0 };
};

namespace {

// One operation's SFTP channel, shut down when the operation ends.
class SftpChannel {
public:
    explicit SftpChannel(SshConnection& connection)
        : m_connection(connection)
        , m_sftp(connection.locked([](LIBSSH2_SESSION* session) { return libssh2_sftp_init(session); }))
    {
    }
    ~SftpChannel()
    {
        if (m_sftp)
            m_connection.locked_with_limit(k_close_limit_ms, [this](LIBSSH2_SESSION*) { return libssh2_sftp_shutdown(m_sftp); });
    }
    SftpChannel(SftpChannel const&) = delete;
    SftpChannel& operator=(SftpChannel const&) = delete;

    explicit operator bool() const { return m_sftp != nullptr; }

    template<typename F>
    decltype(auto) call(F&& call)
    {
        return m_connection.locked([&](LIBSSH2_SESSION*) { return call(m_sftp); });
    }

    void close(LIBSSH2_SFTP_HANDLE* handle)
    {
        m_connection.locked_with_limit(k_close_limit_ms, [&](LIBSSH2_SESSION*) { return libssh2_sftp_close_handle(handle); });
    }

private:
    SshConnection& m_connection;
    LIBSSH2_SFTP* m_sftp;
};

// An open remote file or directory, closed when it goes out of scope.
class SftpHandle {
public:
    SftpHandle(SftpChannel& channel, std::string const& path, unsigned long flags, long mode, int kind)
        : m_channel(channel)
        , m_handle(channel.call([&](LIBSSH2_SFTP* sftp) {
            return libssh2_sftp_open_ex(sftp, path.data(), static_cast<unsigned>(path.size()), flags, mode, kind);
        }))
    {
    }
    ~SftpHandle()
    {
        if (m_handle)
            m_channel.close(m_handle);
    }
    SftpHandle(SftpHandle const&) = delete;
    SftpHandle& operator=(SftpHandle const&) = delete;

    explicit operator bool() const { return m_handle != nullptr; }

    template<typename F>
    decltype(auto) call(F&& call)
    {
        return m_channel.call([&](LIBSSH2_SFTP*) { return call(m_handle); });
    }

private:
    SftpChannel& m_channel;
    LIBSSH2_SFTP_HANDLE* m_handle;
};

constexpr char const* k_subsystem_failed = "SFTP subsystem failed";

// The part [from, to) of an upload that one channel writes, through a sliding window over the
// local file: [begin, sent) is handed to libssh2 and not yet acknowledged, [sent, end) is read and
// waits. libssh2 skips what it already sent, so each write call tops the pipeline up.
class UploadLane {
public:
    explicit UploadLane(SshConnection& connection)
        : m_channel(connection)
    {
    }

    [[nodiscard]] bool has_channel() const { return static_cast<bool>(m_channel); }

    // Opens the remote file and places this lane at `from`; false when the server refuses.
    bool open(std::string const& path, unsigned long flags, int local, std::uint64_t from, std::uint64_t to)
    {
        m_remote.emplace(m_channel, path, flags, 0644, LIBSSH2_SFTP_OPENFILE);
        if (!*m_remote) {
            m_remote.reset();
            return false;
        }
        m_remote->call([&](LIBSSH2_SFTP_HANDLE* handle) {
            libssh2_sftp_seek64(handle, from);
            return 0;
        });
        m_local = local;
        m_next_read = from;
        m_acked_until = from;
        m_to = to;
        m_buffer.resize(k_upload_buffer_size);
        return true;
    }

    // Before the first step only: the lane then writes up to `to` instead.
    void extend_to(std::uint64_t to) { m_to = to; }

    [[nodiscard]] bool done() const { return m_at_end && m_begin == m_end; }
    [[nodiscard]] std::uint64_t acked_until() const { return m_acked_until; }
    // Everything up to `to` confirmed: the next lane's part follows without a gap.
    [[nodiscard]] bool complete() const { return m_acked_until >= m_to; }

    // Reads ahead, hands libssh2 as much as the channel's window takes (so the call never waits
    // for window while another lane could move) and answers how many bytes the server confirmed.
    std::expected<std::size_t, std::string> step()
    {
        if (!fill())
            return std::unexpected("read local file failed");
        if (m_begin == m_end)
            return 0;
        std::size_t room = window_room();
        std::size_t count = std::min(m_end - m_begin, m_sent - m_begin + room);
        if (count == 0)
            count = std::min(m_end - m_begin, k_write_packet);
        ssize_t acknowledged = m_remote->call(
            [&](LIBSSH2_SFTP_HANDLE* handle) { return libssh2_sftp_write(handle, m_buffer.data() + m_begin, count); });
        if (acknowledged < 0)
            return std::unexpected("write remote file failed");
        m_sent = std::max(m_sent, m_begin + count);
        advance(static_cast<std::size_t>(acknowledged));
        return static_cast<std::size_t>(acknowledged);
    }

    // After a stop: libssh2 may have sent only part of a packet, and the channel is only fit for
    // the close once everything handed over has gone out and been answered. Sends nothing new.
    void finish_in_flight()
    {
        while (m_sent > m_begin) {
            ssize_t acknowledged = m_remote->call([&](LIBSSH2_SFTP_HANDLE* handle) {
                return libssh2_sftp_write(handle, m_buffer.data() + m_begin, m_sent - m_begin);
            });
            if (acknowledged <= 0)
                return;
            advance(static_cast<std::size_t>(acknowledged));
        }
    }

    void cut_file_at(std::uint64_t size)
    {
        LIBSSH2_SFTP_ATTRIBUTES attrs {};
        attrs.flags = LIBSSH2_SFTP_ATTR_SIZE;
        attrs.filesize = size;
        m_remote->call([&](LIBSSH2_SFTP_HANDLE* handle) { return libssh2_sftp_fsetstat(handle, &attrs); });
    }

private:
    bool fill()
    {
        if (!m_at_end && m_begin >= m_buffer.size() / 2) {
            std::memmove(m_buffer.data(), m_buffer.data() + m_begin, m_end - m_begin);
            m_end -= m_begin;
            m_sent -= m_begin;
            m_begin = 0;
        }
        while (!m_at_end && m_end < m_buffer.size()) {
            auto want = static_cast<std::size_t>(std::min<std::uint64_t>(m_buffer.size() - m_end, m_to - m_next_read));
            if (want == 0) {
                m_at_end = true;
                break;
            }
            ssize_t got = ::pread(m_local, m_buffer.data() + m_end, want, static_cast<off_t>(m_next_read));
            if (got < 0 && errno == EINTR)
                continue;
            if (got < 0)
                return false;
            if (got == 0)
                m_at_end = true;
            m_end += static_cast<std::size_t>(got);
            m_next_read += static_cast<std::uint64_t>(got);
        }
        return true;
    }

    std::size_t window_room()
    {
        unsigned long window = m_channel.call(
            [](LIBSSH2_SFTP* sftp) { return libssh2_channel_window_write(libssh2_sftp_get_channel(sftp)); });
        return window / k_write_packet_in_window * k_write_packet;
    }

    void advance(std::size_t acknowledged)
    {
        m_begin += acknowledged;
        m_acked_until += acknowledged;
    }

    SftpChannel m_channel;
    std::optional<SftpHandle> m_remote;
    std::vector<char> m_buffer;
    std::size_t m_begin { 0 };
    std::size_t m_sent { 0 };
    std::size_t m_end { 0 };
    bool m_at_end { false };
    int m_local { -1 };
    std::uint64_t m_next_read { 0 };
    std::uint64_t m_acked_until { 0 };
    std::uint64_t m_to { 0 };
};

// A connection's leave for one upload to use a second channel, given back when the upload ends.
class SecondChannelPermit {
public:
    explicit SecondChannelPermit(SshConnection& connection)
        : m_connection(connection)
        , m_granted(connection.take_second_channel())
    {
    }
    ~SecondChannelPermit()
    {
        if (m_granted)
            m_connection.give_back_second_channel();
    }
    SecondChannelPermit(SecondChannelPermit const&) = delete;
    SecondChannelPermit& operator=(SecondChannelPermit const&) = delete;

    [[nodiscard]] bool granted() const { return m_granted; }

private:
    SshConnection& m_connection;
    bool m_granted;
};

// After a stop the lanes' writes in flight end, and a file written by several lanes is cut where
// the part that arrived without a gap ends: what is left is a prefix of the local file.
void settle_stopped_upload(std::vector<std::unique_ptr<UploadLane>> const& lanes)
{
    for (auto const& lane : lanes)
        lane->finish_in_flight();
    if (lanes.size() < 2)
        return;
    std::uint64_t prefix = 0;
    for (auto const& lane : lanes) {
        prefix = lane->acked_until();
        if (!lane->complete())
            break;
    }
    lanes.front()->cut_file_at(prefix);
}

}

SessionResult<std::shared_ptr<SftpSession>> SftpSession::open(std::string const& host, std::uint16_t port,
    std::string const& username, std::optional<std::string> const& password, std::optional<std::string> const& key_path,
    std::chrono::milliseconds limit)
{
    auto const deadline = Clock::now() + limit;
    auto socket = connect_tcp(host, port, deadline);
    if (!socket)
        return std::unexpected(socket.error());
    if (!initialise_libssh2())
        return failure<std::shared_ptr<SftpSession>>("SSH session init failed");
    std::unique_ptr<LIBSSH2_SESSION, SessionDeleter> raw(libssh2_session_init());
    if (!raw)
        return failure<std::shared_ptr<SftpSession>>("SSH session init failed");
    auto connection = std::make_unique<SshConnection>(std::move(*socket), std::move(raw));
    LIBSSH2_SESSION* session = connection->unshared();

    libssh2_session_set_blocking(session, 1);
    libssh2_session_method_pref(session, LIBSSH2_METHOD_CRYPT_CS, k_cipher_preference);
    libssh2_session_method_pref(session, LIBSSH2_METHOD_CRYPT_SC, k_cipher_preference);
    libssh2_session_method_pref(session, LIBSSH2_METHOD_MAC_CS, k_mac_preference);
    libssh2_session_method_pref(session, LIBSSH2_METHOD_MAC_SC, k_mac_preference);
    limit_next_call(session, deadline);
    if (libssh2_session_handshake(session, connection->socket()) != 0)
        return failure<std::shared_ptr<SftpSession>>("SSH handshake failed");
    if (auto checked = check_host_key(session, host, port); !checked)
        return std::unexpected(checked.error());
    if (auto logged_in = authenticate(session, username, password, key_path, deadline); !logged_in)
        return std::unexpected(logged_in.error());
    // Operations wait as long as the server takes.
    libssh2_session_set_timeout(session, 0);
    return std::make_shared<SftpSession>(std::move(connection));
}

SftpSession::SftpSession(std::unique_ptr<SshConnection> connection)
    : m_connection(std::move(connection))
{
}

SftpSession::~SftpSession() = default;

NegotiatedMethods SftpSession::negotiated_methods() const
{
    return m_connection->locked([](LIBSSH2_SESSION* session) {
        auto text = [&](int method) {
            char const* name = libssh2_session_methods(session, method);
            return std::string(name ? name : "");
        };
        return NegotiatedMethods { text(LIBSSH2_METHOD_CRYPT_CS), text(LIBSSH2_METHOD_MAC_CS) };
    });
}

SessionResult<std::vector<FileEntry>> SftpSession::list_dir(std::string const& path)
{
    using Entries = std::vector<FileEntry>;
    return run_job<Entries>("list", [&]() -> SessionResult<Entries> {
        SftpChannel channel(*m_connection);
        if (!channel)
            return failure<Entries>(k_subsystem_failed);
        SftpHandle dir(channel, path, 0, 0, LIBSSH2_SFTP_OPENDIR);
        if (!dir)
            return failure<Entries>("readdir failed");
        Entries entries;
        std::vector<char> name(k_name_buffer);
        for (;;) {
            LIBSSH2_SFTP_ATTRIBUTES attrs {};
            int length = dir.call([&](LIBSSH2_SFTP_HANDLE* handle) {
                return libssh2_sftp_readdir_ex(handle, name.data(), name.size(), nullptr, 0, &attrs);
            });
            if (length < 0)
                return failure<Entries>("readdir failed");
            if (length == 0)
                break;
            std::string_view raw(name.data(), static_cast<std::size_t>(length));
            if (raw == "." || raw == "..")
                continue;
            FileEntry entry;
            entry.name = to_valid_utf8(raw);
            entry.path = join_remote(path, entry.name);
            entry.kind = is_dir(attrs) ? EntryKind::Dir : is_symlink(attrs) ? EntryKind::Symlink : EntryKind::File;
            entry.size = size_of(attrs);
            entry.modified = modified_of(attrs);
            entries.push_back(std::move(entry));
        }
        return entries;
    });
}

SessionResult<FileEntry> SftpSession::stat(std::string const& path)
{
    return run_job<FileEntry>("stat", [&]() -> SessionResult<FileEntry> {
        SftpChannel channel(*m_connection);
        if (!channel)
            return failure<FileEntry>(k_subsystem_failed);
        LIBSSH2_SFTP_ATTRIBUTES attrs {};
        int rc = channel.call([&](LIBSSH2_SFTP* sftp) {
            return libssh2_sftp_stat_ex(sftp, path.data(), static_cast<unsigned>(path.size()), LIBSSH2_SFTP_STAT, &attrs);
        });
        if (rc != 0)
            return failure<FileEntry>("stat failed");
        FileEntry entry;
        entry.name = last_component(path);
        entry.path = path;
        entry.kind = is_dir(attrs) ? EntryKind::Dir : EntryKind::File;
        entry.size = size_of(attrs);
        entry.modified = modified_of(attrs);
        return entry;
    });
}

SessionResult<void> SftpSession::make_dir(std::string const& path)
{
    return run_job<void>("mkdir", [&]() -> SessionResult<void> {
        SftpChannel channel(*m_connection);
        if (!channel)
            return failure(k_subsystem_failed);
        int rc = channel.call([&](LIBSSH2_SFTP* sftp) {
            return libssh2_sftp_mkdir_ex(sftp, path.data(), static_cast<unsigned>(path.size()), 0755);
        });
        if (rc != 0)
            return failure("mkdir failed");
        return {};
    });
}

SessionResult<void> SftpSession::rename(std::string const& from, std::string const& to)
{
    return run_job<void>("rename", [&]() -> SessionResult<void> {
        SftpChannel channel(*m_connection);
        if (!channel)
            return failure(k_subsystem_failed);
        int rc = channel.call([&](LIBSSH2_SFTP* sftp) {
            return libssh2_sftp_rename_ex(sftp, from.data(), static_cast<unsigned>(from.size()), to.data(),
                static_cast<unsigned>(to.size()),
                LIBSSH2_SFTP_RENAME_OVERWRITE | LIBSSH2_SFTP_RENAME_ATOMIC | LIBSSH2_SFTP_RENAME_NATIVE);
        });
        if (rc != 0)
            return failure("rename failed");
        return {};
    });
}

SessionResult<void> SftpSession::remove_entry(std::string const& path)
{
    return run_job<void>("delete", [&]() -> SessionResult<void> {
        SftpChannel channel(*m_connection);
        if (!channel)
            return failure(k_subsystem_failed);
        auto length = static_cast<unsigned>(path.size());
        // Whatever made the file removal fail, the path may still be an empty folder.
        if (channel.call([&](LIBSSH2_SFTP* sftp) { return libssh2_sftp_unlink_ex(sftp, path.data(), length); }) == 0)
            return {};
        if (channel.call([&](LIBSSH2_SFTP* sftp) { return libssh2_sftp_rmdir_ex(sftp, path.data(), length); }) == 0)
            return {};
        return failure("delete failed");
    });
}

SessionResult<void> SftpSession::upload(std::string const& local_path, std::string const& remote_path,
    ProgressCallback const& progress)
{
    return run_job<void>("upload", [&]() -> SessionResult<void> {
        // Declared first: given back only once the second channel is closed.
        std::optional<SecondChannelPermit> permit;
        std::vector<std::unique_ptr<UploadLane>> lanes;
        lanes.push_back(std::make_unique<UploadLane>(*m_connection));
        if (!lanes.front()->has_channel())
            return failure(k_subsystem_failed);
        UniqueFd local(::open(local_path.c_str(), O_RDONLY | O_CLOEXEC));
        struct stat info {};
        // A folder opens for reading too, but would only fail after the remote file is truncated.
        if (!local || ::fstat(local.get(), &info) != 0 || S_ISDIR(info.st_mode))
            return failure("open local file failed");

        constexpr auto to_end = std::numeric_limits<std::uint64_t>::max();
        auto size = static_cast<std::uint64_t>(info.st_size);
        if (size >= k_two_channel_upload)
            permit.emplace(*m_connection);
        bool split = permit && permit->granted();
        if (!lanes.front()->open(remote_path, LIBSSH2_FXF_WRITE | LIBSSH2_FXF_CREAT | LIBSSH2_FXF_TRUNC, local.get(), 0,
                split ? size / 2 : to_end))
            return failure("create remote file failed");
        if (split) {
            // A server that refuses a second channel or a second open gets the whole file on one.
            auto second = std::make_unique<UploadLane>(*m_connection);
            if (second->has_channel() && second->open(remote_path, LIBSSH2_FXF_WRITE, local.get(), size / 2, to_end))
                lanes.push_back(std::move(second));
            else
                lanes.front()->extend_to(to_end);
        }

        std::uint64_t total = 0;
        for (;;) {
            bool moving = false;
            for (auto const& lane : lanes) {
                if (lane->done())
                    continue;
                moving = true;
                auto acknowledged = lane->step();
                if (!acknowledged)
                    return failure(acknowledged.error());
                // The server confirms packets of 30,000 bytes; report in pieces of at most 64 KiB.
                for (auto left = static_cast<std::uint64_t>(*acknowledged); left > 0;) {
                    auto piece = std::min<std::uint64_t>(left, k_progress_chunk);
                    left -= piece;
                    total += piece;
                    if (auto go_on = stop_check<void>(progress, total); !go_on) {
                        settle_stopped_upload(lanes);
                        return go_on;
                    }
                }
            }
            if (!moving)
                return {};
        }
    });
}

SessionResult<void> SftpSession::download(std::string const& remote_path, std::string const& local_path,
    ProgressCallback const& progress)
{
    return run_job<void>("download", [&]() -> SessionResult<void> {
        SftpChannel channel(*m_connection);
        if (!channel)
            return failure(k_subsystem_failed);
        SftpHandle remote(channel, remote_path, LIBSSH2_FXF_READ, 0, LIBSSH2_SFTP_OPENFILE);
        if (!remote)
            return failure("open remote file failed");
        // Some servers open a folder for reading; failing here keeps the local file intact.
        LIBSSH2_SFTP_ATTRIBUTES attrs {};
        if (remote.call([&](LIBSSH2_SFTP_HANDLE* handle) { return libssh2_sftp_fstat_ex(handle, &attrs, 0); }) == 0
            && is_dir(attrs))
            return failure("open remote file failed");
        UniqueFd local(::open(local_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
        if (!local)
            return failure("create local file failed");

        std::vector<char> buffer(k_request_size);
        std::uint64_t total = 0;
        for (;;) {
            ssize_t got = remote.call(
                [&](LIBSSH2_SFTP_HANDLE* handle) { return libssh2_sftp_read(handle, buffer.data(), buffer.size()); });
            if (got < 0)
                return failure("read remote file failed");
            if (got == 0)
                return {};
            for (std::size_t offset = 0; offset < static_cast<std::size_t>(got);) {
                auto piece = std::min(k_progress_chunk, static_cast<std::size_t>(got) - offset);
                if (!write_all(local.get(), buffer.data() + offset, piece))
                    return failure("write local file failed");
                offset += piece;
                total += piece;
                if (auto go_on = stop_check<void>(progress, total); !go_on)
                    return go_on;
            }
        }
    });
}

}
