#pragma once

#include "protocols/remote_session.hpp"
#include "protocols/session_log.hpp"
#include "transfers/transfer_queue.hpp"

#include <optional>
#include <string>

namespace tamsel {

// One file's transfer between a local and a remote path.
struct TransferEnds {
    TransferKind kind { TransferKind::Upload };
    std::string local_path;
    std::string remote_path;
};

// The plan of a file's next attempt, given what its last unfinished attempt told back (`before`):
// it goes on after the bytes already at the target when they are still a prefix of an unchanged
// source, and starts over otherwise. Which of the two is said to the connection's `log` (and the
// program's), with `who` naming the transfer there.
[[nodiscard]] TransferPlan resume_plan(RemoteSession&, TransferEnds const&, std::optional<TransferPlan> before,
    bool keep_time, std::string const& who, SessionLogWriter const& log);

}
