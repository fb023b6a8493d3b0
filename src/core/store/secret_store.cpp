/*
 * Saves, finds, lists and deletes passwords by site id, either as Secret Service items through
 * libsecret or in a map inside the process. open() picks the backend with one probe, and the
 * operations branch on it: the memory path takes m_mutex, the keyring path holds m_keyring_mutex
 * across its blocking calls, prompt included. Reading and removing go through search(), which
 * requests the unlock itself; saving requests one only after a locked refusal. Errors travel as
 * strings, and k_keyring_locked_message is the one that store() recognises by its text.
 */
#include "store/secret_store.hpp"

#include <libsecret/secret.h>
#include <spdlog/spdlog.h>

#include <vector>

namespace tamsel {

namespace {

SecretSchema const* schema()
{
    // The schema name and site_id are what libsecret matches items by, so changing either would
    // make passwords that are already saved impossible to find. The entry with the null name ends
    // the attribute list.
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
    // The text is copied before g_clear_error frees it. A null error is allowed and gives the
    // general "keyring failure".
    std::string message = error && error->message ? error->message : "keyring failure";
    g_clear_error(&error);
    return message;
}

// `what` goes to the log only; the caller gets the fixed message whatever the operation was.
std::string locked_error(std::string_view what)
{
    spdlog::warn("the keyring is locked and was not unlocked: {}", what);
    return k_keyring_locked_message;
}

// The items a search answered, released together.
class Items {
public:
    explicit Items(GList* list)
        : m_list(list)
    {
    }
    ~Items() { g_list_free_full(m_list, g_object_unref); }
    Items(Items const&) = delete;
    Items& operator=(Items const&) = delete;

    // The pointers are borrowed from the list, so they are valid only while this Items lives.
    // Callers keep the Items in a local variable for as long as they use them.
    [[nodiscard]] std::vector<SecretItem*> all() const
    {
        std::vector<SecretItem*> items;
        for (GList* node = m_list; node; node = node->next)
            items.push_back(static_cast<SecretItem*>(node->data));
        return items;
    }

private:
    GList* m_list;
};

// Our items (one site's, or all when `site_id` is null) with their secrets. Locked ones are
// unlocked first, through the Secret Service's prompt; those still locked afterwards answer
// locked, without a secret.
std::expected<std::unique_ptr<Items>, std::string> search(char const* site_id)
{
    // The table has no destroy functions, so it neither copies nor frees its key and value;
    // site_id must outlive the search. When site_id is null the table stays empty and the schema
    // alone selects the items.
    GHashTable* attributes = g_hash_table_new(g_str_hash, g_str_equal);
    if (site_id)
        g_hash_table_insert(attributes, const_cast<char*>("site_id"), const_cast<char*>(site_id));
    // Without SECRET_SEARCH_ALL libsecret returns one match at most. Loading the secrets here lets
    // secret_of read them later without another request.
    auto flags = static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK | SECRET_SEARCH_LOAD_SECRETS);
    GError* error = nullptr;
    GList* found = secret_service_search_sync(nullptr, schema(), attributes, flags, nullptr, &error);
    g_hash_table_unref(attributes);
    // The error decides, not the list: a search that matches nothing gives a null list and no
    // error, which becomes an empty Items.
    if (error) {
        g_list_free_full(found, g_object_unref);
        return std::unexpected(take_message(error));
    }
    return std::make_unique<Items>(found);
}

std::optional<std::string> site_of(SecretItem* item)
{
    GHashTable* attributes = secret_item_get_attributes(item);
    auto const* site_id = static_cast<char const*>(g_hash_table_lookup(attributes, "site_id"));
    // The string belongs to the attribute table, so it is copied before the reference to the table
    // is dropped.
    std::optional<std::string> id = site_id ? std::optional<std::string>(site_id) : std::nullopt;
    g_hash_table_unref(attributes);
    return id;
}

std::optional<std::string> secret_of(SecretItem* item)
{
    SecretValue* value = secret_item_get_secret(item);
    // An item whose secret was not loaded has no value, for instance one that is still locked.
    if (!value)
        return std::nullopt;
    gsize length = 0;
    char const* text = secret_value_get(value, &length);
    // Built from the reported length, so a zero byte inside a password does not cut it short.
    std::optional<std::string> secret(std::in_place, text, length);
    secret_value_unref(value);
    return secret;
}

// Asks the Secret Service to unlock the collection new items go to; false when it stays locked.
bool unlock_default_collection()
{
    GError* error = nullptr;
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
    if (!service) {
        spdlog::warn("could not reach the keyring to unlock it: {}", take_message(error));
        return false;
    }
    SecretCollection* collection
        = secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
    bool unlocked = false;
    // The collection can be null without an error when no default collection exists; the answer is
    // then false and nothing is logged here.
    if (collection) {
        GList* objects = g_list_append(nullptr, collection);
        // The call returns how many objects were unlocked. Only one was passed, so anything above
        // zero means the default collection is open.
        unlocked = secret_service_unlock_sync(service, objects, nullptr, nullptr, &error) > 0;
        // This frees the list node only; the references to the collection and the service are
        // released on their own.
        g_list_free(objects);
        g_object_unref(collection);
    }
    if (error)
        spdlog::warn("could not unlock the keyring: {}", take_message(error));
    g_object_unref(service);
    return unlocked;
}

std::expected<void, std::string> store_in_keyring(std::string const& site_id, std::string const& password)
{
    std::string label = "Tamsel site password (" + site_id + ")";
    GError* error = nullptr;
    // Storing under attributes that already exist updates that item, so saving a site's password
    // again does not add a second one. The final null ends the variadic attribute list.
    secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), password.c_str(), nullptr, &error,
        "site_id", site_id.c_str(), nullptr);
    if (!error)
        return {};
    bool locked = g_error_matches(error, SECRET_ERROR, SECRET_ERROR_IS_LOCKED);
    return std::unexpected(locked ? std::string(k_keyring_locked_message) : take_message(error));
}

}

