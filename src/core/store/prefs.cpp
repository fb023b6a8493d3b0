/*
 * Reads and writes settings as text rows in app_settings, and parses unsigned decimal numbers. The
 * file-local read_pref and write_pref work on a raw handle and take no lock; the public overloads
 * take the lock and then call them with its handle.
 */
#include "store/prefs.hpp"
#include "store/database.hpp"
#include "store/sqlite.hpp"

#include <charconv>

namespace tamsel {

namespace {

std::optional<std::string> read_pref(sqlite3* handle, std::string const& key)
{
    auto stmt = Statement::prepare(handle, "SELECT value FROM app_settings WHERE key = ?1");
    if (!stmt)
        return std::nullopt;
    stmt->bind(1, key);
    // A failed step is folded into Done, so it looks the same as a missing row.
    if (stmt->step().value_or(Statement::Step::Done) != Statement::Step::Row)
        return std::nullopt;
    return stmt->text(0);
}

StoreResult<void> write_pref(sqlite3* handle, std::string const& key, std::string const& value)
{
    auto stmt = Statement::prepare(handle,
        "INSERT INTO app_settings (key, value) VALUES (?1, ?2)\n"
        "ON CONFLICT(key) DO UPDATE SET value = excluded.value");
    if (!stmt)
        return std::unexpected(StoreError { stmt.error() });
    stmt->bind(1, key);
    stmt->bind(2, value);
    if (auto done = stmt->run(); !done)
        return std::unexpected(StoreError { done.error() });
    return {};
}

}

std::optional<std::uint32_t> parse_u32(std::string_view text)
{
    // from_chars accepts no plus sign, so one is dropped here: "+42" gives 42, while "+", "++42"
    // and "-1" stop at the digit check below.
    if (!text.empty() && text.front() == '+')
        text.remove_prefix(1);
    if (text.empty() || text.front() < '0' || text.front() > '9')
        return std::nullopt;
    std::uint32_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Parsing must consume the whole text: "12a" stops at the 'a', and 4294967296, one above the
    // maximum, reports an out-of-range error.
    if (error != std::errc {} || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

StoreResult<std::optional<std::string>> load_pref(Database& db, std::string const& key)
{
    auto lock = db.lock();
    if (!lock)
        return std::unexpected(lock.error());
    return read_pref(lock->handle(), key);
}

std::optional<std::string> read_pref(Database& db, std::string const& key)
{
    // The value_or drops the lock error that load_pref would report.
    return load_pref(db, key).value_or(std::nullopt);
}

StoreResult<void> write_pref(Database& db, std::string const& key, std::string const& value)
{
    auto lock = db.lock();
    if (!lock)
        return std::unexpected(lock.error());
    return write_pref(lock->handle(), key, value);
}

}
