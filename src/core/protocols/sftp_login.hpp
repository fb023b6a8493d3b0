#pragma once

#include "protocols/remote_session.hpp"

#include <libssh2.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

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

struct LoginPromptFacts;

// Puts a server's login questions to the user: one answer per prompt, or none when declined.
// Blocks until answered.
using AskLogin = std::function<std::optional<std::vector<std::string>>(LoginPromptFacts const&)>;

// Whether a keyboard-interactive question is only the account's password ("Password:",
// "Password for alice@example.org:", "alice@example.org's password:").
[[nodiscard]] bool is_password_prompt(std::string_view text);

// Logs in on a session that is not shared yet: key file (password as its passphrase), else
// password, else every identity of the SSH agent and then ~/.ssh/id_ed25519, id_ecdsa and id_rsa.
// Keyboard-interactive comes after the password or keys, when the server offers it: a question
// that is only the password gets the password given, any other goes to `ask` (without one, it
// is answered with nothing and the login fails). The time the user takes does not count
// against `deadline`.
[[nodiscard]] SessionResult<void> authenticate(LIBSSH2_SESSION*, std::string const& username,
    std::optional<std::string> const& password, std::optional<std::string> const& key_path,
    SftpClock::time_point deadline, AskLogin const& ask = {});

}
