// Opening FTP and FTPS sessions against real servers on loopback: logins, the TLS upgrade and
// its refusals, passive data connections and the opening time limit.
#include "protocols/ftp_session.hpp"
#include "support/ftp_servers.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <cstdlib>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace tamsel {

using test::FtpServer;
using test::FtpServerFamily;
using test::FtpServerOptions;

namespace {

void trust_test_ca() { ::setenv("SSL_CERT_FILE", (FtpServer::test_ca_dir() / "ca.pem").c_str(), 1); }

// A TCP port on 127.0.0.1 that accepts connections into its backlog and never says a word.
class SilentListener {
public:
    SilentListener()
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (m_fd < 0 || ::bind(m_fd, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(m_fd, 8) != 0
            || ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            throw std::runtime_error("cannot listen on 127.0.0.1");
        m_port = ntohs(address.sin_port);
    }
    ~SilentListener() { ::close(m_fd); }
    [[nodiscard]] std::uint16_t port() const { return m_port; }

private:
    int m_fd { -1 };
    std::uint16_t m_port { 0 };
};

std::uint16_t closed_port()
{
    SilentListener listener;
    return listener.port(); // closed again when the listener goes
}

}

TEST(FtpOpen, RefusedLoginsNameTheStepAndTheProtocol)
{
    START_FTP_SERVER(vsftpd, FtpServerFamily::Vsftpd);
    START_FTP_SERVER(vsftpd_tls, FtpServerFamily::Vsftpd, FtpServerOptions { .tls = true });
    START_FTP_SERVER(pyftpdlib, FtpServerFamily::Pyftpdlib);
    trust_test_ca();

    struct Case {
        char const* what;
        FtpServer const& server;
        Protocol protocol;
        std::string password;
        char const* message;
    };
    Case const cases[] = {
        { "vsftpd, wrong password", *vsftpd, Protocol::Ftp, "wrong", "FTP login failed: " },
        { "vsftpd over TLS, wrong password", *vsftpd_tls, Protocol::Ftps, "wrong", "FTPS login failed: " },
        { "pyftpdlib, wrong password", *pyftpdlib, Protocol::Ftp, "wrong", "FTP login failed: " },
        { "plain login where TLS is required", *vsftpd_tls, Protocol::Ftp, vsftpd_tls->password(), "FTP login failed: " },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        auto session = FtpSession::open(c.protocol, c.server.host(), c.server.port(), c.server.user(), c.password);
        ASSERT_FALSE(session.has_value());
        EXPECT_TRUE(session.error().starts_with(c.message)) << session.error();
        EXPECT_NE(session.error().find("530"), std::string::npos) << session.error();
    }
    // The right password opens every one of them.
    for (auto [server, protocol] : { std::pair { vsftpd.get(), Protocol::Ftp }, std::pair { vsftpd_tls.get(), Protocol::Ftps },
             std::pair { pyftpdlib.get(), Protocol::Ftp } }) {
        auto session = FtpSession::open(protocol, server->host(), server->port(), server->user(), server->password());
        EXPECT_TRUE(session.has_value()) << session.error();
    }
}

TEST(FtpOpen, A230AfterUserNeverSendsThePassword)
{
    START_FTP_SERVER(server, FtpServerFamily::Vsftpd, FtpServerOptions { .anonymous = true });
    auto session = FtpSession::open(Protocol::Ftp, server->host(), server->port(), "anonymous", "not-for-the-server");
    ASSERT_TRUE(session.has_value()) << session.error();
    auto listing = (*session)->list_dir("/");
    ASSERT_TRUE(listing.has_value()) << listing.error();
    std::string log = server->protocol_log();
    EXPECT_NE(log.find("\"USER anonymous\""), std::string::npos);
    EXPECT_NE(log.find("230"), std::string::npos);
    EXPECT_EQ(log.find("PASS"), std::string::npos);
}

TEST(FtpOpen, TlsUpgradeRefusalsStopBeforeTheLogin)
{
    // The trusted server first: the test CA is trusted through SSL_CERT_FILE alone.
    START_FTP_SERVER(trusted, FtpServerFamily::Vsftpd, FtpServerOptions { .tls = true });
    trust_test_ca();
    auto good = FtpSession::open(Protocol::Ftps, trusted->host(), trusted->port(), trusted->user(), trusted->password());
    ASSERT_TRUE(good.has_value()) << good.error();
    auto listing = (*good)->list_dir("/");
    ASSERT_TRUE(listing.has_value()) << listing.error();

    test::TempDir other_ca;
    START_FTP_SERVER(other_name, FtpServerFamily::Vsftpd, FtpServerOptions { .tls = true, .cert_name = "ftp.example.test" });
    START_FTP_SERVER(untrusted, FtpServerFamily::Vsftpd, FtpServerOptions { .tls = true, .ca_dir = other_ca.str() });
    START_FTP_SERVER(no_tls, FtpServerFamily::Pyftpdlib);
    struct Case {
        char const* what;
        FtpServer const& server;
        char const* detail; // what libcurl's description names
    };
    Case const cases[] = {
        { "certificate for another host name", *other_name, "127.0.0.1" },
        { "certificate from an untrusted CA", *untrusted, "certificate" },
        { "server without AUTH TLS", *no_tls, "500" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        auto session = FtpSession::open(Protocol::Ftps, c.server.host(), c.server.port(), c.server.user(), c.server.password());
        ASSERT_FALSE(session.has_value());
        EXPECT_TRUE(session.error().starts_with("FTPS TLS upgrade failed: ")) << session.error();
        EXPECT_NE(session.error().find(c.detail), std::string::npos) << session.error();
        EXPECT_EQ(c.server.protocol_log().find("USER"), std::string::npos);
    }
}

TEST(FtpOpen, DataConnectionsGoToTheControlConnectionsAddress)
{
    // The 227 reply names 127.0.0.2, where nothing listens.
    START_FTP_SERVER(server, FtpServerFamily::Pyftpdlib, FtpServerOptions { .masquerade = "127.0.0.2" });
    server->put_file("/file.txt", "through 127.0.0.1");
    auto session = FtpSession::open(Protocol::Ftp, server->host(), server->port(), server->user(), server->password());
    ASSERT_TRUE(session.has_value()) << session.error();

    auto listing = (*session)->list_dir("/");
    ASSERT_TRUE(listing.has_value()) << listing.error();
    ASSERT_EQ(listing->size(), 1u);
    test::TempDir local;
    ASSERT_TRUE((*session)->download("/file.txt", (local / "file.txt").string()).has_value());
    EXPECT_EQ(test::read_file(local / "file.txt"), "through 127.0.0.1");
    ASSERT_TRUE((*session)->upload((local / "file.txt").string(), "/back.txt").has_value());
    EXPECT_EQ(test::read_file(server->local("/back.txt")), "through 127.0.0.1");
    EXPECT_NE(server->protocol_log().find("227 Entering passive mode (127,0,0,2,"), std::string::npos);
}

TEST(FtpOpen, UnreachableServersFailTheConnectStep)
{
    std::uint16_t port = closed_port();
    struct Case {
        Protocol protocol;
        std::string host;
        char const* message;
    };
    Case const cases[] = {
        { Protocol::Ftp, "127.0.0.1", "FTP connect failed: " },
        { Protocol::Ftps, "127.0.0.1", "FTPS connect failed: " },
        { Protocol::Ftp, "bad/host", "FTP connect failed: invalid host \"bad/host\"" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.host);
        auto session = FtpSession::open(c.protocol, c.host, port, "user", "password");
        ASSERT_FALSE(session.has_value());
        EXPECT_TRUE(session.error().starts_with(c.message)) << session.error();
    }
}

TEST(FtpOpen, ASilentServerIsGivenUpAtTheLimit)
{
    SilentListener silent;
    for (auto protocol : { Protocol::Ftp, Protocol::Ftps }) {
        auto session = FtpSession::open(protocol, "127.0.0.1", silent.port(), "user", "password", std::chrono::seconds(1));
        ASSERT_FALSE(session.has_value());
        EXPECT_TRUE(session.error().starts_with(protocol == Protocol::Ftp ? "FTP connect failed: " : "FTPS connect failed: "))
            << session.error();
        EXPECT_NE(session.error().find("timed out"), std::string::npos) << session.error();
    }
}

TEST(FtpOpen, ReleasingTheSessionClosesWithoutQuit)
{
    START_FTP_SERVER(server, FtpServerFamily::Vsftpd);
    {
        auto session = FtpSession::open(Protocol::Ftp, server->host(), server->port(), server->user(), server->password());
        ASSERT_TRUE(session.has_value()) << session.error();
        ASSERT_TRUE((*session)->list_dir("/").has_value());
    }
    // Give a QUIT, had one been sent, time to reach the log.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::string log = server->protocol_log();
    EXPECT_NE(log.find("LIST"), std::string::npos);
    EXPECT_EQ(log.find("QUIT"), std::string::npos);
}

}
