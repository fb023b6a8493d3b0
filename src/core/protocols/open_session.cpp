/*
 * Picks the session class for the connection's protocol, opens it and, when a log is given, wraps
 * it in a LoggedSession. Both protocols pass through open_unlogged(), where opened() brings their
 * results to one type. The log scope has to be in place before the opening starts, since the
 * session looks up its writer while it connects.
 */
#include "protocols/open_session.hpp"
#include "protocols/ftp_session.hpp"
#include "protocols/logged_session.hpp"
#include "protocols/sftp_errors.hpp"
#include "protocols/sftp_session.hpp"

#include <fmt/format.h>

namespace tamsel {

namespace {

// Turns a concrete session into the base pointer and its plain error text into an OpenFailure with
// reason Failed. MissingPassword therefore comes only from the check made before an FTP opening.
template<typename Session>
std::expected<std::shared_ptr<RemoteSession>, OpenFailure> opened(SessionResult<std::shared_ptr<Session>> session)
{
    if (!session)
        return std::unexpected(OpenFailure { OpenFailure::Reason::Failed, std::move(session.error()) });
    return std::move(*session);
}

std::expected<std::shared_ptr<RemoteSession>, OpenFailure> open_unlogged(ConnectionParams const& params,
    std::shared_ptr<Interruption> stop, TrustPolicy* trust)
{
    switch (params.protocol) {
    case Protocol::Sftp:
        return opened(SftpSession::open(params.host, params.port, params.username, params.password, params.key_path,
            k_sftp_open_limit, std::move(stop), trust));
    case Protocol::Ftp:
    case Protocol::Ftps:
        // Checked before anything is opened, and needed for the dereference below. A password that
        // is present but empty passes; SFTP gets the optional as it is, along with the key path.
        if (!params.password) {
            return std::unexpected(OpenFailure { OpenFailure::Reason::MissingPassword,
                params.protocol == Protocol::Ftp ? "Password is required for FTP connections."
                                                 : "Password is required for FTPS connections." });
        }
        return opened(FtpSession::open(params.protocol, params.host, params.port, params.username, *params.password,
            k_ftp_open_limit, std::move(stop), trust));
    }
    return std::unexpected(OpenFailure { OpenFailure::Reason::Failed, "unknown protocol" });
}

}

std::expected<std::shared_ptr<RemoteSession>, OpenFailure> open_session(ConnectionParams const& params, std::shared_ptr<Interruption> stop,
    TrustPolicy* trust, SessionLogWriter const& log)
{
    // Without a writer the caller gets the bare session, with no wrapper around its later calls.
    if (!log)
        return open_unlogged(params, std::move(stop), trust);
    // The sessions write their steps to whatever writer this thread runs under.
    SessionLogScope scope(log);
    log.info(fmt::format("connecting to {} port {} ({}) as {}", params.host, params.port, protocol_text(params.protocol), params.username));
    auto session = open_unlogged(params, std::move(stop), trust);
    if (!session) {
        log.error(fmt::format("connect failed: {}", session.error().message));
        return session;
    }
    log.info("logged in");
    // SFTP answers no status of its own on success; FTP's replies carry theirs.
    std::string ok_status = params.protocol == Protocol::Sftp ? std::string(sftp_status_name(LIBSSH2_FX_OK)) : std::string();
    return std::make_shared<LoggedSession>(std::move(*session), log, std::move(ok_status));
}

}
