#pragma once

#include "protocols/remote_session.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tamsel {

class Interruption;
class SshConnection;
class TrustPolicy;

// Opening gives up after this long (TCP connect, handshake, host key and login together), so a
// silent server cannot hold the connect dialog forever.
inline constexpr std::chrono::milliseconds k_sftp_open_limit { std::chrono::seconds(30) };

// The algorithms one SSH session agreed on, as libssh2 names them.
struct NegotiatedMethods {
    std::string cipher;
    std::string mac;
};

// SFTP over one logged-in libssh2 session in blocking mode. Every operation has an SFTP channel
// to itself, so operations of one session run side by side; each libssh2 call takes the
// session's lock, so they take turns call by call. The channel of an operation that went well
// stays open for the next one (one spare per session).
class SftpSession final : public RemoteSession {
public:
    // Connects, checks the host key against ~/.ssh/known_hosts and logs in: key file (password as
    // its passphrase), else password, else every identity of the SSH agent and then
    // ~/.ssh/id_ed25519, id_ecdsa and id_rsa; keyboard-interactive after those when the server
    // offers it. A key known_hosts lacks or contradicts, and the server's login questions (but
    // the password's own), go to `trust`; without one a new host is trusted on first use and a
    // changed key refused. Blocks the calling thread; the time `trust` takes to answer does not
    // count against `limit`.
    // Interrupting `stop` ends the attempt at once (a wait for `trust` included), and later the
    // session.
    [[nodiscard]] static SessionResult<std::shared_ptr<SftpSession>> open(std::string const& host, std::uint16_t port,
        std::string const& username, std::optional<std::string> const& password,
        std::optional<std::string> const& key_path, std::chrono::milliseconds limit = k_sftp_open_limit,
        std::shared_ptr<Interruption> stop = {}, TrustPolicy* trust = nullptr);

    explicit SftpSession(std::unique_ptr<SshConnection>);
    ~SftpSession() override;
    SftpSession(SftpSession const&) = delete;
    SftpSession& operator=(SftpSession const&) = delete;

    [[nodiscard]] SessionResult<std::vector<FileEntry>> list_dir(std::string const& path) override;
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
    void keep_alive() override;

    // What the client-to-server direction uses (the benchmark prints it).
    [[nodiscard]] NegotiatedMethods negotiated_methods() const;

private:
    // One try at an upload of the open local file `local`; `rename_refused` tells that the
    // server would not replace the existing file by a rename, so it is to be written in place.
    [[nodiscard]] SessionResult<void> upload_once(int local, std::uint64_t size, std::string const& remote_path,
        ProgressCallback const& progress, TransferPlan& plan, bool& rename_refused);

    std::unique_ptr<SshConnection> m_connection;
};

}
