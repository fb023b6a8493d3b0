#include "store/secret_store.hpp"

#include <libsecret/secret.h>
#include <spdlog/spdlog.h>

namespace tamsel {

namespace {

SecretSchema const* schema()
{
    static SecretSchema const s_schema = {
        "dev.tamsel.SitePassword",
        SECRET_SCHEMA_NONE,
        {
            { "site_id", SECRET_SCHEMA_ATTRIBUTE_STRING },
            { nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING },
        },
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    };
    return &s_schema;
}

// Takes the GError and answers its message.
std::string take_message(GError* error)
{
    std::string message = error && error->message ? error->message : "keyring failure";
    g_clear_error(&error);
    return message;
}

}

std::shared_ptr<SecretStore> SecretStore::open()
{
    GError* error = nullptr;
    // A lookup of an id no site has tells whether a Secret Service answers at all.
    gchar* probe = secret_password_lookup_sync(schema(), nullptr, &error, "site_id", "", nullptr);
    secret_password_free(probe);
    if (error) {
        spdlog::warn("no system keyring is reachable ({}); saved passwords are kept in memory for this run only",
            take_message(error));
        return in_memory();
    }
    return std::shared_ptr<SecretStore>(new SecretStore(Backend::Keyring));
}

std::shared_ptr<SecretStore> SecretStore::in_memory()
{
    return std::shared_ptr<SecretStore>(new SecretStore(Backend::Memory));
}

std::string_view SecretStore::backend_name() const
{
    return m_backend == Backend::Keyring ? "keyring" : "memory";
}

std::expected<void, std::string> SecretStore::store(std::string const& site_id, std::string const& password)
{
    if (m_backend == Backend::Memory) {
        std::lock_guard lock(m_mutex);
        m_memory[site_id] = password;
        return {};
    }
    GError* error = nullptr;
    std::string label = "Tamsel site password (" + site_id + ")";
    secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), password.c_str(), nullptr, &error,
        "site_id", site_id.c_str(), nullptr);
    if (error)
        return std::unexpected(take_message(error));
    return {};
}

std::expected<std::optional<std::string>, std::string> SecretStore::lookup(std::string const& site_id)
{
    if (m_backend == Backend::Memory) {
        std::lock_guard lock(m_mutex);
        auto it = m_memory.find(site_id);
        return it == m_memory.end() ? std::nullopt : std::optional(it->second);
    }
    GError* error = nullptr;
    gchar* secret = secret_password_lookup_sync(schema(), nullptr, &error, "site_id", site_id.c_str(), nullptr);
    if (error)
        return std::unexpected(take_message(error));
    if (!secret)
        return std::optional<std::string> {};
    std::optional<std::string> password(secret);
    secret_password_free(secret);
    return password;
}

std::expected<void, std::string> SecretStore::remove(std::string const& site_id)
{
    if (m_backend == Backend::Memory) {
        std::lock_guard lock(m_mutex);
        m_memory.erase(site_id);
        return {};
    }
    GError* error = nullptr;
    secret_password_clear_sync(schema(), nullptr, &error, "site_id", site_id.c_str(), nullptr);
    if (error)
        return std::unexpected(take_message(error));
    return {};
}

std::expected<std::map<std::string, std::string>, std::string> SecretStore::all()
{
    if (m_backend == Backend::Memory) {
        std::lock_guard lock(m_mutex);
        return m_memory;
    }
    GError* error = nullptr;
    GHashTable* attributes = g_hash_table_new(g_str_hash, g_str_equal);
    auto flags = static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK | SECRET_SEARCH_LOAD_SECRETS);
    GList* items = secret_password_searchv_sync(schema(), attributes, flags, nullptr, &error);
    g_hash_table_unref(attributes);
    if (error)
        return std::unexpected(take_message(error));
    std::map<std::string, std::string> passwords;
    for (GList* node = items; node; node = node->next) {
        auto* item = static_cast<SecretRetrievable*>(node->data);
        GHashTable* item_attributes = secret_retrievable_get_attributes(item);
        auto const* site_id = static_cast<char const*>(g_hash_table_lookup(item_attributes, "site_id"));
        SecretValue* value = secret_retrievable_retrieve_secret_sync(item, nullptr, nullptr);
        if (site_id && value) {
            gsize length = 0;
            char const* text = secret_value_get(value, &length);
            passwords.emplace(site_id, std::string(text, length));
        }
        if (value)
            secret_value_unref(value);
        g_hash_table_unref(item_attributes);
    }
    g_list_free_full(items, g_object_unref);
    return passwords;
}

}
