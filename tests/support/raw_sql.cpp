/*
 * Opens a database file directly through SQLite, runs the given statements and closes it,
 * reporting failures through GoogleTest.
 */
#include "support/raw_sql.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

namespace tamsel::test {

void exec_raw(std::filesystem::path const& path, char const* sql)
{
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    char* message = nullptr;
    // A failure must not return here as ASSERT_EQ would, because the message and the connection
    // still have to be released.
    EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, &message), SQLITE_OK) << (message ? message : "");
    sqlite3_free(message);
    sqlite3_close(db);
}

}
