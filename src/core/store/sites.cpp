/*
 * Loads, saves and deletes rows of the sites table and keeps each site's password in the
 * SecretStore under the same id. No transaction spans the two stores, so store_site and
 * remove_site read the previous password, change the secret, then write the row, and put the old
 * password back if that write fails. load_sites reads the rows first and merges the passwords in
 * afterwards. migrate_site_passwords moves passwords that are still in the table over to the
 * secret store.
 */
#include "store/sites.hpp"
#include "store/database.hpp"
#include "store/secret_store.hpp"
#include "store/sqlite.hpp"

#include <spdlog/spdlog.h>

namespace tamsel {

namespace {

// A row the record cannot hold (wrong type, NULL text, port out of range) maps to nothing.
std::optional<Site> site_from_row(Statement const& row)
{
    // The numbers follow the column order of the SELECT in load_sites. Column 6, the password, is
    // left out on purpose, since passwords are merged in from the secret store.
    auto id = row.text(0), name = row.text(1), protocol = row.text(2), host = row.text(3), username = row.text(5);
    auto port = row.integer(4);
    if (!id || !name || !protocol || !host || !username || !port || *port < 0 || *port > 65535)
        return std::nullopt;
    // The outer optional tells whether the column could be read, the inner one whether it has a
    // value. NULL gives a present outer with an empty inner; an integer gives an empty outer, and
    // the row is then dropped.
    auto optional_column = [&](int column) -> std::optional<std::optional<std::string>> {
        if (row.is_null(column))
            return std::optional<std::string> {};
        auto text = row.text(column);
        if (!text)
            return std::nullopt;
        return text;
    };
    auto key_path = optional_column(7), folder = optional_column(8), note = optional_column(9);
    if (!key_path || !folder || !note)
        return std::nullopt;
    return Site { *id, *name, protocol_from_stored(*protocol), *host, static_cast<std::uint16_t>(*port), *username,
        std::nullopt, *key_path, *folder, *note };
}

// Taking the Lock by reference makes the caller hold the database for the whole run. The SQL must
// use ?1 for the id.
StoreResult<void> run_statement(Database::Lock const& lock, char const* sql, std::string const& id)
{
    auto stmt = Statement::prepare(lock.handle(), sql);
    if (!stmt)
        return std::unexpected(StoreError { stmt.error() });
    stmt->bind(1, id);
    if (auto done = stmt->run(); !done)
        return std::unexpected(StoreError { done.error() });
    return {};
}

}

StoreResult<std::vector<Site>> load_sites(Database& db, SecretStore& secrets)
{
    std::vector<Site> sites;
    {
        // The inner block releases the statement and then the lock before secrets.all(), which may
        // wait on an unlock prompt; other database users need not wait with it.
        auto lock = db.lock();
        if (!lock)
            return std::unexpected(lock.error());
        auto stmt = Statement::prepare(lock->handle(),
            "SELECT id, name, protocol, host, port, username, password, key_path, folder, note FROM sites ORDER BY name");
        if (!stmt)
            return std::unexpected(StoreError { stmt.error() });
        while (stmt->step().value_or(Statement::Step::Done) == Statement::Step::Row) {
            if (auto site = site_from_row(*stmt))
                sites.push_back(std::move(*site));
        }
    }
    auto saved = secrets.all();
    // A secret store that fails outright fails the whole load. Passwords that are merely locked do
    // not: their sites are still returned, marked by password_locked.
    if (!saved)
        return std::unexpected(StoreError { saved.error() });
    for (auto& site : sites) {
        if (auto it = saved->passwords.find(site.id); it != saved->passwords.end())
            site.password = it->second;
        // A site found in both sets already has its password, so it does not count as locked.
        site.password_locked = !site.password && saved->locked.contains(site.id);
    }
    return sites;
}

StoreResult<void> store_site(Database& db, SecretStore& secrets, Site const& site)
{
    // The password goes to the secret store first, so that a refused secret leaves no row behind;
    // the row itself never holds it.
    auto previous = secrets.lookup(site.id);
    // The old password is needed for the rollback, so if it cannot be read, for example because it
    // is locked, the call ends before anything has changed.
    if (!previous)
        return std::unexpected(StoreError { previous.error() });
    // A record without a password deletes the saved one; it does not mean "leave it alone".
    auto secret = site.password ? secrets.store(site.id, *site.password) : secrets.remove(site.id);
    if (!secret)
        return std::unexpected(StoreError { secret.error() });

    // With "a" saved and "b" being stored, a failed row write brings "a" back; if nothing was
    // saved before, "b" is removed. The outcome is ignored because the caller gets the database
    // error.
    auto restore_previous = [&] {
        (void)(*previous ? secrets.store(site.id, **previous) : secrets.remove(site.id));
    };
    auto lock = db.lock();
    if (!lock) {
        restore_previous();
        return std::unexpected(lock.error());
    }
    auto stmt = Statement::prepare(lock->handle(),
        "INSERT OR REPLACE INTO sites\n"
        "(id, name, protocol, host, port, username, password, key_path, folder, note)\n"
        "VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10)");
    if (!stmt) {
        restore_previous();
        return std::unexpected(StoreError { stmt.error() });
    }
    stmt->bind(1, site.id);
    stmt->bind(2, site.name);
    stmt->bind(3, protocol_text(site.protocol));
    stmt->bind(4, site.host);
    stmt->bind(5, std::int64_t { site.port });
    stmt->bind(6, site.username);
    // The password column is written as NULL every time, so replacing a row also clears a
    // plaintext password it still held.
    stmt->bind(7, std::optional<std::string> {});
    stmt->bind(8, site.key_path);
    stmt->bind(9, site.folder);
    stmt->bind(10, site.note);
    if (auto done = stmt->run(); !done) {
        restore_previous();
        return std::unexpected(StoreError { done.error() });
    }
    return {};
}

StoreResult<void> remove_site(Database& db, SecretStore& secrets, std::string const& id)
{
    // The password goes first, so that a keyring that stays locked leaves the site as it was; a
    // row that cannot be deleted gets its password back.
    auto previous = secrets.lookup(id);
    if (!previous)
        return std::unexpected(StoreError { previous.error() });
    if (auto removed = secrets.remove(id); !removed)
        return std::unexpected(StoreError { removed.error() });
    // Running this as a lambda gathers lock and delete failures in one result and releases the
    // lock before the password is put back.
    auto deleted = [&]() -> StoreResult<void> {
        auto lock = db.lock();
        if (!lock)
            return std::unexpected(lock.error());
        return run_statement(*lock, "DELETE FROM sites WHERE id = ?1", id);
    }();
    if (!deleted && *previous)
        (void)secrets.store(id, **previous);
    return deleted;
}

StoreResult<void> remove_site_password(Database& db, SecretStore& secrets, std::string const& site_id)
{
    {
        // The column is cleared first, so a database failure leaves the secret store untouched. A
        // plaintext copy left in the row would be stored again by migrate_site_passwords.
        auto lock = db.lock();
        if (!lock)
            return std::unexpected(lock.error());
        if (auto done = run_statement(*lock, "UPDATE sites SET password = NULL WHERE id = ?1", site_id); !done)
            return done;
    }
    if (auto removed = secrets.remove(site_id); !removed)
        return std::unexpected(StoreError { removed.error() });
    return {};
}

void migrate_site_passwords(Database& db, SecretStore& secrets)
{
    auto lock = db.lock();
    if (!lock)
        return;
    auto select = Statement::prepare(lock->handle(), "SELECT id, password FROM sites WHERE password IS NOT NULL");
    if (!select)
        return;
    // The rows are collected before any update, so the select is no longer stepping through the
    // table while its rows change.
    std::vector<std::pair<std::string, std::string>> found;
    while (select->step().value_or(Statement::Step::Done) == Statement::Step::Row) {
        auto id = select->text(0), password = select->text(1);
        if (id && password)
            found.emplace_back(std::move(*id), std::move(*password));
    }
    for (auto const& [id, password] : found) {
        // A password that could not be stored keeps its column, so the next migration tries it
        // again.
        if (auto stored = secrets.store(id, password); !stored) {
            spdlog::warn("could not move a saved password into the keyring: {}", stored.error());
            continue;
        }
        // The memory backend ends with the process, so the column must stay as the only lasting
        // copy.
        if (secrets.backend() != SecretStore::Backend::Keyring)
            continue;
        auto clear = Statement::prepare(lock->handle(), "UPDATE sites SET password = NULL WHERE id = ?1");
        if (clear) {
            clear->bind(1, id);
            (void)clear->run();
        }
    }
    if (!found.empty() && secrets.backend() == SecretStore::Backend::Keyring)
        spdlog::info("moved {} saved password(s) from the database into the system keyring", found.size());
}

}
