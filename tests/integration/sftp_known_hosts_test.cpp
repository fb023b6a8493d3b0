/*
 * Connections are opened to a local sshd with different known_hosts contents, and the result, the
 * file and the log are checked afterwards. An unknown host is accepted, announced in the log and
 * appended to the file; a matching entry leaves the file untouched; a differing key refuses the
 * connection. The file is compared as a whole, so an entry added, lost or rewritten would show.
 * The cases in the tables run in a fresh client home each, so that nothing recorded by one
 * connection decides the next.
 */
#include "support/log_capture.hpp"
#include "support/programs.hpp"
#include "support/sftp_session_test.hpp"

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

namespace tamsel {
namespace {

using test::LogCapture;
using test::read_file;
using test::write_file;

// No libssh2 can read these: a marker line and a host without a key.
constexpr char const* k_unreadable_lines = "@cert-authority *.example.org ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIB\n"
                                           "lonely.example.org\n";

class SftpKnownHosts : public test::SshTest {
protected:
    SessionResult<std::shared_ptr<SftpSession>> connect() { return test::open_sftp(server()); }

    // The line the program adds: the host with its port as OpenSSH writes it (the test server is
    // never on port 22), the key and the comment.
    static std::string added_line(test::SshServer const& at)
    {
        return "[127.0.0.1]:" + std::to_string(at.port()) + " ssh-ed25519 " + at.host_key_base64() + " tamsel\n";
    }
    std::string added_line() { return added_line(server()); }

