#pragma once

#include "model/json.hpp"
#include "support/programs.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace tamsel::test {

enum class FtpServerFamily { Vsftpd, Pyftpdlib };

struct FtpServerOptions {
    bool tls { false };           // vsftpd: explicit TLS required, certificate from the test CA
    bool anonymous { false };     // vsftpd: "anonymous" is logged in by USER alone
    bool self_signed { false };   // vsftpd with tls: a fresh self-signed certificate, no CA
    std::string cert_name;        // vsftpd: the only host name the certificate names
    std::string ca_dir;           // vsftpd: sign with this CA instead of the run's test CA
    std::string masquerade;       // pyftpdlib: the address the 227 reply names
    std::string start_folder;     // pyftpdlib: where a login starts ("/home/ann"), made below the root
    int listing_hours_ahead { 0 }; // pyftpdlib: listings in a zone this far ahead of UTC, MDTM in UTC
    std::uint64_t max_rate { 0 }; // vsftpd: bytes per second for each session, 0 for no limit
    int max_per_ip { 0 };         // vsftpd: sessions one client may hold at once, 0 for no limit
};

// The server's program is not installed on this machine (the start script exited with 77).
struct FtpServerUnavailable : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Skips the test for a server program that is not installed, or fails it where the run requires
// every program (see programs_required()).
#define SKIP_OR_FAIL_UNAVAILABLE(absent)                                                           \
    do {                                                                                           \
        if (::tamsel::test::programs_required())                                                   \
            FAIL() << (absent).what();                                                             \
        else                                                                                       \
            GTEST_SKIP() << (absent).what();                                                       \
    } while (false)

// Declares `variable`, a std::unique_ptr<FtpServer> to a server of the test's own (for a test
// that needs one with special options); a missing program skips or fails the test as above.
#define START_FTP_SERVER(variable, ...)                                                            \
    std::unique_ptr<::tamsel::test::FtpServer> variable;                                           \
    try {                                                                                          \
        variable = std::make_unique<::tamsel::test::FtpServer>(__VA_ARGS__);                       \
    } catch (::tamsel::test::FtpServerUnavailable const& absent) {                                 \
        SKIP_OR_FAIL_UNAVAILABLE(absent);                                                          \
    }

// Declares `variable`, an FtpServer* to the suite's server of this family (see FtpTest).
#define SUITE_FTP_SERVER(variable, family, tls)                                                    \
    ::tamsel::test::FtpServer* variable = nullptr;                                                 \
    try {                                                                                          \
        variable = &suite_server(family, tls);                                                     \
    } catch (::tamsel::test::FtpServerUnavailable const& absent) {                                 \
        SKIP_OR_FAIL_UNAVAILABLE(absent);                                                          \
    }

// A real FTP server on 127.0.0.1, started in its own temporary folder by the scripts in
// scripts/testenv and stopped at destruction (or when this process ends). Throws
// std::runtime_error with the script's output when it cannot be started. Several tests may use
// one server in turn: each begins with begin_test().
class FtpServer {
public:
    explicit FtpServer(FtpServerFamily, FtpServerOptions = {});
    ~FtpServer();
    FtpServer(FtpServer const&) = delete;
    FtpServer& operator=(FtpServer const&) = delete;

    [[nodiscard]] std::string host() const { return "127.0.0.1"; }
    [[nodiscard]] std::uint16_t port() const { return m_port; }
    [[nodiscard]] std::string const& user() const { return m_user; }
    [[nodiscard]] std::string const& password() const { return m_password; }
    // The "params" of a `connect` call that logs in here with the password, under a new id.
    [[nodiscard]] Json connect_params(std::string_view protocol = "ftp") const;
    // The folder the server serves as "/".
    [[nodiscard]] std::filesystem::path const& root() const { return m_root; }
    // The TLS server's certificate (PEM).
    [[nodiscard]] std::filesystem::path certificate() const { return m_work / "server.crt"; }
    // The server's log of commands and replies since the test began.
    [[nodiscard]] std::string protocol_log() const;

    // Empties the root for the next test; the protocol log is read from here on.
    void begin_test();
    // Waits until every session the server forked has ended (vsftpd forks one per connection);
    // answers false after ten seconds.
    [[nodiscard]] bool wait_for_sessions_to_end() const;
    // The processes serving one connection each (vsftpd forks one per connection), oldest first.
    [[nodiscard]] std::vector<pid_t> sessions() const;
    // Kills a session's processes at once, as a crash would: its client sees the connection drop.
    void kill_session(pid_t) const;
    // Sends `signal` to every session's processes: SIGSTOP makes the server go silent mid-transfer,
    // SIGCONT wakes it.
    void signal_sessions(int signal) const;
    // Stops the server with every session, as a restart does; up() starts it again on the same
    // port and configuration (vsftpd only). Both throw when the script fails.
    void down();
    void up();

    // A path below the root on disk, for "/a/b" or "a/b".
    [[nodiscard]] std::filesystem::path local(std::string_view remote_path) const;
    // Files and folders below the root, owned by the server's login so it may change them.
    void put_file(std::string_view remote_path, std::string_view content) const;
    void put_dir(std::string_view remote_path) const;

    // The CA that signs the TLS servers: the run's (TAMSEL_TEST_CA_DIR, made once by
    // scripts/test), else one for this process. Trust it with SSL_CERT_FILE=<dir>/ca.pem.
    [[nodiscard]] static std::filesystem::path const& test_ca_dir();
    // Sets SSL_CERT_FILE of this process to the test CA.
    static void trust_test_ca();

private:
    void give_to_login(std::filesystem::path const&) const;

    FtpServerFamily m_family;
    TempDir m_work;
    std::uint16_t m_port { 0 };
    std::string m_user;
    std::string m_password;
    std::filesystem::path m_root;
    std::filesystem::path m_log;
    std::uintmax_t m_log_start { 0 };
    pid_t m_pid { -1 };
    unsigned m_uid { 0 };
    unsigned m_gid { 0 };
};

// A test on its suite's FTP servers: one of each family (vsftpd plain or with TLS, pyftpdlib),
// started when a test of the suite first asks for it and stopped when the suite ends. Every test
// begins with their roots empty and their logs read from there.
class FtpTest : public ::testing::Test {
protected:
    static void TearDownTestSuite();
    void SetUp() override;

    // The suite's server; throws FtpServerUnavailable when its program is not installed.
    [[nodiscard]] static FtpServer& suite_server(FtpServerFamily, bool tls = false);

private:
    static std::map<std::pair<FtpServerFamily, bool>, std::unique_ptr<FtpServer>> s_servers;
};

}
