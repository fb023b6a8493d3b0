/*
 * Opens SFTP sessions against a real sshd by password, key file, agent and default keys, and fixes
 * the exact text of each failure. Each table row prepares a fresh home and returns Credentials;
 * the loop passes them to the fixture's open(), then uses the session or compares its error. The
 * home must exist before a row's prepare runs and live until open() returns, since agent and
 * default keys are found through it. The SftpOpen tests need no sshd: they cover what goes wrong
 * before a login can begin.
 */
#include "protocols/sftp_session.hpp"
#include "support/listener.hpp"
#include "support/sshd.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>

namespace tamsel {
namespace {

using test::ClientHome;
using test::SshServer;

// With both left empty, the login has only the agent and the default keys to try. With a key path,
// the password serves as the key's passphrase.
struct Credentials {
    std::optional<std::string> password;
    std::optional<std::string> key_path;
};

struct LoginCase {
    char const* name;
    // Prepares the fresh HOME (keys, agent) and answers what the connect dialog would send.
    std::function<Credentials(SshServer&, ClientHome&)> prepare;
};

class SftpLogin : public test::SshTest {
protected:
    SessionResult<std::shared_ptr<SftpSession>> open(Credentials const& credentials)
    {
        return SftpSession::open("127.0.0.1", server().port(), server().user(), credentials.password, credentials.key_path);
    }
};

TEST_F(SftpLogin, EveryWayInReachesAWorkingSession)
{
    // The rows go from explicit credentials to the fallbacks. Those returning an empty Credentials
    // can succeed only through what they put into the home.
    LoginCase const cases[] = {
        { "password", [](SshServer& s, ClientHome&) { return Credentials { s.password(), {} }; } },
        { "key file without passphrase", [](SshServer& s, ClientHome&) { return Credentials { {}, s.key_plain() }; } },
        { "key file with its passphrase",
            [](SshServer& s, ClientHome&) { return Credentials { s.passphrase(), s.key_protected() }; } },
        { "agent: a refused identity, then the accepted one",
            [](SshServer& s, ClientHome& h) {
                // The unknown key is listed first, so the login succeeds only if a refusal does
                // not end the agent's turn.
                h.use_agent(s.start_agent({ s.key_stranger(), s.key_plain() }));
                return Credentials {};
            } },
        { "default key ~/.ssh/id_ed25519",
            [](SshServer& s, ClientHome& h) {
                h.add_key(s.key_plain(), "id_ed25519");
                return Credentials {};
            } },
        { "default keys in order, past a refused one and an agent that has nothing",
            [](SshServer& s, ClientHome& h) {
                h.use_agent(s.start_agent({}));
                // The refused key takes the name that is tried earlier. Stopping after the empty
                // agent or after id_ed25519 would never reach the good key in id_rsa.
                h.add_key(s.key_stranger(), "id_ed25519");
                h.add_key(s.key_plain(), "id_rsa");
                return Credentials {};
            } },
        { "a default key name that is a folder is skipped",
            [](SshServer& s, ClientHome& h) {
                // A folder passes a plain check for existence but cannot be read as a key; the
                // login has to go on to id_ecdsa.
                std::filesystem::create_directory(h.ssh_dir() / "id_ed25519");
                h.add_key(s.key_plain(), "id_ecdsa");
                return Credentials {};
            } },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Made anew for each case, so that a key or agent of an earlier row cannot log in for a
        // later one.
        ClientHome home;
        auto credentials = c.prepare(server(), home);
        auto session = open(credentials);
        ASSERT_TRUE(session) << session.error();
        // Being let in is not enough: the listing proves that the SFTP channel answers as well.
        auto listing = (*session)->list_dir(server().root().string());
        EXPECT_TRUE(listing) << listing.error();
    }
}

TEST_F(SftpLogin, FailuresSayWhichWayFailedAndWhatWasTried)
{
    // Builds the text for a login without password or key file. For "ssh-agent, ~/.ssh/id_rsa" the
    // middle reads "none of [ssh-agent, ~/.ssh/id_rsa] were accepted".
    auto const chain_failure = [](std::string tried) {
        return "SSH auth failed: no password given, and none of [" + tried
            + "] were accepted. Pick a key file manually or enter a password.";
    };
    // The expected text is a function because some messages contain key paths that are known only
    // from the running server.
    struct FailureCase {
        char const* name;
        std::function<Credentials(SshServer&, ClientHome&)> prepare;
        std::function<std::string(SshServer&)> expected;
    };
    FailureCase const cases[] = {
        { "wrong password", [](SshServer&, ClientHome&) { return Credentials { "not-the-password", {} }; },
            [](SshServer&) { return std::string("SSH password auth failed"); } },
        { "protected key with a wrong passphrase",
            [](SshServer& s, ClientHome&) { return Credentials { "wrong", s.key_protected() }; },
            [](SshServer& s) { return "SSH key auth failed (" + s.key_protected().string() + ")"; } },
        { "protected key without its passphrase",
            [](SshServer& s, ClientHome&) { return Credentials { {}, s.key_protected() }; },
            [](SshServer& s) { return "SSH key auth failed (" + s.key_protected().string() + ")"; } },
        // With a key file the password is only its passphrase: the account's password must not
        // log in on its own.
        { "refused key file and the account's password",
            [](SshServer& s, ClientHome&) { return Credentials { s.password(), s.key_stranger() }; },
            [](SshServer& s) { return "SSH key auth failed (" + s.key_stranger().string() + ")"; } },
        { "key file that does not exist",
            [](SshServer& s, ClientHome&) { return Credentials { {}, (s.root() / "missing_key").string() }; },
            [](SshServer& s) { return "SSH key auth failed (" + (s.root() / "missing_key").string() + ")"; } },
        { "no agent, only a refused id_rsa",
            [](SshServer& s, ClientHome& h) {
                // No agent is set up, yet the expected list still begins with "ssh-agent": the
                // agent counts as tried even when there is none.
                h.add_key(s.key_stranger(), "id_rsa");
                return Credentials {};
            },
            [&](SshServer&) { return chain_failure("ssh-agent, ~/.ssh/id_rsa"); } },
        { "no agent and no default keys", [](SshServer&, ClientHome&) { return Credentials {}; },
            [&](SshServer&) { return chain_failure("ssh-agent"); } },
        { "agent and default keys all refused, a folder named like a key not listed",
            [](SshServer& s, ClientHome& h) {
                h.use_agent(s.start_agent({ s.key_stranger() }));
                // The folder must not show up in the message, so the expected list goes straight
                // from ssh-agent to id_ecdsa.
                std::filesystem::create_directory(h.ssh_dir() / "id_ed25519");
                h.add_key(s.key_stranger(), "id_ecdsa");
                h.add_key(s.key_stranger(), "id_rsa");
                return Credentials {};
            },
            [&](SshServer&) { return chain_failure("ssh-agent, ~/.ssh/id_ecdsa, ~/.ssh/id_rsa"); } },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        ClientHome home;
        auto session = open(c.prepare(server(), home));
        ASSERT_FALSE(session);
        // The whole text is compared, so a changed order of the tried keys fails as well.
        EXPECT_EQ(session.error(), c.expected(server()));
    }
}

TEST(SftpOpen, AServerNotReachedIsATcpFailureThatSaysWhy)
{
    ClientHome home;
    std::uint16_t port = test::closed_port();
    auto session = SftpSession::open("127.0.0.1", port, "someone", std::string("pw"), std::nullopt);
    ASSERT_FALSE(session);
    EXPECT_EQ(session.error(), fmt::format("TCP connect failed: Connection refused by 127.0.0.1 port {}", port));

    // The top-level name "invalid" is reserved and never resolves, so this fails at the name
    // lookup and not at the connect.
    auto unknown = SftpSession::open("no-such-host.invalid", 22, "someone", std::string("pw"), std::nullopt);
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error(), "TCP connect failed: Could not resolve host name no-such-host.invalid");
}

// The listener takes the connection but sends nothing, so only the time limit passed to open() can
// end the handshake.
TEST(SftpOpen, GivesUpOnASilentServerWithTheHandshakeMessage)
{
    ClientHome home;
    test::SilentListener listener;
    auto started = std::chrono::steady_clock::now();
    auto session = SftpSession::open("127.0.0.1", listener.port(), "someone", std::string("pw"), std::nullopt,
        std::chrono::milliseconds(1500));
    auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(session);
    EXPECT_EQ(session.error(), "SSH handshake failed");
    // The limit is 1.5 s. The lower bound leaves some slack below it and rules out an immediate
    // error; the upper one allows for a slow machine but not for an endless wait.
    EXPECT_GE(took, std::chrono::milliseconds(1000));
    EXPECT_LT(took, std::chrono::seconds(20));
    // No host key ever arrived, so there is nothing that could have been recorded.
    EXPECT_FALSE(std::filesystem::exists(home.known_hosts()));
}

}
}
