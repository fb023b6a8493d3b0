/*
 * Lets one thread put a question to the user and sleep until another thread supplies the answer.
 * Each question is a shared record in a map under a fresh id; answering, abandoning, closing and
 * interrupting change that record under the mutex and wake all waiters, and each waiter rechecks
 * its own record. Only the asking thread removes its record from the map.
 */
#include "app/prompt_broker.hpp"
#include "platform/random.hpp"
#include "protocols/interruption.hpp"

namespace tamsel {

void PromptBroker::set_emitter(Emit emit)
{
    std::lock_guard lock(m_mutex);
    m_emit = std::move(emit);
}

std::optional<Json> PromptBroker::ask(std::string_view event, std::string const& connection_id, Json payload,
    std::chrono::milliseconds limit, Accepts accepts, Interruption* stop)
{
    auto const id = uuid_v4();
    auto pending = std::make_shared<Pending>(Pending { connection_id, std::move(accepts), std::nullopt, false });
    Emit emit;
    {
        std::lock_guard lock(m_mutex);
        if (m_closed || !m_emit)
            return std::nullopt;
        // Copied so that events are sent without the lock; an emitter that led back into the
        // broker would otherwise deadlock.
        emit = m_emit;
        limit = std::min(limit, m_longest);
        m_pending.emplace(id, pending);
    }
    auto const deadline = std::chrono::steady_clock::now() + limit;
    // An interrupt ends the wait like an abandon; one that came first asks nothing.
    auto const wake = stop ? stop->on_interrupt([this, pending] {
        std::lock_guard lock(m_mutex);
        pending->ended = true;
        m_changed.notify_all();
    })
                           : 0;
    bool asked = false;
    {
        std::lock_guard lock(m_mutex);
        asked = !pending->ended;
    }
    if (asked) {
        payload["promptId"] = id;
        emit(event, std::move(payload));
    }

    std::optional<Json> answer;
    {
        std::unique_lock lock(m_mutex);
        m_changed.wait_until(lock, deadline, [&] { return pending->answer.has_value() || pending->ended; });
        // An answer stored before the prompt was abandoned or timed out still counts, as only its
        // presence decides.
        answer = std::move(pending->answer);
        pending->ended = true;
        m_pending.erase(id);
    }
    // The wake callback refers to this broker, so it is withdrawn before the call returns.
    if (stop)
        stop->forget_wake(wake);
    if (asked)
        emit(std::string(event) + "-closed", Json { { "promptId", id } });
    return answer;
}

PromptBroker::Answered PromptBroker::answer(std::string const& prompt_id, Json const& answer)
{
    std::lock_guard lock(m_mutex);
    auto found = m_pending.find(prompt_id);
    // A prompt takes one answer; a second one arriving before the waiter wakes is Unknown.
    if (found == m_pending.end() || found->second->ended || found->second->answer)
        return Answered::Unknown;
    // Runs under the lock, so an accepts function must not call the broker.
    if (found->second->accepts && !found->second->accepts(answer))
        return Answered::Refused;
    found->second->answer = answer;
    m_changed.notify_all();
    return Answered::Taken;
}

void PromptBroker::abandon(std::string const& connection_id)
{
    std::lock_guard lock(m_mutex);
    for (auto& [id, pending] : m_pending) {
        if (pending->connection_id == connection_id)
            pending->ended = true;
    }
    m_changed.notify_all();
}

void PromptBroker::abandon_all()
{
    std::lock_guard lock(m_mutex);
    for (auto& [id, pending] : m_pending)
        pending->ended = true;
    m_changed.notify_all();
}

void PromptBroker::close()
{
    std::lock_guard lock(m_mutex);
    m_closed = true;
    for (auto& [id, pending] : m_pending)
        pending->ended = true;
    m_changed.notify_all();
}

void PromptBroker::limit_waits(std::chrono::milliseconds longest)
{
    std::lock_guard lock(m_mutex);
    m_longest = longest;
}

std::size_t PromptBroker::waiting() const
{
    std::lock_guard lock(m_mutex);
    return m_pending.size();
}

}
