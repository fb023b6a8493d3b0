#pragma once

#include "protocols/remote_session.hpp"
#include "protocols/session_log.hpp"

#include <memory>
#include <string>

namespace tamsel {

// A session that writes what it is asked to do into its connection's log book: each operation
// with its path, how it ended (the error with its cause), and transfers as they start and end.
// What the protocol says on the wire is written by the session itself, which finds the writer
// through the SessionLogScope every call here runs in.
class LoggedSession final : public RemoteSession {
public:
    // `ok_status` is what a finished operation's line ends with ("LIBSSH2_FX_OK"); empty when
    // the protocol's own replies say it.
    LoggedSession(std::shared_ptr<RemoteSession> inner, SessionLogWriter log, std::string ok_status = {});

    [[nodiscard]] SessionResult<std::vector<FileEntry>> list_dir(std::string const& path) override;
    [[nodiscard]] SessionResult<std::vector<FileEntry>> list_dir_unfollowed(std::string const& path) override;
    using RemoteSession::download;
    using RemoteSession::upload;
    [[nodiscard]] SessionResult<void> upload(std::string const& local_path, std::string const& remote_path,
        ProgressCallback const& progress, TransferPlan& plan) override;
    [[nodiscard]] SessionResult<void> download(std::string const& remote_path, std::string const& local_path,
        ProgressCallback const& progress, TransferPlan& plan) override;
    [[nodiscard]] bool downloads_parts() const override { return m_inner->downloads_parts(); }
    [[nodiscard]] SessionResult<void> download_part(std::string const& remote_path, FilePart const& part,
        LocalFileWriter& file, ProgressCallback const& progress) override;
    [[nodiscard]] SessionResult<void> make_dir(std::string const& path) override;
    [[nodiscard]] SessionResult<void> rename(std::string const& from, std::string const& to) override;
    [[nodiscard]] SessionResult<void> remove_entry(std::string const& path) override;
    [[nodiscard]] SessionResult<FileEntry> stat(std::string const& path) override;
    [[nodiscard]] SessionResult<std::string> home_dir() override;

    void interrupt() override { m_inner->interrupt(); }
    [[nodiscard]] bool connection_lost() const override { return m_inner->connection_lost(); }
    void keep_alive() override;

private:
    template<typename List>
    SessionResult<std::vector<FileEntry>> listed(std::string const& path, List&& list);
    template<typename T>
    SessionResult<T> logged(std::string const& what, SessionResult<T> result, bool transfer = false) const;

    std::shared_ptr<RemoteSession> m_inner;
    SessionLogWriter m_log;
    std::string m_ok_status;
};

}
