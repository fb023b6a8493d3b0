#pragma once

#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

namespace tamsel {

// What a keyring call answers when the keyring is locked and stays locked: the user refused the
// system's unlock prompt, or there was none to show.
inline constexpr char const* k_keyring_locked_message = "The keyring is locked";

// Every saved password by site id, and the sites whose password is saved but locked away.
struct SavedPasswords {
    std::map<std::string, std::string> passwords;
    std::set<std::string> locked;
};

// Saved site passwords, one item per site id: in the system keyring (Secret Service) when one
// answers, otherwise in memory for this run only. Never in the database, never in the log.
// A call that meets a locked keyring asks the Secret Service to unlock it (the system prompt),
// so it may wait on the user: never call it on the main thread.
class SecretStore {
public:
    enum class Backend { Keyring, Memory };

    // Probes the Secret Service once; without one, logs a warning and keeps secrets in memory.
    [[nodiscard]] static std::shared_ptr<SecretStore> open();
    [[nodiscard]] static std::shared_ptr<SecretStore> in_memory();

    [[nodiscard]] Backend backend() const { return m_backend; }
    // "keyring" or "memory", as platform_info reports it.
    [[nodiscard]] std::string_view backend_name() const;

    [[nodiscard]] std::expected<void, std::string> store(std::string const& site_id, std::string const& password);
    // The site's password, none when none is saved; a password locked away is an error.
    [[nodiscard]] std::expected<std::optional<std::string>, std::string> lookup(std::string const& site_id);
    [[nodiscard]] std::expected<void, std::string> remove(std::string const& site_id);
    // Every stored password by site id, in one round trip (one unlock prompt at most).
    [[nodiscard]] std::expected<SavedPasswords, std::string> all();

private:
    explicit SecretStore(Backend backend)
        : m_backend(backend)
    {
    }
    Backend m_backend;
    std::mutex m_mutex;
    // One keyring call at a time: calls that meet a locked keyring wait for the one prompt.
    std::mutex m_keyring_mutex;
    std::map<std::string, std::string> m_memory;
};

}
