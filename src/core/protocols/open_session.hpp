#pragma once

#include "model/connection_params.hpp"
#include "protocols/remote_session.hpp"
#include "protocols/session_log.hpp"

#include <expected>
#include <memory>
#include <string>

namespace tamsel {

class TrustPolicy;

// Why no session was opened: the parameters lack what the protocol needs, or opening failed.
struct OpenFailure {
    enum class Reason { MissingPassword, Failed };
    Reason reason { Reason::Failed };
    std::string message;
};

class Interruption;

// The protocol's opening operation (connect, check and log in); blocks the calling thread.
// Interrupting `stop` ends the attempt at once (a question to the user included), and later the
// session it opened. Keys and certificates the program cannot trust by itself go to `trust`
// (see SftpSession::open). With a `log`, the opening and everything the session does later is
// written there (see LoggedSession).
[[nodiscard]] std::expected<std::shared_ptr<RemoteSession>, OpenFailure> open_session(ConnectionParams const&,
    std::shared_ptr<Interruption> stop = {}, TrustPolicy* trust = nullptr, SessionLogWriter const& log = {});

}
