/*
 * Lists, adds and deletes rows of the bookmarks table. Each function takes the database lock first
 * and holds it until it returns, so its statement has the shared connection to itself; lock,
 * prepare and run failures come back as a StoreError.
 */
#include "store/bookmarks.hpp"
#include "store/database.hpp"
#include "store/sqlite.hpp"

namespace tamsel {

StoreResult<std::vector<Bookmark>> load_bookmarks(Database& db)
{
    auto lock = db.lock();
    if (!lock)
        return std::unexpected(lock.error());
    auto stmt = Statement::prepare(lock->handle(), "SELECT id, name, path FROM bookmarks ORDER BY id");
    if (!stmt)
        return std::unexpected(StoreError { stmt.error() });
    std::vector<Bookmark> bookmarks;
    // A failed step counts as Done, so the loop ends and the rows read so far are returned.
    while (stmt->step().value_or(Statement::Step::Done) == Statement::Step::Row) {
        auto id = stmt->integer(0);
        auto name = stmt->text(1), path = stmt->text(2);
        if (id && name && path)
            bookmarks.push_back({ *id, std::move(*name), std::move(*path) });
    }
    return bookmarks;
}

StoreResult<std::int64_t> insert_bookmark(Database& db, std::string const& name, std::string const& path)
{
    auto lock = db.lock();
    if (!lock)
        return std::unexpected(lock.error());
    auto stmt = Statement::prepare(lock->handle(), "INSERT INTO bookmarks (name, path) VALUES (?1, ?2)");
    if (!stmt)
        return std::unexpected(StoreError { stmt.error() });
    stmt->bind(1, name);
    stmt->bind(2, path);
    if (auto done = stmt->run(); !done)
        return std::unexpected(StoreError { done.error() });
    // SQLite keeps this value per connection, so it must be read while the lock is still held,
    // before another insert can change it.
    return sqlite3_last_insert_rowid(lock->handle());
}

StoreResult<void> delete_bookmark(Database& db, std::int64_t id)
{
    auto lock = db.lock();
    if (!lock)
        return std::unexpected(lock.error());
    auto stmt = Statement::prepare(lock->handle(), "DELETE FROM bookmarks WHERE id = ?1");
    if (!stmt)
        return std::unexpected(StoreError { stmt.error() });
    stmt->bind(1, id);
    // An id that matches no row is not an error; the delete then simply removes nothing.
    if (auto done = stmt->run(); !done)
        return std::unexpected(StoreError { done.error() });
    return {};
}

}
