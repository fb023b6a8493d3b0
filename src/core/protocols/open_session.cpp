#include "protocols/open_session.hpp"
#include "protocols/ftp_session.hpp"
#include "protocols/sftp_session.hpp"

namespace tamsel {

namespace {

template<typename Session>
std::expected<std::shared_ptr<RemoteSession>, OpenFailure> opened(SessionResult<std::shared_ptr<Session>> session)
{
    if (!session)
        return std::unexpected(OpenFailure { OpenFailure::Reason::Failed, std::move(session.error()) });
    return std::move(*session);
}

}

std::expected<std::shared_ptr<RemoteSession>, OpenFailure> open_session(ConnectionParams const& params, std::shared_ptr<Interruption> stop,
    TrustPolicy* trust)
{
    switch (params.protocol) {
    case Protocol::Sftp:
        return opened(SftpSession::open(params.host, params.port, params.username, params.password, params.key_path,
            k_sftp_open_limit, std::move(stop), trust));
    case Protocol::Ftp:
    case Protocol::Ftps:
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
