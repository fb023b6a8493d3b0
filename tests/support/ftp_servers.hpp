#pragma once

#include "support/temp_dir.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tamsel::test {

enum class FtpServerFamily { Vsftpd, Pyftpdlib };

struct FtpServerOptions {
    bool tls { false };           // vsftpd: explicit TLS required, certificate from the test CA
    bool anonymous { false };     // vsftpd: "anonymous" is logged in by USER alone
    std::string cert_name;        // vsftpd: the only host name the certificate names
    std::string ca_dir;           // vsftpd: sign with this CA instead of the process's test CA
    std::string masquerade;       // pyftpdlib: the address the 227 reply names
    std::uint64_t max_rate { 0 }; // vsftpd: bytes per second for each session, 0 for no limit
};

// The server's program is not installed on this machine (the start script exited with 77).
struct FtpServerUnavailable : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Declares `variable`, a std::unique_ptr<FtpServer> to a started server, or skips the test when
// the server's program is not installed on this machine (any other failure to start fails it).
#define START_FTP_SERVER(variable, ...)                                                            \
    std::unique_ptr<::tamsel::test::FtpServer> variable;                                           \
    try {                                                                                          \
        variable = std::make_unique<::tamsel::test::FtpServer>(__VA_ARGS__);                       \
    } catch (::tamsel::test::FtpServerUnavailable const& absent) {                                 \
        GTEST_SKIP() << absent.what();                                                             \
    }

// A real FTP server on 127.0.0.1, started in its own temporary folder by the scripts in
// scripts/testenv and stopped at destruction (or when this process ends). Throws
// std::runtime_error with the script's output when it cannot be started.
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
    // The folder the server serves as "/".
    [[nodiscard]] std::filesystem::path const& root() const { return m_root; }
    // The server's log of commands and replies so far.
    [[nodiscard]] std::string protocol_log() const;

    // A path below the root on disk, for "/a/b" or "a/b".
    [[nodiscard]] std::filesystem::path local(std::string_view remote_path) const;
    // Files and folders below the root, owned by the server's login so it may change them.
    void put_file(std::string_view remote_path, std::string_view content) const;
    void put_dir(std::string_view remote_path) const;

    // The CA that signs this process's TLS servers; trust it with SSL_CERT_FILE=<dir>/ca.pem.
    [[nodiscard]] static std::filesystem::path const& test_ca_dir();

private:
    void give_to_login(std::filesystem::path const&) const;

    FtpServerFamily m_family;
    TempDir m_work;
    std::uint16_t m_port { 0 };
    std::string m_user;
    std::string m_password;
    std::filesystem::path m_root;
    std::filesystem::path m_log;
    unsigned m_uid { 0 };
    unsigned m_gid { 0 };
};

}
