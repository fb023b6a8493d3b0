#include "store/bookmarks.hpp"
#include "store/database.hpp"
#include "store/sqlite.hpp"

namespace tamsel {

Result<Json> list_bookmarks(AppState& app)
{
    auto lock = app.db->lock();
    if (!lock)
        return std::unexpected(lock.error());
    auto stmt = Statement::prepare(lock->handle(), "SELECT id, name, path FROM bookmarks ORDER BY id");
    if (!stmt)
        return std::unexpected(AppError::internal(stmt.error()));
    Json rows = Json::array();
    while (stmt->step().value_or(Statement::Step::Done) == Statement::Step::Row) {
        auto id = stmt->integer(0);
        auto name = stmt->text(1), path = stmt->text(2);
        if (id && name && path)
            rows.push_back(Json::array({ *id, *name, *path }));
    }
    return rows;
}

Result<std::int64_t> add_bookmark(AppState& app, std::string name, std::string path)
{
    auto lock = app.db->lock();
    if (!lock)
        return std::unexpected(lock.error());
    auto stmt = Statement::prepare(lock->handle(), "INSERT INTO bookmarks (name, path) VALUES (?1, ?2)");
    if (!stmt)
        return std::unexpected(AppError::internal(stmt.error()));
    stmt->bind(1, name);
    stmt->bind(2, path);
    if (auto done = stmt->run(); !done)
        return std::unexpected(AppError::internal(done.error()));
    return sqlite3_last_insert_rowid(lock->handle());
}

Result<void> remove_bookmark(AppState& app, std::int64_t id)
{
    auto lock = app.db->lock();
    if (!lock)
        return std::unexpected(lock.error());
    auto stmt = Statement::prepare(lock->handle(), "DELETE FROM bookmarks WHERE id = ?1");
    if (!stmt)
        return std::unexpected(AppError::internal(stmt.error()));
    stmt->bind(1, id);
    if (auto done = stmt->run(); !done)
        return std::unexpected(AppError::internal(done.error()));
    return {};
}

}
