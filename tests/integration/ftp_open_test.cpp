// Opening FTP and FTPS sessions against real servers on loopback: logins, the TLS upgrade and
// its refusals, passive data connections and the opening time limit.
#include "protocols/ftp_session.hpp"
#include "support/ftp_servers.hpp"
#include "support/listener.hpp"
#include "support/temp_dir.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>

namespace tamsel {

using test::FtpServer;
using test::FtpServerFamily;
using test::FtpServerOptions;

using FtpOpen = test::FtpTest;

// Failed logins must be told apart from failures to connect or to upgrade, on both server families
// and with TLS.
TEST_F(FtpOpen, RefusedLoginsNameTheStepAndTheProtocol)
{
    SUITE_FTP_SERVER(vsftpd, FtpServerFamily::Vsftpd, false);
    SUITE_FTP_SERVER(vsftpd_tls, FtpServerFamily::Vsftpd, true);
    SUITE_FTP_SERVER(pyftpdlib, FtpServerFamily::Pyftpdlib, false);
    // Needed before the FTPS case: without trust in the test CA it would stop at the certificate,
    // with a TLS upgrade message in place of the login one.
    FtpServer::trust_test_ca();

    struct Case {
        char const* what;
        FtpServer const& server;
        Protocol protocol;
        std::string password;
        char const* message;
    };
    // The last case has the right password and the wrong protocol: the server demands TLS, and its
    // refusal must still be reported as the login step.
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
        // 530 is FTP's reply for "not logged in"; finding it shows that the server's own answer is
        // kept in the message.
        EXPECT_NE(session.error().find("530"), std::string::npos) << session.error();
    }
    // The right password opens every one of them.
    for (auto [server, protocol] : { std::pair { vsftpd, Protocol::Ftp }, std::pair { vsftpd_tls, Protocol::Ftps },
             std::pair { pyftpdlib, Protocol::Ftp } }) {
        // The same servers accept these logins, so the refusals above come from the password or
        // the protocol and not from a broken setup.
        auto session = FtpSession::open(protocol, server->host(), server->port(), server->user(), server->password());
        EXPECT_TRUE(session.has_value()) << session.error();
    }
}

// A 230 in answer to USER means that the login is already complete, where a 331 would ask for the
// password.
TEST_F(FtpOpen, A230AfterUserNeverSendsThePassword)
{
    START_FTP_SERVER(server, FtpServerFamily::Vsftpd, FtpServerOptions { .anonymous = true });
    // A password is supplied on purpose: its absence from the log then shows that the session held
    // it back, not that it had none.
    auto session = FtpSession::open(Protocol::Ftp, server->host(), server->port(), "anonymous", "not-for-the-server");
    ASSERT_TRUE(session.has_value()) << session.error();
    auto listing = (*session)->list_dir("/");
    ASSERT_TRUE(listing.has_value()) << listing.error();
    std::string log = server->protocol_log();
    // These two finds prove that the log holds the login. On an empty log the check for PASS would
    // pass without meaning anything.
    EXPECT_NE(log.find("\"USER anonymous\""), std::string::npos);
    EXPECT_NE(log.find("230"), std::string::npos);
    EXPECT_EQ(log.find("PASS"), std::string::npos);
}

