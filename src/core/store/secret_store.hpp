#pragma once

#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace tamsel {

// Saved site passwords, one item per site id: in the system keyring (Secret Service) when one
// answers, otherwise in memory for this run only. Never in the database, never in the log.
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
    [[nodiscard]] std::expected<std::optional<std::string>, std::string> lookup(std::string const& site_id);
    [[nodiscard]] std::expected<void, std::string> remove(std::string const& site_id);
    // Every stored password by site id, in one round trip.
    [[nodiscard]] std::expected<std::map<std::string, std::string>, std::string> all();

private:
    explicit SecretStore(Backend backend)
        : m_backend(backend)
    {
    }
    Backend m_backend;
    std::mutex m_mutex;
    std::map<std::string, std::string> m_memory;
};

}