    std::string mismatch_message()
    {
        // The message names the host without its port, and the fingerprint is that of the key the
        // server presented, not of the recorded one.
        return "SSH host key mismatch for 127.0.0.1!\n"
               "The server's host key has changed since the last connection.\n"
               "This could mean someone is intercepting the connection (MITM attack).\n"
               "Fingerprint (SHA256): "
            + server().host_key_fingerprint();
    }
};

TEST_F(SftpKnownHosts, AFirstConnectionTrustsTheHostAndRecordsItOnce)
{
    LogCapture log;
    auto first = connect();
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(read_file(home().known_hosts()), added_line());
    auto announced = "info Unknown host key for 127.0.0.1, adding to known_hosts (SHA256: "
        + server().host_key_fingerprint() + ")";
    EXPECT_NE(log.text().find(announced), std::string::npos) << log.text();

    auto second = connect();
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(read_file(home().known_hosts()), added_line());
    // The second search starts behind the line of the first announcement; from the beginning of
    // the log it would find that one again.
    auto first_line_end = log.text().find('\n', log.text().find(announced));
    EXPECT_EQ(log.text().find("Unknown host key", first_line_end), std::string::npos) << log.text();
}

TEST_F(SftpKnownHosts, TheNewLineIsAppendedAndTheUsersLinesStay)
{
    std::string const foreign = test::foreign_host_key_base64();
    struct Case {
        char const* name;
        std::optional<std::string> before; // none: no ~/.ssh folder at all
        std::string kept;                  // what must precede the added line afterwards
    };
    std::string const others = "# my servers\nbuild.example.org ssh-ed25519 " + foreign + "\n";
    // In the third case the user's last line lacks its line break, and `kept` has one more than
    // `before`. Without it the new entry would run on in the user's line and spoil both.
    Case const cases[] = {
        { "no ~/.ssh folder", std::nullopt, "" },
        { "an empty file", "", "" },
        { "a last line without its line break", others + "last.example.org ssh-ed25519 " + foreign,
            others + "last.example.org ssh-ed25519 " + foreign + "\n" },
        { "lines libssh2 cannot read", others + k_unreadable_lines, others + k_unreadable_lines },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // This home takes the place of the fixture's for one round, so the file is read through
        // `fresh` and not through home().
        test::ClientHome fresh;
        // An empty string still writes a file, whereas no value removes the folder, which the
        // connect then has to create.
        if (c.before)
            write_file(fresh.known_hosts(), *c.before);
        else
            std::filesystem::remove_all(fresh.ssh_dir());
        auto session = connect();
        ASSERT_TRUE(session) << session.error();
        EXPECT_EQ(read_file(fresh.known_hosts()), c.kept + added_line());
    }
}

TEST_F(SftpKnownHosts, AChangedKeyIsRefusedAndTheFileIsLeftAsItWas)
{
    std::string const foreign = test::foreign_host_key_base64();
    std::string const port = std::to_string(server().port());
    struct Case {
        char const* name;
        std::string file;
    };
    // Any entry for the host with another key counts as a change, with or without the port. The
    // last row holds only an ssh-rsa key while the server shows an ed25519 one; that is refused
    // too and not treated as a new host.
    Case const cases[] = {
        { "plain host", "127.0.0.1 ssh-ed25519 " + foreign + " tamsel\n" },
        { "host with this port", "[127.0.0.1]:" + port + " ssh-ed25519 " + foreign + "\n" },
        { "entry below lines libssh2 cannot read",
            std::string(k_unreadable_lines) + "127.0.0.1 ssh-ed25519 " + foreign + "\n" },
        { "key of another type", "127.0.0.1 ssh-rsa AAAAB3NzaC1yc2EAAAADAQABAAAAgQC7\n" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        test::ClientHome fresh;
        write_file(fresh.known_hosts(), c.file);
        LogCapture log;
        auto session = connect();
        ASSERT_FALSE(session);
        EXPECT_EQ(session.error(), mismatch_message());
        // A refusal must not write: neither the offered key is added nor the recorded one
        // replaced.
        EXPECT_EQ(read_file(fresh.known_hosts()), c.file);
        EXPECT_EQ(log.text().find("Unknown host key"), std::string::npos);
    }
}

TEST_F(SftpKnownHosts, KnownEntriesMatchWithoutWriting)
{
    std::string const key = server().host_key_base64();
    // The entry may carry the port, stand in a comma-separated list of names, or follow lines
    // libssh2 cannot read. The last file ends without a line break, and even that is not added
    // when nothing has to be recorded.
    std::string const files[] = {
        "[127.0.0.1]:" + std::to_string(server().port()) + " ssh-ed25519 " + key + "\n",
        "localhost,127.0.0.1 ssh-ed25519 " + key + " someone@box\n",
        std::string(k_unreadable_lines) + "127.0.0.1 ssh-ed25519 " + key,
    };
    for (auto const& file : files) {
        SCOPED_TRACE(file);
        test::ClientHome fresh;
        write_file(fresh.known_hosts(), file);
        auto session = connect();
        ASSERT_TRUE(session) << session.error();
        EXPECT_EQ(read_file(fresh.known_hosts()), file);
    }
}

TEST_F(SftpKnownHosts, TwoServersOnTwoPortsOfOneHostAreTwoHostsOpenSshFindsByPort)
{
    test::SshServer other;
    // With equal keys the second connection could match the first server's entry, and the test
    // would prove nothing about ports.
    ASSERT_NE(other.host_key_base64(), server().host_key_base64());
    auto first = connect();
    ASSERT_TRUE(first) << first.error();
    auto second = test::open_sftp(other);
    ASSERT_TRUE(second) << second.error();
    ASSERT_EQ(read_file(home().known_hosts()), added_line() + added_line(other));

    // Each is known again, under its own key, on the next connection.
    for (auto* at : { &server(), &other }) {
        auto again = test::open_sftp(*at);
        ASSERT_TRUE(again) << again.error();
    }
    EXPECT_EQ(read_file(home().known_hosts()), added_line() + added_line(other));

    for (auto* at : { &server(), &other }) {
        auto name = "[127.0.0.1]:" + std::to_string(at->port());
        // ssh-keygen -F looks a host up by OpenSSH's own rules and exits with 0 when it finds one.
        // This checks the written form with a second reader besides libssh2.
        auto found = test::run_program({ "/usr/bin/ssh-keygen", "-F", name, "-f", home().known_hosts().string() });
        EXPECT_EQ(found.status, 0) << name << ": " << found.err;
        EXPECT_NE(found.out.find(name + " ssh-ed25519 " + at->host_key_base64()), std::string::npos) << found.out;
    }
}

TEST_F(SftpKnownHosts, ALineWithoutThePortStillDecidesForAnyPort)
{
    // Lines written before hosts carried their port keep working, and keep guarding.
    test::SshServer other;
    write_file(home().known_hosts(), "127.0.0.1 ssh-ed25519 " + server().host_key_base64() + " tamsel\n");
    auto known = connect();
    ASSERT_TRUE(known) << known.error();
    // The other server has a different port and a different key, and the line names no port, so it
    // applies here as well and makes this a mismatch.
    auto changed = test::open_sftp(other);
    ASSERT_FALSE(changed);
    // Only the first line is compared, as the rest would carry the other server's fingerprint,
    // which mismatch_message() does not know.
    EXPECT_EQ(changed.error().substr(0, changed.error().find('\n')), "SSH host key mismatch for 127.0.0.1!");
    EXPECT_EQ(read_file(home().known_hosts()), "127.0.0.1 ssh-ed25519 " + server().host_key_base64() + " tamsel\n");
}

TEST_F(SftpKnownHosts, AnUnwritableFileOnlyWarns)
{
    // A file where the folder should be: nothing can be read or appended there.
    std::filesystem::remove_all(home().ssh_dir());
    // With a plain file in the folder's place, opening anything below it fails with ENOTDIR, which
    // is error 20 in the expected warning.
    write_file(home().ssh_dir(), "not a folder");
    LogCapture log;
    auto session = connect();
    // The host is unknown and cannot be recorded, yet the connection goes through: a failed write
    // costs a warning, not the session.
    ASSERT_TRUE(session) << session.error();
    EXPECT_NE(log.text().find("warning failed to write known_hosts: Not a directory (os error 20)"), std::string::npos)
        << log.text();
    EXPECT_EQ(read_file(home().ssh_dir()), "not a folder");
}

}
}
