#pragma once

#include "protocols/remote_session.hpp"

#include <libssh2.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>

namespace tamsel {

using SftpClock = std::chrono::steady_clock;

// The time left until the deadline as a libssh2 time-out (0 would mean none, so at least 1 ms).
[[nodiscard]] inline long remaining_ms(SftpClock::time_point deadline)
{
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SftpClock::now()).count();
    return std::max<long>(1, left);
}

inline void limit_next_call(LIBSSH2_SESSION* session, SftpClock::time_point deadline)
{
    libssh2_session_set_timeout(session, remaining_ms(deadline));
}

// Logs in on a session that is not shared yet: key file (password as its passphrase), else
// password, else every identity of the SSH agent and then ~/.ssh/id_ed25519, id_ecdsa and id_rsa.
[[nodiscard]] SessionResult<void> authenticate(LIBSSH2_SESSION*, std::string const& username,
    std::optional<std::string> const& password, std::optional<std::string> const& key_path,
    SftpClock::time_point deadline);

}
