#pragma once

#include "model/json.hpp"
#include "protocols/remote_session.hpp"
#include "transfers/transfer_queue.hpp"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace tamsel {

// What happens to a file whose target exists: the preference "transfer_conflict".
enum class ConflictMode { Ask, Overwrite, Newer, Resume, Skip, Rename };
// What the user (or the preference) decided for one existing target.
enum class ConflictChoice { Overwrite, Newer, Resume, Skip, Rename, Cancel };

inline constexpr char const* k_pref_transfer_conflict = "transfer_conflict";
inline constexpr std::string_view k_event_transfer_conflict = "transfer-conflict";
// {conflictId}: the question is over (answered, or its task stopped), so every window puts it away.
inline constexpr std::string_view k_event_transfer_conflict_closed = "transfer-conflict-closed";

[[nodiscard]] std::optional<ConflictMode> conflict_mode_from(std::string_view);
// The five actions and "cancel".
[[nodiscard]] std::optional<ConflictChoice> conflict_choice_from(std::string_view);
// The choice a mode makes without asking; none for "ask".
[[nodiscard]] std::optional<ConflictChoice> preset_choice(ConflictMode);

// Size and modification time (seconds since 1970 UTC) of one side, as far as known.
struct FileFacts {
    std::optional<std::uint64_t> size;
    std::optional<std::int64_t> modified;
};

// A decided choice applied to one file: write over the target (safely), append to it, leave it,
// write beside it under a free name, or cancel the whole task.
struct TargetStep {
    enum class Kind { Replace, Resume, Skip, Rename, Cancel } kind { Kind::Replace };
    std::string reason; // why a file is skipped
};

// "newer" replaces only a target older than the source (an unknown time proves nothing: skipped);
// "resume" appends to a shorter target and replaces one that is not shorter, which cannot be a
// prefix to go on from.
[[nodiscard]] TargetStep step_for(ConflictChoice, FileFacts const& source, FileFacts const& target);

// "/dir/name (1).ext", "(2)", ... the first for which `taken` says no. A name whose only dot
// leads it (".profile") has no extension.
[[nodiscard]] std::string free_name(std::string const& path, std::function<bool(std::string const&)> const& taken);

// Asks the windows what to do about an existing target and waits for "resolve_conflict". The
// waiting lane polls `ended` (its task paused, cancelled or removed, its connection gone, the
// host stopping), so no lane waits on an answer that no longer matters.
class ConflictBroker {
public:
    using Emit = std::function<void(std::string_view event, Json payload)>;
    enum class Answered { Taken, Unknown };
    struct Decision {
        ConflictChoice choice { ConflictChoice::Overwrite };
        bool apply_to_all { false };
    };
    static constexpr auto k_poll = std::chrono::milliseconds(50);

    void set_emitter(Emit);
    // Sends "transfer-conflict" and waits; none when `ended` said so first, or the broker closed.
    [[nodiscard]] std::optional<Decision> ask(std::string const& task_id, std::string const& path, FileFacts const& source,
        FileFacts const& target, std::function<bool()> const& ended);
    // An answer for all settles the other questions of the same task waiting now, too.
    [[nodiscard]] Answered answer(std::string const& conflict_id, Decision);
    // Ends every wait unanswered and asks no more (the host shuts down).
    void close();
    [[nodiscard]] std::size_t waiting() const;

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    struct Pending {
        std::string task_id;
        std::optional<Decision> decision;
    };
    std::map<std::string, Pending> m_pending;
    Emit m_emit;
    bool m_closed { false };
};

// How one file's move ended besides a failure.
enum class FileMoveEnd { Moved, Skipped, Cancelled, Stopped };

struct FileMoveOutcome {
    FileMoveEnd end { FileMoveEnd::Moved };
    std::string skip_reason;
};

// One file moved with its existing target decided first. `decide` answers the choice (none:
// the wait was ended). A download's target is a local stat; an upload learns "exists" from its
// own exclusive create, so a new file costs nothing more. `source` is what is known of the
// source already (a listing), asked otherwise. `plan` from an earlier attempt of the same file
// goes on where it stopped, with nothing asked.
[[nodiscard]] SessionResult<FileMoveOutcome> move_resolving(RemoteSession&, TransferKind, std::string const& source_path,
    std::string const& target_path, std::optional<FileFacts> source, TransferPlan& plan, ProgressCallback const& progress,
    std::optional<ConflictChoice> preset,
    std::function<std::optional<ConflictChoice>(std::string const& target, FileFacts const& source, FileFacts const& target_facts)> const& decide);

}
