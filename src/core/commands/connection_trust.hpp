#pragma once

#include "model/json.hpp"
#include "protocols/trust_policy.hpp"

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

namespace tamsel {

class Database;
class PromptBroker;

inline constexpr char const* k_pref_trust_new_hosts = "trust_new_hosts";
inline constexpr char const* k_trust_prompt_event = "trust-prompt";
inline constexpr char const* k_auth_prompt_event = "auth-prompt";
// How long a connection waits for the user's answer (trust or login) before it gives up.
inline constexpr std::chrono::milliseconds k_trust_prompt_limit { std::chrono::minutes(2) };

// The user's say over the keys and certificates of one connection id: asked through the event
// "trust-prompt" (answered by "answer_trust_prompt"), except for new SSH host keys while the
// preference "trust_new_hosts" is "accept". What was trusted "once" stays trusted for the
// sessions the connection opens later (its transfer lanes), and for nothing else. A server's login
// questions go to the user through "auth-prompt" (answered by "answer_auth_prompt").
class ConnectionTrust final : public TrustPolicy {
public:
    ConnectionTrust(std::shared_ptr<Database>, std::shared_ptr<PromptBroker>, std::string connection_id,
        std::chrono::milliseconds limit = k_trust_prompt_limit);

    [[nodiscard]] TrustDecision host_key(HostKeyFacts const&, Interruption& stop) override;
    [[nodiscard]] std::optional<std::string> trusted_certificate(std::string const& host, std::uint16_t port) override;
    [[nodiscard]] TrustDecision certificate(CertificateFacts const&, Interruption& stop) override;
    [[nodiscard]] std::optional<std::vector<std::string>> login_prompt(LoginPromptFacts const&, Interruption& stop) override;

private:
    [[nodiscard]] TrustDecision ask(Json payload, std::set<std::string> const& choices, Interruption& stop);

    std::shared_ptr<Database> m_db;
    std::shared_ptr<PromptBroker> m_prompts;
    std::string m_connection_id;
    std::chrono::milliseconds m_limit;
    mutable std::mutex m_mutex;
    std::set<std::string> m_keys_once;                       // "<host>:<port> <fingerprint>"
    std::map<std::string, std::string> m_certificates_once;  // "<host>:<port>" -> fingerprint
};

}
