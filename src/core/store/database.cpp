/*
 * Opens the SQLite connection, brings its tables up to date and hands it out to one holder at a
 * time. The order is open, then init, then lock from any thread; init uses the handle without the
 * mutex. SQLite's own mutexes are off, so Database::Lock is what serialises access. A Lock
 * destroyed by an exception marks the database poisoned, and each later lock() fails.
 */
#include "store/database.hpp"
#include "store/sqlite.hpp"

#include <exception>

namespace tamsel {

namespace {

constexpr char const* k_schema = R"sql(
PRAGMA journal_mode=WAL;
CREATE TABLE IF NOT EXISTS sites (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    protocol TEXT NOT NULL,
    host TEXT NOT NULL,
    port INTEGER NOT NULL,
    username TEXT NOT NULL,
    password TEXT,
    key_path TEXT,
    folder TEXT,
    note TEXT
);
CREATE TABLE IF NOT EXISTS connection_history (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    host TEXT NOT NULL,
    port INTEGER NOT NULL,
    username TEXT NOT NULL,
    connected_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS bookmarks (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    name TEXT NOT NULL,
    path TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS app_settings (
    key TEXT PRIMARY KEY,
    value TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS pinned_certificates (
    host TEXT NOT NULL,
    port INTEGER NOT NULL,
    fingerprint TEXT NOT NULL,
    pinned_at TEXT NOT NULL,
    PRIMARY KEY (host, port)
);
)sql";

// Each adds a column a database of an earlier layout lacks; on a current one it fails and is skipped.
constexpr char const* k_migrations[] = {
    "ALTER TABLE connection_history ADD COLUMN conn_id TEXT",
    "ALTER TABLE connection_history ADD COLUMN protocol TEXT NOT NULL DEFAULT 'sftp'",
    "ALTER TABLE connection_history ADD COLUMN key_path TEXT",
    "ALTER TABLE sites ADD COLUMN password TEXT",
};

// Keeps the highest id per target: of rows 3 and 7 for the same host, port and username, 7 stays.
constexpr char const* k_history_cleanup = R"sql(
DELETE FROM connection_history WHERE id NOT IN (
    SELECT MAX(id) FROM connection_history GROUP BY host, port, username
)
)sql";

constexpr char const* k_history_index = R"sql(
CREATE UNIQUE INDEX IF NOT EXISTS idx_history_target
ON connection_history(host, port, username)
)sql";

}

std::expected<std::unique_ptr<Database>, std::string> Database::open(std::filesystem::path const& path)
{
    sqlite3* handle = nullptr;
    int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
    int rc = sqlite3_open_v2(path.c_str(), &handle, flags, nullptr);
    if (rc != SQLITE_OK) {
        // The message belongs to the handle, so it is copied before the close. A failed open can
        // still leave a handle that has to be closed.
        std::string message = handle ? sqlite3_errmsg(handle) : sqlite3_errstr(rc);
        sqlite3_close(handle);
        return std::unexpected(message);
    }
    sqlite3_extended_result_codes(handle, 1);
    sqlite3_busy_timeout(handle, 5000);
    return std::unique_ptr<Database>(new Database(handle));
}

Database::~Database()
{
    sqlite3_close(m_handle);
}

std::expected<void, std::string> Database::init()
{
    if (auto result = exec_script(m_handle, k_schema); !result)
        return result;
    // Runs after the schema, since the tables must exist. A new database needs this too: the
    // schema creates connection_history without conn_id, protocol and key_path.
    for (auto const* migration : k_migrations)
        (void)exec_script(m_handle, migration);
    // Duplicates must go before the unique index is created, or its creation fails.
    if (auto result = exec_script(m_handle, k_history_cleanup); !result)
        return result;
    return exec_script(m_handle, k_history_index);
}

// Counting exceptions already in flight lets a Lock taken during unwinding end normally: 1 at the
// start and 1 at the end does not poison.
Database::Lock::Lock(Database& db)
    : m_db(&db)
    , m_lock(db.m_mutex)
    , m_exceptions_at_start(std::uncaught_exceptions())
{
}

// The moved-from Lock no longer owns the mutex, so its destructor neither unlocks nor poisons.
Database::Lock::Lock(Lock&& other) noexcept
    : m_db(other.m_db)
    , m_lock(std::move(other.m_lock))
    , m_exceptions_at_start(other.m_exceptions_at_start)
{
}

Database::Lock::~Lock()
{
    // Leaving by an exception means the holder failed inside: the data may be half-updated.
    if (m_lock.owns_lock() && std::uncaught_exceptions() > m_exceptions_at_start)
        m_db->m_poisoned = true;
}

// The flag is read only once the mutex is held, and ~Lock sets it before releasing, so a waiting
// thread sees the failure. The mutex is not recursive: a thread that holds a Lock must not call
// this again.
std::expected<Database::Lock, StoreError> Database::lock()
{
    Lock lock(*this);
    if (m_poisoned)
        return std::unexpected(StoreError { k_poisoned_lock_message });
    return lock;
}

}
