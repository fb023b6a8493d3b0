// Opening an SFTP session: the TCP connection, the SSH handshake and the host-key check against
// the user's known_hosts file, before the login (sftp_login.cpp).
#include "platform/os_error.hpp"
#include "platform/paths.hpp"
#include "protocols/connect_errors.hpp"
#include "protocols/sftp_connection.hpp"
#include "protocols/sftp_login.hpp"
#include "protocols/session_log.hpp"
#include "protocols/sftp_session.hpp"
#include "protocols/ssh_host_key.hpp"
#include "protocols/trust_policy.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace tamsel {

namespace {

// Preferred first because it is the fastest cipher this libssh2 offers; the rest keep servers
// that lack it reachable. libssh2 drops names it does not support.
constexpr char const* k_cipher_preference = "aes128-ctr,aes192-ctr,aes256-ctr,aes256-cbc,aes192-cbc,aes128-cbc,3des-cbc";
constexpr char const* k_mac_preference = "hmac-sha2-256,hmac-sha2-512,hmac-sha1,hmac-sha1-96,hmac-md5";

constexpr char const* k_tcp_failed = "TCP connect failed";
constexpr char const* k_not_trusted = "SSH host key not trusted";

struct KnownHostsDeleter {
    void operator()(LIBSSH2_KNOWNHOSTS* hosts) const { libssh2_knownhost_free(hosts); }
};
struct AddrInfoDeleter {
    void operator()(addrinfo* info) const { freeaddrinfo(info); }
};

bool initialise_libssh2()
{
    static bool const ready = libssh2_init(0) == 0;
    return ready;
}

// 0 once connected before the deadline, else the error number of the attempt.
int connect_before(int fd, addrinfo const& address, SftpClock::time_point deadline)
{
    if (::connect(fd, address.ai_addr, address.ai_addrlen) == 0)
        return 0;
    if (errno != EINPROGRESS)
        return errno;
    pollfd watched { fd, POLLOUT, 0 };
    for (;;) {
        int ready = ::poll(&watched, 1, static_cast<int>(std::min<long>(remaining_ms(deadline), 60'000)));
        if (ready > 0)
            break;
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready == 0 && SftpClock::now() < deadline)
            continue;
        return ready < 0 ? errno : ETIMEDOUT;
    }
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0)
        return errno;
    return error;
}

SessionResult<UniqueFd> connect_tcp(std::string const& host, std::uint16_t port, SftpClock::time_point deadline,
    Interruption& stop)
{
    addrinfo hints {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found); rc != 0) {
        SftpFault fault;
        fault.detail = gai_strerror(rc);
        return std::unexpected(sftp_failure(fmt::format("{}: {}", k_tcp_failed, unresolved_host_text(host)), fault));
    }
    std::unique_ptr<addrinfo, AddrInfoDeleter> addresses(found);
    int last_error = 0;
    for (addrinfo* address = found; address; address = address->ai_next) {
        UniqueFd fd(::socket(address->ai_family, address->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, address->ai_protocol));
        if (!fd) {
            last_error = errno;
            continue;
        }
        // Watched from the start, so that an interrupt ends a connect still under way.
        if (!stop.watch(fd.get()))
            return std::unexpected(fmt::format("{}: {}", k_tcp_failed, k_connection_closed));
        if (int error = connect_before(fd.get(), *address, deadline); error != 0) {
            stop.forget(fd.get());
            if (stop.interrupted())
                return std::unexpected(fmt::format("{}: {}", k_tcp_failed, k_connection_closed));
            last_error = error;
            continue;
        }
        // libssh2 runs in blocking mode on this socket; its time-outs come from the session.
        int flags = ::fcntl(fd.get(), F_GETFL);
        ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
        // Request packets are small and latency-bound; Nagle would hold them back.
        int on = 1;
        ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        return fd;
    }
    return std::unexpected(
        sftp_failure(fmt::format("{}: {}", k_tcp_failed, connect_error_text(host, port, last_error)), SftpFault::from_os(last_error)));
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

// What the handshake agreed on, for the connection's log.
void log_handshake(LIBSSH2_SESSION* session)
{
    auto const& log = SessionLogScope::current();
    if (!log)
        return;
    auto method = [&](int which) {
        char const* name = libssh2_session_methods(session, which);
        return std::string(name ? name : "none");
    };
    if (char const* banner = libssh2_session_banner_get(session))
        log.reply(fmt::format("server banner: {}", banner));
    log.info(fmt::format("key exchange {}, host key {}", method(LIBSSH2_METHOD_KEX), method(LIBSSH2_METHOD_HOSTKEY)));
    log.info(fmt::format("cipher {} / {}, MAC {} / {}", method(LIBSSH2_METHOD_CRYPT_CS), method(LIBSSH2_METHOD_CRYPT_SC),
        method(LIBSSH2_METHOD_MAC_CS), method(LIBSSH2_METHOD_MAC_SC)));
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

std::string mismatch_message(LIBSSH2_SESSION* session, std::string const& host)
{
    return fmt::format("SSH host key mismatch for {}!\n"
                       "The server's host key has changed since the last connection.\n"
                       "This could mean someone is intercepting the connection (MITM attack).\n"
                       "Fingerprint (SHA256): {}",
        host, fingerprint(session));
}

HostKeyFacts host_key_facts(LIBSSH2_SESSION* session, std::string const& host, std::uint16_t port,
    std::string_view key)
{
    HostKeyFacts facts;
    facts.host = host;
    facts.port = port;
    auto description = describe_key(key);
    facts.key_type = description.name;
    if (auto const* hash = reinterpret_cast<unsigned char const*>(libssh2_hostkey_hash(session, LIBSSH2_HOSTKEY_HASH_SHA256))) {
        std::span<unsigned char const> digest(hash, 32);
        facts.fingerprint = openssh_fingerprint(digest);
        facts.randomart = randomart(digest, description);
    } else {
        facts.fingerprint = openssh_fingerprint_of(key);
    }
    return facts;
}

// Adds the server's key for host:port to the collection and appends its line to the file (when
// there is one); a file that cannot be written only warns.
SessionResult<void> add_known_host(LIBSSH2_SESSION* session, LIBSSH2_KNOWNHOSTS* hosts, std::filesystem::path const& file,
    std::string const& host, std::uint16_t port, std::string_view key, int key_type)
{
    // Written as OpenSSH writes it, so that another server on another port of the same host is
    // a host of its own. The check finds such lines and plain ones alike.
    std::string const name = known_hosts_name(host, port);
    constexpr std::string_view comment = "tamsel";
    libssh2_knownhost* added = nullptr;
    if (libssh2_knownhost_addc(hosts, name.c_str(), nullptr, key.data(), key.size(), comment.data(), comment.size(),
            LIBSSH2_KNOWNHOST_TYPE_PLAIN | LIBSSH2_KNOWNHOST_KEYENC_RAW | known_host_key_bits(key_type), &added)
        != 0)
        return std::unexpected(sftp_failure("failed to add host key to known_hosts", read_fault(session)));
    if (file.empty())
        return {};
    std::vector<char> line(16384);
    std::size_t line_length = 0;
    if (libssh2_knownhost_writeline(hosts, added, line.data(), line.size(), &line_length, LIBSSH2_KNOWNHOST_FILE_OPENSSH)
        != 0) {
        spdlog::warn("failed to write known_hosts: {}", last_error(session));
        return {};
    }
    if (auto appended = append_known_host(file, std::string_view(line.data(), line_length)); !appended)
        spdlog::warn("failed to write known_hosts: {}", appended.error());
    return {};
}

SessionResult<void> check_host_key(LIBSSH2_SESSION* session, std::string const& host, std::uint16_t port,
    TrustPolicy* trust, Interruption& stop)
{
    std::unique_ptr<LIBSSH2_KNOWNHOSTS, KnownHostsDeleter> hosts(libssh2_knownhost_init(session));
    if (!hosts)
        return std::unexpected(sftp_failure("known_hosts init failed", read_fault(session)));
    auto home = home_dir();
    std::filesystem::path file;
    if (!home.empty()) {
        file = std::filesystem::path(home) / ".ssh" / "known_hosts";
        read_known_hosts(hosts.get(), file);
    }

    std::size_t key_length = 0;
    int key_type = LIBSSH2_HOSTKEY_TYPE_UNKNOWN;
    char const* raw_key = libssh2_session_hostkey(session, &key_length, &key_type);
    if (!raw_key)
        return std::unexpected(sftp_failure("no host key received from server", read_fault(session)));
    std::string_view const key(raw_key, key_length);

    // No key type: the server's key is compared with every entry for the host, so a host known
    // under another key is a mismatch, never silently a new host.
    libssh2_knownhost* known = nullptr;
    int const check = libssh2_knownhost_checkp(hosts.get(), host.c_str(), port, key.data(), key.size(),
        LIBSSH2_KNOWNHOST_TYPE_PLAIN | LIBSSH2_KNOWNHOST_KEYENC_RAW, &known);
    auto const& log = SessionLogScope::current();
    log.info(fmt::format("host key {} {}", describe_key(key).name, openssh_fingerprint_of(key)));
    switch (check) {
    case LIBSSH2_KNOWNHOST_CHECK_MATCH:
        log.info("host key matches known_hosts");
        return {};
    case LIBSSH2_KNOWNHOST_CHECK_MISMATCH: {
        if (!trust)
            return std::unexpected(mismatch_message(session, host));
        auto facts = host_key_facts(session, host, port, key);
        facts.changed = true;
        if (known && known->key) {
            if (auto previous = base64_decode(known->key))
                facts.previous_fingerprint = openssh_fingerprint_of(*previous);
        }
        log.error(fmt::format("host key differs from the one in known_hosts ({})", facts.previous_fingerprint));
        if (trust->host_key(facts, stop) != TrustDecision::Replace)
            return std::unexpected(mismatch_message(session, host));
        log.info("host key replaced in known_hosts");
        spdlog::info("Replacing the host key of {} in known_hosts ({})", known_hosts_name(host, port), facts.fingerprint);
        if (!file.empty()) {
            if (auto removed = remove_known_host(file, known_hosts_name(host, port)); !removed)
                spdlog::warn("failed to rewrite known_hosts: {}", removed.error());
        }
        return add_known_host(session, hosts.get(), file, host, port, key, key_type);
    }
    case LIBSSH2_KNOWNHOST_CHECK_NOTFOUND:
        break;
    default:
        return std::unexpected(sftp_failure(fmt::format("known_hosts check failed for {}", host), read_fault(session)));
    }

    auto decision = trust ? trust->host_key(host_key_facts(session, host, port, key), stop) : TrustDecision::Always;
    log.info(decision == TrustDecision::Once ? "new host key trusted for this connection"
            : decision == TrustDecision::Always ? "new host key trusted and added to known_hosts"
                                                : "new host key not trusted");
    if (decision == TrustDecision::Once) {
        spdlog::info("Host key of {} trusted for this connection only (SHA256: {})", host, fingerprint(session));
        return {};
    }
    if (decision != TrustDecision::Always)
        return std::unexpected(k_not_trusted);
    spdlog::info("Unknown host key for {}, adding to known_hosts (SHA256: {})", host, fingerprint(session));
    return add_known_host(session, hosts.get(), file, host, port, key, key_type);
}

}

SessionResult<std::shared_ptr<SftpSession>> SftpSession::open(std::string const& host, std::uint16_t port,
    std::string const& username, std::optional<std::string> const& password, std::optional<std::string> const& key_path,
    std::chrono::milliseconds limit, std::shared_ptr<Interruption> stop, TrustPolicy* trust)
{
    if (!stop)
        stop = Interruption::make();
    auto deadline = SftpClock::now() + limit;
    auto socket = connect_tcp(host, port, deadline, *stop);
    if (!socket)
        return std::unexpected(socket.error());
    if (!initialise_libssh2())
        return std::unexpected("SSH session init failed");
    SessionHandle raw(libssh2_session_init());
    if (!raw)
        return std::unexpected("SSH session init failed");
    auto connection = std::make_unique<SshConnection>(std::move(*socket), std::move(raw), stop);
    LIBSSH2_SESSION* session = connection->unshared();

    libssh2_session_set_blocking(session, 1);
    libssh2_session_method_pref(session, LIBSSH2_METHOD_CRYPT_CS, k_cipher_preference);
    libssh2_session_method_pref(session, LIBSSH2_METHOD_CRYPT_SC, k_cipher_preference);
    libssh2_session_method_pref(session, LIBSSH2_METHOD_MAC_CS, k_mac_preference);
    libssh2_session_method_pref(session, LIBSSH2_METHOD_MAC_SC, k_mac_preference);
    limit_next_call(session, deadline);
    if (libssh2_session_handshake(session, connection->socket()) != 0)
        return std::unexpected(sftp_failure("SSH handshake failed", read_fault(session)));
    log_handshake(session);
    auto const asked = SftpClock::now();
    if (auto checked = check_host_key(session, host, port, trust, *stop); !checked) {
        // A wait for the user that an interrupt ended is no verdict on the key.
        if (stop->interrupted())
            return std::unexpected(fmt::format("SSH handshake failed: {}", k_connection_closed));
        return std::unexpected(checked.error());
    }
    // The user's time to answer is not the server's.
    deadline += SftpClock::now() - asked;
    AskLogin ask;
    if (trust) {
        ask = [&](LoginPromptFacts const& asked) {
            auto facts = asked;
            facts.host = host;
            facts.port = port;
            return trust->login_prompt(facts, *stop);
        };
    }
    if (auto logged_in = authenticate(session, username, password, key_path, deadline, ask); !logged_in) {
        if (stop->interrupted())
            return std::unexpected(fmt::format("SSH handshake failed: {}", k_connection_closed));
        return std::unexpected(logged_in.error());
    }
    if (stop->interrupted())
        return std::unexpected(fmt::format("SSH handshake failed: {}", k_connection_closed));
    // From here on a call fails once the server has been silent for the stall limit. libssh2
    // also sends a keep-alive of its own while a call waits that long.
    libssh2_session_set_timeout(session, static_cast<long>(std::chrono::milliseconds(stall_limit()).count()));
    libssh2_keepalive_config(session, 0, static_cast<unsigned>(k_keep_alive_interval.count()));
    return std::make_shared<SftpSession>(std::move(connection));
}

SftpSession::SftpSession(std::unique_ptr<SshConnection> connection)
    : m_connection(std::move(connection))
{
}

SftpSession::~SftpSession() = default;

void SftpSession::interrupt()
{
    m_connection->interrupt();
}

bool SftpSession::connection_lost() const
{
    if (m_connection->lost())
        return true;
    // Otherwise asked of the socket, not of libssh2: its end (the server's FIN, a reset) stays
    // visible however much of the stream libssh2 has read, and looking does not take the
    // session's lock, which a blocked operation may hold.
    pollfd watched { m_connection->socket(), POLLIN | POLLRDHUP, 0 };
    if (::poll(&watched, 1, 0) <= 0)
        return false;
    if (watched.revents & (POLLERR | POLLHUP | POLLRDHUP | POLLNVAL))
        return true;
    char next = 0;
    ssize_t peeked = ::recv(watched.fd, &next, 1, MSG_PEEK | MSG_DONTWAIT);
    return peeked == 0 || (peeked < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

void SftpSession::keep_alive()
{
    if (m_connection->lost() || m_connection->idle_for() < k_keep_alive_interval)
        return;
    (void)m_connection->exchange(
        [](LIBSSH2_SESSION* session) {
            int next = 0;
            return libssh2_keepalive_send(session, &next);
        },
        [](LIBSSH2_SESSION*, std::string const&) { });
}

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

}