std::shared_ptr<SecretStore> SecretStore::open()
{
    GError* error = nullptr;
    // A lookup of an id no site has tells whether a Secret Service answers at all.
    gchar* probe = secret_password_lookup_sync(schema(), nullptr, &error, "site_id", "", nullptr);
    secret_password_free(probe);
    // Only the error counts. A lookup that finds nothing returns null without an error, so a
    // reachable keyring with no saved passwords still selects the keyring backend.
    if (error) {
        spdlog::warn("no system keyring is reachable ({}); saved passwords are kept in memory for this run only",
            take_message(error));
        return in_memory();
    }
    // The constructor is private, which make_shared could not reach.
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
    std::lock_guard lock(m_keyring_mutex);
    auto stored = store_in_keyring(site_id, password);
    if (!stored && stored.error() == k_keyring_locked_message) {
        // A locked collection refuses new items without asking: ask, then try once more.
        if (!unlock_default_collection())
            return std::unexpected(locked_error("a password could not be saved"));
        // The second result is final: if it fails too, even as locked again, it is logged and
        // returned below like any other failure.
        stored = store_in_keyring(site_id, password);
    }
    if (!stored)
        spdlog::warn("could not save a password in the keyring: {}", stored.error());
    return stored;
}

std::expected<std::optional<std::string>, std::string> SecretStore::lookup(std::string const& site_id)
{
    if (m_backend == Backend::Memory) {
        std::lock_guard lock(m_mutex);
        auto it = m_memory.find(site_id);
        return it == m_memory.end() ? std::nullopt : std::optional(it->second);
    }
    std::lock_guard lock(m_keyring_mutex);
    auto items = search(site_id.c_str());
    if (!items) {
        spdlog::warn("could not read a saved password from the keyring: {}", items.error());
        return std::unexpected(items.error());
    }
    // A readable item wins over a locked one, whatever their order: locked then readable gives the
    // secret, locked alone gives the locked error, and no items at all gives an empty optional.
    bool locked = false;
    for (auto* item : (*items)->all()) {
        if (secret_item_get_locked(item)) {
            locked = true;
            continue;
        }
        if (auto secret = secret_of(item))
            return secret;
    }
    if (locked)
        return std::unexpected(locked_error("a saved password could not be read"));
    return std::optional<std::string> {};
}

std::expected<void, std::string> SecretStore::remove(std::string const& site_id)
{
    if (m_backend == Backend::Memory) {
        std::lock_guard lock(m_mutex);
        m_memory.erase(site_id);
        return {};
    }
    // A locked item is not deleted, and the Secret Service does not say so: unlock it first.
    std::lock_guard lock(m_keyring_mutex);
    auto items = search(site_id.c_str());
    if (!items) {
        spdlog::warn("could not remove a saved password from the keyring: {}", items.error());
        return std::unexpected(items.error());
    }
    // All items are checked for a lock before the first is deleted, so a locked one leaves the
    // whole set in place. An empty set falls through both loops, which makes removing an unknown
    // site a success.
    auto found = (*items)->all();
    for (auto* item : found) {
        if (secret_item_get_locked(item))
            return std::unexpected(locked_error("a saved password could not be removed"));
    }
    for (auto* item : found) {
        GError* error = nullptr;
        if (!secret_item_delete_sync(item, nullptr, &error)) {
            auto message = take_message(error);
            spdlog::warn("could not remove a saved password from the keyring: {}", message);
            return std::unexpected(message);
        }
    }
    return {};
}

std::expected<SavedPasswords, std::string> SecretStore::all()
{
    if (m_backend == Backend::Memory) {
        std::lock_guard lock(m_mutex);
        // The map is copied under the lock, so the caller's result is independent of later
        // changes. Nothing is ever locked in memory.
        return SavedPasswords { m_memory, {} };
    }
    std::lock_guard lock(m_keyring_mutex);
    auto items = search(nullptr);
    if (!items) {
        spdlog::warn("could not read saved passwords from the keyring: {}", items.error());
        return std::unexpected(items.error());
    }
    SavedPasswords saved;
    for (auto* item : (*items)->all()) {
        auto site_id = site_of(item);
        // Without a site_id the secret cannot be matched to a site, so the item is passed over.
        if (!site_id)
            continue;
        if (secret_item_get_locked(item)) {
            saved.locked.insert(std::move(*site_id));
        } else if (auto secret = secret_of(item)) {
            // emplace keeps the first entry, so of two readable items for one site the earlier in
            // the search result is used.
            saved.passwords.emplace(std::move(*site_id), std::move(*secret));
        }
    }
    // Called for its warning alone. Locked sites are reported in the result, so they do not keep
    // the readable passwords from the caller.
    if (!saved.locked.empty())
        (void)locked_error(std::to_string(saved.locked.size()) + " saved password(s) could not be read");
    return saved;
}

}
