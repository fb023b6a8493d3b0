#pragma once

#include "model/json.hpp"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace tamsel {

class Interruption;

// Questions the host asks the user in the middle of a command (is this host key trusted? the
// one-time code?): the asking thread sends an event with a fresh "promptId" and waits; the answer
// command, on another thread, hands the answer over. The waiting thread holds nothing but this
// broker's own lock while it waits, and only inside the wait.
//
// Every prompt ends exactly once, with an answer, its time-out, or being abandoned (the
// connection attempt was given up, the pages went away, the host shuts down); then the event
// "<event>-closed" {promptId} tells every page to put its dialog away.
class PromptBroker {
public:
    using Emit = std::function<void(std::string_view event, Json payload)>;
    // Whether an answer fits the question; one that does not is refused and the prompt waits on.
    using Accepts = std::function<bool(Json const&)>;
    enum class Answered { Taken, Unknown, Refused };

    // Where events go; nothing set: nobody can be asked, and every question ends unanswered.
    void set_emitter(Emit);

    // Sends `event` with `payload` plus "promptId" and waits up to `limit` for the answer;
    // none when the prompt ended unanswered, or `stop` was interrupted (the attempt was
    // cancelled, the host quits). Blocks the calling thread (never the main thread).
    [[nodiscard]] std::optional<Json> ask(std::string_view event, std::string const& connection_id, Json payload,
        std::chrono::milliseconds limit, Accepts accepts, Interruption* stop = nullptr);

    // Hands an answer to the prompt waiting under this id. Any thread.
    [[nodiscard]] Answered answer(std::string const& prompt_id, Json const& answer);

    // Ends the prompts of one connection attempt unanswered.
    void abandon(std::string const& connection_id);
    // Ends every prompt unanswered and asks no more (the host shuts down).
    void close();
    // Ends every prompt unanswered; later questions are asked again (the last page went away).
    void abandon_all();

    // Shortens every later wait to at most this (tests of the time-out).
    void limit_waits(std::chrono::milliseconds);

    // The prompts waiting now; for tests.
    [[nodiscard]] std::size_t waiting() const;

private:
    struct Pending {
        std::string connection_id;
        Accepts accepts;
        std::optional<Json> answer;
        bool ended { false };
    };

    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::map<std::string, std::shared_ptr<Pending>> m_pending;
    Emit m_emit;
    std::chrono::milliseconds m_longest { std::chrono::milliseconds::max() };
    bool m_closed { false };
};

}
