#pragma once

#include "model/json.hpp"
#include "support/temp_dir.hpp"

#include <cstdint>
#include <filesystem>

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tamsel::test {

// A private OpenSSH sshd on 127.0.0.1, started by scripts/testenv/sshd-start in its own folder
// and stopped (with any agents started for it) at destruction. Logins go to the script's test
// account, by password or by the keys the script made. Throws when the server cannot start.
// Several tests may use one server in turn: each begins with begin_test().
class SshServer {
public:
    // How the account logs in besides its keys (scripts/testenv/sshd-start's SSHD_LOGIN).
    enum class Login {
        Password,          // the password method, without PAM
        QuestionPassword,  // keyboard-interactive only, PAM asking the password
        QuestionOneTime,   // keyboard-interactive only, PAM asking the password, then a one-time code
    };

    // `max_sessions`: how many channels one connection may open at once.
    explicit SshServer(int max_sessions = 64, Login login = Login::Password);
    ~SshServer();
    SshServer(SshServer const&) = delete;
    SshServer& operator=(SshServer const&) = delete;

    [[nodiscard]] std::uint16_t port() const { return m_port; }
    [[nodiscard]] std::string const& user() const { return value("user"); }
    [[nodiscard]] std::string const& password() const { return value("password"); }
    // The "params" of a `connect` call that logs in here with the password, under a new id.
    [[nodiscard]] Json connect_params() const;
    // A folder the login account owns, empty when the test began; the same path on the server
    // and for the test.
    [[nodiscard]] std::filesystem::path const& root() const { return m_root; }
    // The server's public host key file ("ssh-ed25519 BASE64 comment").
    [[nodiscard]] std::filesystem::path host_key() const { return value("host_key"); }
    // The server's host key in base64, as known_hosts lines hold it.
    [[nodiscard]] std::string host_key_base64() const;
    // The SHA-256 of the host key as lower-case hex bytes joined with ":".
    [[nodiscard]] std::string host_key_fingerprint() const;
    // Authorized, without a passphrase.
    [[nodiscard]] std::filesystem::path key_plain() const { return value("key_plain"); }
    // Authorized, encrypted with passphrase().
    [[nodiscard]] std::filesystem::path key_protected() const { return value("key_protected"); }
    [[nodiscard]] std::string const& passphrase() const { return value("passphrase"); }
    // Login::QuestionOneTime: the one-time code (HOTP) for counter `n`; the server takes a code
    // whose counter is at or a little past the last one used.
    [[nodiscard]] std::string one_time_code(int n) const;
    // Not authorized.
    [[nodiscard]] std::filesystem::path key_stranger() const { return value("key_stranger"); }
    // The server's folder: its configuration, pid file and log.
    [[nodiscard]] std::filesystem::path const& dir() const { return m_dir; }
    // What the server has logged since the test began.
    [[nodiscard]] std::string log() const;

    // A new, empty root for the next test; the log is read from here on.
    void begin_test();

    // Stops the server and every connection it serves, as a restart does; up() starts it again
    // on the same port. Both throw when the script fails.
    void down();
    void up();
    // Sends `signal` to the processes serving the connections (not to the listener): SIGSTOP
    // holds every transfer where it is, SIGKILL ends them as a crash would.
    void signal_sessions(int signal) const;

    // Starts an ssh-agent holding these keys in this order; answers its socket path.
    [[nodiscard]] std::string start_agent(std::vector<std::filesystem::path> const& keys);
    // Hands a file or folder the test made (recursively) to the login account.
    void give_to_user(std::filesystem::path const&) const;

private:
    [[nodiscard]] std::string const& value(std::string const& key) const;

    std::map<std::string, std::string> m_values;
    std::filesystem::path m_dir;
    std::filesystem::path m_root;
    std::uint16_t m_port { 0 };
    std::uintmax_t m_log_start { 0 };
    int m_tests { 0 };
};

// Appends the server's line to <home>/.ssh/known_hosts ("[127.0.0.1]:port ssh-ed25519 KEY"), so
// that a host using that home trusts it without asking.
void trust_server(std::filesystem::path const& home, SshServer const&);

// The base64 of a fresh ed25519 public key: some key that is not the server's.
[[nodiscard]] std::string foreign_host_key_base64();

// A file of `size` pseudo-random bytes (the same bytes for the same seed).
void write_random_file(std::filesystem::path const&, std::uint64_t size, std::uint64_t seed);
// Whether two files hold the same bytes, compared block by block.
[[nodiscard]] bool same_content(std::filesystem::path const&, std::filesystem::path const&);

// A fresh HOME for the code under test (its known_hosts and default keys live there) and no SSH
// agent; the previous HOME and SSH_AUTH_SOCK come back at destruction. Set up before threads run.
class ClientHome {
public:
    ClientHome();
    ~ClientHome();
    ClientHome(ClientHome const&) = delete;
    ClientHome& operator=(ClientHome const&) = delete;

    [[nodiscard]] std::filesystem::path const& path() const { return m_path; }
    [[nodiscard]] std::filesystem::path ssh_dir() const { return m_path / ".ssh"; }
    [[nodiscard]] std::filesystem::path known_hosts() const { return ssh_dir() / "known_hosts"; }
    // Copies a private key to ~/.ssh/<name> (mode 0600).
    void add_key(std::filesystem::path const& key, std::string const& name) const;
    void use_agent(std::string const& socket) const;

private:
    TempDir m_temp;
    std::filesystem::path m_path;
    std::optional<std::string> m_old_home;
    std::optional<std::string> m_old_agent;
};

// A test on its suite's sshd (started once for all tests of the suite) with an empty root of
// its own and a fresh client HOME; a server that cannot start fails the suite's tests.
class SshTest : public ::testing::Test {
protected:
    static void SetUpTestSuite();
    static void TearDownTestSuite();
    void SetUp() override;
    void TearDown() override;

    [[nodiscard]] static SshServer& server() { return *s_server; }
    [[nodiscard]] ClientHome& home() { return *m_home; }

private:
    static std::unique_ptr<SshServer> s_server;
    static std::string s_failure;
    std::unique_ptr<ClientHome> m_home;
};

}
