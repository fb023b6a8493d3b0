/*
 * Turns the questions a connection raises into prompts for the user, and the answers into
 * decisions. Host keys and certificates go through ask; login questions call the broker directly
 * because their answers have another shape. Accepted answers are kept in two collections shared by
 * the connection's sessions and guarded by m_mutex, which is held just for a lookup or an insert,
 * so a session waiting for the user doesn't block another one.
 */
#include "commands/connection_trust.hpp"
#include "app/prompt_broker.hpp"
#include "store/database.hpp"
#include "store/pinned_certificates.hpp"
#include "store/prefs.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>

namespace tamsel {

namespace {

std::string endpoint(std::string const& host, std::uint16_t port)
{
    return fmt::format("{}:{}", host, port);
}

// Fails closed: "reject" has no branch of its own, and it and any unknown text end as Reject.
TrustDecision decision_from(std::string_view text)
{
    if (text == "always")
        return TrustDecision::Always;
    if (text == "once")
        return TrustDecision::Once;
    if (text == "replace")
        return TrustDecision::Replace;
    return TrustDecision::Reject;
}

}

ConnectionTrust::ConnectionTrust(std::shared_ptr<Database> db, std::shared_ptr<PromptBroker> prompts,
    std::string connection_id, std::chrono::milliseconds limit)
    : m_db(std::move(db))
    , m_prompts(std::move(prompts))
    , m_connection_id(std::move(connection_id))
    , m_limit(limit)
{
}

TrustDecision ConnectionTrust::ask(Json payload, std::set<std::string> const& choices, Interruption& stop)
{
    payload["connectionId"] = m_connection_id;
    // The type test comes first so that the text is read only from a string. The set is captured
    // by copy, so the check doesn't depend on the caller's set.
    auto answer = m_prompts->ask(k_trust_prompt_event, m_connection_id, std::move(payload), m_limit,
        [choices](Json const& decision) { return decision.is_string() && choices.contains(decision.get<std::string>()); },
        &stop);
    // Unanswered in time, or nobody left to answer: not trusted.
    return answer ? decision_from(answer->get<std::string>()) : TrustDecision::Reject;
}

TrustDecision ConnectionTrust::host_key(HostKeyFacts const& facts, Interruption& stop)
{
    // The fingerprint is part of the key: "example.org:22 abc" doesn't match the same host and
    // port with fingerprint "def", so a different key is asked about again.
    auto const once_key = endpoint(facts.host, facts.port) + " " + facts.fingerprint;
    {
        std::lock_guard lock(m_mutex);
        if (m_keys_once.contains(once_key))
            return TrustDecision::Once;
    }
    // The preference covers keys never seen before; a changed key always asks.
    if (!facts.changed && read_pref(*m_db, k_pref_trust_new_hosts) == "accept")
        return TrustDecision::Always;
    Json payload = {
        { "kind", "ssh-host-key" },
        { "host", facts.host },
        { "port", facts.port },
        { "fingerprint", facts.fingerprint },
        { "keyType", facts.key_type },
        { "randomart", facts.randomart },
        { "changed", facts.changed },
        { "previousFingerprint", facts.changed ? Json(facts.previous_fingerprint) : Json(nullptr) },
    };
    // A changed key can only be replaced or rejected; "always" and "once" are refused, so it can't
    // be accepted like a new one.
    auto decision = ask(std::move(payload),
        facts.changed ? std::set<std::string> { "replace", "reject" } : std::set<std::string> { "always", "once", "reject" }, stop);
    // Only a one-time answer is remembered here; Always and Replace are left to the caller to act
    // on.
    if (decision == TrustDecision::Once) {
        std::lock_guard lock(m_mutex);
        m_keys_once.insert(once_key);
    }
    return decision;
}

std::optional<std::string> ConnectionTrust::trusted_certificate(std::string const& host, std::uint16_t port)
{
    {
        std::lock_guard lock(m_mutex);
        if (auto found = m_certificates_once.find(endpoint(host, port)); found != m_certificates_once.end())
            return found->second;
    }
    // A failed load gives the same result as no pin: no trusted fingerprint.
    auto pinned = load_pinned_certificate(*m_db, host, port);
    return pinned ? *pinned : std::nullopt;
}

TrustDecision ConnectionTrust::certificate(CertificateFacts const& facts, Interruption& stop)
{
    Json problems = Json::array();
    for (auto const& problem : facts.problems)
        problems.push_back(problem);
    Json payload = {
        { "kind", "tls-certificate" },
        { "host", facts.host },
        { "port", facts.port },
        { "fingerprint", facts.fingerprint },
        { "subject", facts.subject },
        { "issuer", facts.issuer },
        { "validFrom", facts.valid_from },
        { "validUntil", facts.valid_until },
        { "problems", std::move(problems) },
        { "changed", facts.changed },
        { "previousFingerprint", facts.changed ? Json(facts.previous_fingerprint) : Json(nullptr) },
    };
    auto decision = ask(std::move(payload), { "always", "once", "reject" }, stop);
    // A failed pin is only logged, as the user's decision still holds for this connection through
    // the map below.
    if (decision == TrustDecision::Always) {
        if (auto pinned = pin_certificate(*m_db, facts.host, facts.port, facts.fingerprint); !pinned)
            spdlog::warn("failed to pin the certificate of {}: {}", endpoint(facts.host, facts.port), pinned.error().message);
    }
    if (decision == TrustDecision::Always || decision == TrustDecision::Once) {
        std::lock_guard lock(m_mutex);
        // Assignment keeps one fingerprint per host and port, the latest accepted, whereas
        // m_keys_once can hold several keys for one endpoint.
        m_certificates_once[endpoint(facts.host, facts.port)] = facts.fingerprint;
    }
    return decision;
}

std::optional<std::vector<std::string>> ConnectionTrust::login_prompt(LoginPromptFacts const& facts, Interruption& stop)
{
    Json prompts = Json::array();
    for (auto const& prompt : facts.prompts)
        prompts.push_back({ { "text", prompt.text }, { "echo", prompt.echo } });
    Json payload = {
        { "connectionId", m_connection_id },
        { "host", facts.host },
        { "port", facts.port },
        { "username", facts.username },
        { "name", facts.name },
        { "instruction", facts.instruction },
        { "prompts", std::move(prompts) },
    };
    // For two prompts, ["a", "b"] passes the check, while ["a"] and ["a", 1] don't.
    auto const count = facts.prompts.size();
    // Null declines; otherwise one text per prompt.
    auto accepts = [count](Json const& responses) {
        if (responses.is_null())
            return true;
        return responses.is_array() && responses.size() == count
            && std::ranges::all_of(responses, [](Json const& response) { return response.is_string(); });
    };
    auto answer = m_prompts->ask(k_auth_prompt_event, m_connection_id, std::move(payload), m_limit, accepts, &stop);
    // No answer and a declined prompt look alike to the caller; an empty list is different, being
    // the valid answer to zero prompts.
    if (!answer || answer->is_null())
        return std::nullopt;
    return answer->get<std::vector<std::string>>();
}

}
