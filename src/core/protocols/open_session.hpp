#pragma once

#include "model/connection_params.hpp"
#include "protocols/remote_session.hpp"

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

// The protocol's opening operation (connect, check and log in); blocks the calling thread. Keys
// and certificates the program cannot trust by itself go to `trust` (see SftpSession::open).
[[nodiscard]] std::expected<std::shared_ptr<RemoteSession>, OpenFailure> open_session(ConnectionParams const&,
    TrustPolicy* trust = nullptr);

}
