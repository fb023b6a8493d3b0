#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tamsel {

// RAII over a prepared statement. Parameters are numbered from 1, columns from 0.
class Statement {
public:
    Statement() = default;
    Statement(Statement&& other) noexcept
        : m_stmt(std::exchange(other.m_stmt, nullptr))
    {
    }
    Statement& operator=(Statement&& other) noexcept
    {
        std::swap(m_stmt, other.m_stmt);
        return *this;
    }
    Statement(Statement const&) = delete;
    Statement& operator=(Statement const&) = delete;
    ~Statement() { sqlite3_finalize(m_stmt); }

    [[nodiscard]] static std::expected<Statement, std::string> prepare(sqlite3*, std::string_view sql);

    void bind(int index, std::string_view value);
    void bind(int index, std::string const& value) { bind(index, std::string_view(value)); }
    void bind(int index, std::optional<std::string> const& value);
    void bind(int index, std::int64_t value);

    enum class Step { Row, Done };
    // The error text is SQLite's message for the connection.
    [[nodiscard]] std::expected<Step, std::string> step();
    // Steps to the end, for statements that return no rows.
    [[nodiscard]] std::expected<void, std::string> run();

    [[nodiscard]] int column_type(int column) const { return sqlite3_column_type(m_stmt, column); }
    [[nodiscard]] bool is_null(int column) const { return column_type(column) == SQLITE_NULL; }
    // Text and integer reads that fail on a column of another type, as a typed row mapping would.
    [[nodiscard]] std::optional<std::string> text(int column) const;
    [[nodiscard]] std::optional<std::int64_t> integer(int column) const;

private:
    explicit Statement(sqlite3_stmt* stmt)
        : m_stmt(stmt)
    {
    }
    sqlite3_stmt* m_stmt { nullptr };
};

[[nodiscard]] std::expected<void, std::string> exec_script(sqlite3*, char const* sql);

}
