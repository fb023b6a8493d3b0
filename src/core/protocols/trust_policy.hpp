#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tamsel {

class Interruption;

// What the user chose for a host key or certificate the program could not trust by itself.
enum class TrustDecision {
    Always,  // trust it from now on (known_hosts line, pinned certificate)
    Once,    // this connection only
    Reject,  // do not connect
    Replace, // a changed SSH key: drop the old known_hosts entries and trust the new key
};

// An SSH host key not found in known_hosts (changed == false), or different from the one there.
struct HostKeyFacts {
    std::string host;
    std::uint16_t port { 22 };
    std::string key_type;    // "ssh-ed25519", as the key names itself
    std::string fingerprint; // "SHA256:" + unpadded base64, as OpenSSH prints it
    std::string randomart;   // OpenSSH's picture of the fingerprint, lines joined with "\n"
    bool changed { false };
    std::string previous_fingerprint; // of the key known_hosts holds; empty when none
};

// A server certificate the system's roots do not vouch for, or that differs from the one pinned.
struct CertificateFacts {
    std::string host;
    std::uint16_t port { 21 };
    std::string fingerprint; // "SHA256:" + unpadded base64 of the DER certificate
    std::string subject;
    std::string issuer;
    std::string valid_from; // "2026-01-31T12:00:00Z"
    std::string valid_until;
    std::vector<std::string> problems; // what is wrong with it, in the TLS library's words
    bool changed { false };
    std::string previous_fingerprint;
};

// One round of a server's keyboard-interactive login (RFC 4256): what it asks, to be answered in
// order. Answers are secrets: they are never logged.
struct LoginPromptFacts {
    struct Prompt {
        std::string text;
        bool echo { false }; // whether the answer may be shown as it is typed
    };
    std::string host;
    std::uint16_t port { 22 };
    std::string username;
    std::string name;
    std::string instruction;
    std::vector<Prompt> prompts;
};

// Who decides what the program cannot decide by itself: keys and certificates it cannot trust,
// and the answers to a server's login questions. The user, asked through the interface, or their
// preferences. Called from the thread that opens the session,
// which blocks until the answer; interrupting `stop` (the attempt's) ends the wait as a Reject.
class TrustPolicy {
public:
    virtual ~TrustPolicy() = default;

    // Always, Once or Reject for a new key; Replace or Reject for a changed one.
    [[nodiscard]] virtual TrustDecision host_key(HostKeyFacts const&, Interruption& stop) = 0;
    // The certificate fingerprint trusted for host:port besides the system's roots, if any.
    [[nodiscard]] virtual std::optional<std::string> trusted_certificate(std::string const& host, std::uint16_t port) = 0;
    // Always, Once or Reject.
    [[nodiscard]] virtual TrustDecision certificate(CertificateFacts const&, Interruption& stop) = 0;
    // One answer per prompt; none when the user declined to answer (or could not be asked).
    [[nodiscard]] virtual std::optional<std::vector<std::string>> login_prompt(LoginPromptFacts const&, Interruption& stop) = 0;
};

}