// The three refusals have different causes but must all end at the upgrade step, before a user
// name is sent.
TEST_F(FtpOpen, TlsUpgradeRefusalsStopBeforeTheLogin)
{
    // The trusted server first: the test CA is trusted through SSL_CERT_FILE alone.
    SUITE_FTP_SERVER(trusted, FtpServerFamily::Vsftpd, true);
    FtpServer::trust_test_ca();
    // Shows that a matching, trusted certificate is accepted, so the refusals below are not simply
    // FTPS failing altogether.
    auto good = FtpSession::open(Protocol::Ftps, trusted->host(), trusted->port(), trusted->user(), trusted->password());
    ASSERT_TRUE(good.has_value()) << good.error();
    auto listing = (*good)->list_dir("/");
    ASSERT_TRUE(listing.has_value()) << listing.error();

    // Declared before the server that uses it, so the folder is removed only after that server is
    // gone.
    test::TempDir other_ca;
    START_FTP_SERVER(other_name, FtpServerFamily::Vsftpd, FtpServerOptions { .tls = true, .cert_name = "ftp.example.test" });
    START_FTP_SERVER(untrusted, FtpServerFamily::Vsftpd, FtpServerOptions { .tls = true, .ca_dir = other_ca.str() });
    SUITE_FTP_SERVER(no_tls, FtpServerFamily::Pyftpdlib, false);
    struct Case {
        char const* what;
        FtpServer const& server;
        char const* detail; // what libcurl's description names
    };
    // The details keep the causes apart: the host name that the certificate fails to cover, the
    // certificate itself, and the 500 with which the last server turns down the AUTH command.
    Case const cases[] = {
        { "certificate for another host name", *other_name, "127.0.0.1" },
        { "certificate from an untrusted CA", *untrusted, "certificate" },
        { "server without AUTH TLS", *no_tls, "500" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        // User and password are right in every case, which leaves the upgrade as the only step
        // that can fail.
        auto session = FtpSession::open(Protocol::Ftps, c.server.host(), c.server.port(), c.server.user(), c.server.password());
        ASSERT_FALSE(session.has_value());
        EXPECT_TRUE(session.error().starts_with("FTPS TLS upgrade failed: ")) << session.error();
        EXPECT_NE(session.error().find(c.detail), std::string::npos) << session.error();
        // Going on in plain text after a failed upgrade would show up here as a USER command.
        EXPECT_EQ(c.server.protocol_log().find("USER"), std::string::npos);
    }
}

// The home is where the server's answer to PWD after the login says the login starts.
TEST_F(FtpOpen, HomeIsWhereTheLoginStarts)
{
    // Two different starting folders, since a session that always answered "/" would pass with the
    // second server alone.
    START_FTP_SERVER(elsewhere, FtpServerFamily::Pyftpdlib, FtpServerOptions { .start_folder = "/home/ann" });
    START_FTP_SERVER(at_root, FtpServerFamily::Vsftpd);
    for (auto [server, home] : { std::pair { elsewhere.get(), "/home/ann" }, std::pair { at_root.get(), "/" } }) {
        auto session = FtpSession::open(Protocol::Ftp, server->host(), server->port(), server->user(), server->password());
        ASSERT_TRUE(session.has_value()) << session.error();
        auto answered = (*session)->home_dir();
        ASSERT_TRUE(answered.has_value()) << answered.error();
        EXPECT_EQ(*answered, home);
    }
}

// Listing, download and upload each open a data connection of their own, so each would fail if it
// went to the address in the reply.
TEST_F(FtpOpen, DataConnectionsGoToTheControlConnectionsAddress)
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
    // Sends back the file just downloaded, so this step depends on the one before; the result is
    // read from the server's folder, not through the session.
    ASSERT_TRUE((*session)->upload((local / "file.txt").string(), "/back.txt").has_value());
    EXPECT_EQ(test::read_file(server->local("/back.txt")), "through 127.0.0.1");
    // Confirms that the server really offered the other address; otherwise the transfers above
    // would prove nothing.
    EXPECT_NE(server->protocol_log().find("227 Entering passive mode (127,0,0,2,"), std::string::npos);
}

TEST_F(FtpOpen, UnreachableServersFailTheConnectStep)
{
    std::uint16_t port = test::closed_port();
    struct Case {
        Protocol protocol;
        std::string host;
        std::string message;
    };
    // The first two differ only in the protocol the message names. The top-level name "invalid" is
    // reserved and never resolves. A slash would end the host part of a URL, so "bad/host" must be
    // rejected as a whole and not read as host "bad".
    Case const cases[] = {
        { Protocol::Ftp, "127.0.0.1", fmt::format("FTP connect failed: Connection refused by 127.0.0.1 port {}", port) },
        { Protocol::Ftps, "127.0.0.1", fmt::format("FTPS connect failed: Connection refused by 127.0.0.1 port {}", port) },
        { Protocol::Ftp, "no-such-host.invalid", "FTP connect failed: Could not resolve host name no-such-host.invalid" },
        { Protocol::Ftp, "bad/host", "FTP connect failed: invalid host \"bad/host\"" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.host);
        auto session = FtpSession::open(c.protocol, c.host, port, "user", "password");
        ASSERT_FALSE(session.has_value());
        EXPECT_TRUE(session.error().starts_with(c.message)) << session.error();
    }
}

// FTPS fails at the connect step too, not at the upgrade: AUTH TLS is sent only after the server's
// greeting, which never comes.
TEST_F(FtpOpen, ASilentServerIsGivenUpAtTheLimit)
{
    test::SilentListener silent;
    for (auto protocol : { Protocol::Ftp, Protocol::Ftps }) {
        // The last argument is the opening limit; one second keeps the test short.
        auto session = FtpSession::open(protocol, "127.0.0.1", silent.port(), "user", "password", std::chrono::seconds(1));
        ASSERT_FALSE(session.has_value());
        EXPECT_TRUE(session.error().starts_with(protocol == Protocol::Ftp ? "FTP connect failed: " : "FTPS connect failed: "))
            << session.error();
        // Tells the expired limit apart from a refused connection, which has the same head.
        EXPECT_NE(session.error().find("timed out"), std::string::npos) << session.error();
    }
}

TEST_F(FtpOpen, ReleasingTheSessionClosesWithoutQuit)
{
    SUITE_FTP_SERVER(server, FtpServerFamily::Vsftpd, false);
    {
        // The inner block holds the only reference to the session, so its closing brace is what
        // releases it.
        auto session = FtpSession::open(Protocol::Ftp, server->host(), server->port(), server->user(), server->password());
        ASSERT_TRUE(session.has_value()) << session.error();
        // Puts a LIST into the log, which the end of the test looks for to know that this session
        // was logged.
        ASSERT_TRUE((*session)->list_dir("/").has_value());
    }
    // Once the server's session has ended, a QUIT, had one been sent, is in the log.
    ASSERT_TRUE(server->wait_for_sessions_to_end());
    // Read only after the wait above; an earlier copy could miss a QUIT still on its way.
    std::string log = server->protocol_log();
    EXPECT_NE(log.find("LIST"), std::string::npos);
    EXPECT_EQ(log.find("QUIT"), std::string::npos);
}

}
