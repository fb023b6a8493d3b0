/*
 * Keeps the list of connection targets, one row per host, port and username. record_history
 * inserts or updates a row and trims the table; load_history reads it back, and the lookups fetch
 * a target's connection id. The upsert relies on the unique index that Database::init creates.
 * Public functions take the lock themselves, while conn_id_of works on the handle of a lock
 * already held, because locking twice on one thread would hang.
 */
#include "store/history.hpp"
#include "store/database.hpp"
#include "store/sqlite.hpp"

#include <ctime>

namespace tamsel {

namespace {

// Gives text such as "14:05 31.01". It has no year and does not sort by time, which is why the
// queries order by id.
std::string local_time_text()
{
    std::time_t now = std::time(nullptr);
    std::tm local {};
    localtime_r(&now, &local);
    char buffer[32];
    std::strftime(buffer, sizeof buffer, "%H:%M %d.%m", &local);
    return buffer;
}

// Under a lock the caller holds: every failure reads as "not found".
std::optional<std::string> conn_id_of(sqlite3* handle, std::string const& host, std::uint16_t port,
    std::string const& username)
{
    auto stmt = Statement::prepare(handle,
        "SELECT conn_id FROM connection_history WHERE host = ?1 AND port = ?2 AND username = ?3");
    if (!stmt)
        return std::nullopt;
    stmt->bind(1, host);
    stmt->bind(2, std::int64_t { port });
    stmt->bind(3, username);
    if (stmt->step().value_or(Statement::Step::Done) != Statement::Step::Row)
        return std::nullopt;
    return stmt->text(0);
}

}

StoreResult<std::vector<HistoryEntry>> load_history(Database& db)
{
    auto lock = db.lock();
    if (!lock)
        return std::unexpected(lock.error());
    auto stmt = Statement::prepare(lock->handle(),
        "SELECT host, port, username, connected_at, conn_id, protocol, key_path\n"
        "FROM connection_history ORDER BY id DESC LIMIT 20");
    if (!stmt)
        return std::unexpected(StoreError { stmt.error() });
    std::vector<HistoryEntry> entries;
    while (stmt->step().value_or(Statement::Step::Done) == Statement::Step::Row) {
        auto host = stmt->text(0), username = stmt->text(2), connected_at = stmt->text(3), conn_id = stmt->text(4),
             protocol = stmt->text(5);
        auto port = stmt->integer(1);
        // A NULL key path is valid and must be told apart from a value that cannot be read as
        // text, which drops the row.
        bool key_path_ok = stmt->is_null(6) || stmt->text(6);
        // The range test protects the cast below: a stored 70000 would otherwise wrap to 4464.
        if (!host || !port || *port < 0 || *port > 65535 || !username || !connected_at || !conn_id || !protocol || !key_path_ok)
            continue;
        entries.push_back({ std::move(*host), static_cast<std::uint16_t>(*port), std::move(*username),
            std::move(*connected_at), std::move(*conn_id), protocol_from_stored(*protocol), stmt->text(6) });
    }
    return entries;
}

StoreResult<void> erase_history(Database& db)
{
    auto lock = db.lock();
    if (!lock)
        return std::unexpected(lock.error());
    if (auto done = exec_script(lock->handle(), "DELETE FROM connection_history"); !done)
        return std::unexpected(StoreError { done.error() });
    return {};
}

// Only a lock failure comes back as an error here; conn_id_of turns a failed query into an empty
// optional, the same as an unknown target.
StoreResult<std::optional<std::string>> history_conn_id(Database& db, std::string const& host, std::uint16_t port,
    std::string const& username)
{
    auto lock = db.lock();
    if (!lock)
        return std::unexpected(lock.error());
    return conn_id_of(lock->handle(), host, port, username);
}

std::optional<std::string> lookup_history_conn_id(Database& db, std::string const& host, std::uint16_t port,
    std::string const& username)
{
    // Flattens the two layers: a lock error becomes the same empty optional as a missing row.
    return history_conn_id(db, host, port, username).value_or(std::nullopt);
}

void record_history(Database& db, HistoryRecord const& record)
{
    auto lock = db.lock();
    if (!lock)
        return;
    // COALESCE keeps the id a target already has: with "a" stored and "b" recorded, "a" stays. The
    // new id is taken only when the stored one is NULL, as in rows older than that column. Time,
    // protocol and key path are always overwritten.
    auto upsert = Statement::prepare(lock->handle(),
        "INSERT INTO connection_history (host, port, username, connected_at, conn_id, protocol, key_path)\n"
        "VALUES (?1,?2,?3,?4,?5,?6,?7)\n"
        "ON CONFLICT(host, port, username) DO UPDATE SET\n"
        "connected_at = excluded.connected_at,\n"
        "protocol = excluded.protocol,\n"
        "key_path = excluded.key_path,\n"
        "conn_id = COALESCE(connection_history.conn_id, excluded.conn_id)");
    if (!upsert)
        return;
    upsert->bind(1, record.host);
    upsert->bind(2, std::int64_t { record.port });
    upsert->bind(3, record.username);
    upsert->bind(4, local_time_text());
    upsert->bind(5, record.conn_id);
    upsert->bind(6, protocol_text(record.protocol));
    upsert->bind(7, record.key_path);
    // Trimming happens only after a successful upsert. A new row has the highest id, so it is
    // among the 20 that stay; a 21st target pushes out the row with the lowest id.
    if (!upsert->run())
        return;
    (void)exec_script(lock->handle(),
        "DELETE FROM connection_history WHERE id NOT IN (\n"
        "SELECT id FROM connection_history ORDER BY id DESC LIMIT 20\n"
        ")");
}

}
