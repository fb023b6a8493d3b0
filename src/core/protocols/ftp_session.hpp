#pragma once

#include "protocols/remote_session.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tamsel {

class FtpConnection;
class Interruption;
class TrustPolicy;

// Opening gives up after this long (connect, greeting, TLS upgrade and login together), so a
// silent server cannot hold the connect dialog forever.
inline constexpr std::chrono::milliseconds k_ftp_open_limit { std::chrono::seconds(30) };

// FTP, or FTP upgraded to TLS on the control connection (AUTH TLS, PBSZ 0, PROT P), on libcurl.
// One logged-in control connection serves one operation at a time, in arrival order, each holding
// the connection to its end. Data connections are passive, to the control connection's address,
// and binary; paths go to the server exactly as given (no CWD). Certificates and host names are
// always checked (trust from the system, or only from $SSL_CERT_FILE when that is set); the one
// exception is a certificate the user accepted, which passes by its fingerprint alone.
class FtpSession final : public RemoteSession {
public:
    // `protocol` is Protocol::Ftp or Protocol::Ftps. A certificate the system's roots do not vouch
    // for (or not the one trusted before) goes to `trust`; without one it is refused. Blocks the
    // calling thread; interrupting `stop` ends the attempt at once (a wait for `trust` included),
    // and later the session. Every operation fails once the server has been silent for the stall
    // limit.
    [[nodiscard]] static SessionResult<std::shared_ptr<FtpSession>> open(Protocol protocol, std::string const& host,
        std::uint16_t port, std::string const& username, std::string const& password,
        std::chrono::milliseconds limit = k_ftp_open_limit, std::shared_ptr<Interruption> stop = {},
        TrustPolicy* trust = nullptr);

    FtpSession(Protocol, std::unique_ptr<FtpConnection>);
    ~FtpSession() override;
    FtpSession(FtpSession const&) = delete;
    FtpSession& operator=(FtpSession const&) = delete;

    [[nodiscard]] SessionResult<std::vector<FileEntry>> list_dir(std::string const& path) override;
    // LIST, never MLSD: servers may type a link in MLSD as the folder it points to.
    [[nodiscard]] SessionResult<std::vector<FileEntry>> list_dir_unfollowed(std::string const& path) override;
    using RemoteSession::download;
    using RemoteSession::upload;
    [[nodiscard]] SessionResult<void> upload(std::string const& local_path, std::string const& remote_path,
        ProgressCallback const& progress, TransferPlan& plan) override;
    [[nodiscard]] SessionResult<void> download(std::string const& remote_path, std::string const& local_path,
        ProgressCallback const& progress, TransferPlan& plan) override;
    [[nodiscard]] bool downloads_parts() const override { return true; }
    [[nodiscard]] SessionResult<void> download_part(std::string const& remote_path, FilePart const& part,
        LocalFileWriter& file, ProgressCallback const& progress) override;
    [[nodiscard]] SessionResult<void> make_dir(std::string const& path) override;
    [[nodiscard]] SessionResult<void> rename(std::string const& from, std::string const& to) override;
    [[nodiscard]] SessionResult<void> remove_entry(std::string const& path) override;
    [[nodiscard]] SessionResult<FileEntry> stat(std::string const& path) override;
    [[nodiscard]] SessionResult<std::string> home_dir() override;

    void interrupt() override;
    [[nodiscard]] bool connection_lost() const override;
    // NOOP on a control connection idle for a while.
    void keep_alive() override;

private:
    // The listing in the first form from `first` on that the server answers (see list_dir).
    [[nodiscard]] SessionResult<std::vector<FileEntry>> list_from(std::string const& path, std::size_t first);
    // What FEAT lists, asked once per session (empty when the server offers nothing); under the
    // turn.
    [[nodiscard]] std::string const& features();
    // "FTP list failed: " or "FTPS list failed: ".
    [[nodiscard]] std::string failure(std::string_view operation, std::string_view description) const;

    Protocol m_protocol;
    std::unique_ptr<FtpConnection> m_connection;
    // Which listing form this server answers (see list_dir); read and set under the turn.
    std::optional<std::size_t> m_list_from;
    std::optional<std::string> m_features;
    bool m_said_no_mfmt { false };
};

}
