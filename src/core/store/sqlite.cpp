/*
 * Wraps SQLite's C calls for the store code. A Statement is prepared, gets its parameters through
 * bind, and is then advanced by step or run; text and integer read the row that the last step
 * reached. Failures come back as SQLite's message, copied at once because the connection reuses
 * its buffer.
 */
#include "store/sqlite.hpp"

namespace tamsel {

std::expected<Statement, std::string> Statement::prepare(sqlite3* db, std::string_view sql)
{
    sqlite3_stmt* stmt = nullptr;
    // The length is passed along, so the SQL needs no terminating zero. The null tail pointer
    // means that anything after the first statement is ignored.
    if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr) != SQLITE_OK) {
        sqlite3_finalize(stmt);
        return std::unexpected(std::string(sqlite3_errmsg(db)));
    }
    return Statement(stmt);
}

void Statement::bind(int index, std::string_view value)
{
    // SQLITE_TRANSIENT makes SQLite copy the bytes, so the caller's string may be gone before
    // step() runs.
    sqlite3_bind_text(m_stmt, index, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
}

void Statement::bind(int index, std::optional<std::string> const& value)
{
    if (value)
        bind(index, std::string_view(*value));
    else
        sqlite3_bind_null(m_stmt, index);
}

void Statement::bind(int index, std::int64_t value)
{
    sqlite3_bind_int64(m_stmt, index, value);
}

std::expected<Statement::Step, std::string> Statement::step()
{
    int rc = sqlite3_step(m_stmt);
    if (rc == SQLITE_ROW)
        return Step::Row;
    if (rc == SQLITE_DONE)
        return Step::Done;
    return std::unexpected(std::string(sqlite3_errmsg(sqlite3_db_handle(m_stmt))));
}

std::expected<void, std::string> Statement::run()
{
    // Rows that the statement yields are discarded until it reports Done.
    for (;;) {
        auto step_result = step();
        if (!step_result)
            return std::unexpected(step_result.error());
        if (*step_result == Step::Done)
            return {};
    }
}

std::optional<std::string> Statement::text(int column) const
{
    // The type is checked first because sqlite3_column_text would otherwise convert a number to
    // text instead of refusing it.
    if (column_type(column) != SQLITE_TEXT)
        return std::nullopt;
    auto const* data = reinterpret_cast<char const*>(sqlite3_column_text(m_stmt, column));
    // The byte count is asked for after the text, as SQLite advises, and it keeps zero bytes
    // inside the value.
    return std::string(data, static_cast<std::size_t>(sqlite3_column_bytes(m_stmt, column)));
}

std::optional<std::int64_t> Statement::integer(int column) const
{
    if (column_type(column) != SQLITE_INTEGER)
        return std::nullopt;
    return sqlite3_column_int64(m_stmt, column);
}

std::expected<void, std::string> exec_script(sqlite3* db, char const* sql)
{
    char* message = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &message) != SQLITE_OK) {
        // The message is allocated by SQLite, so it is copied and then released with sqlite3_free,
        // which accepts null.
        std::string text = message ? message : sqlite3_errmsg(db);
        sqlite3_free(message);
        return std::unexpected(text);
    }
    return {};
}

}
