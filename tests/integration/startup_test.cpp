// Start-up of the real executable: the database it opens and how it fails.
#include "store/sqlite.hpp"
#include "support/raw_sql.hpp"
#include "support/serve_process.hpp"

#include <gtest/gtest.h>

#include <sqlite3.h>

namespace tamsel {

using test::ServeProcess;
namespace fs = std::filesystem;

namespace {

// Joins the first column of each row, ending every value with ";", so rows "a" and "b" give
// "a;b;". A value that can't be read as text falls back to its integer, then to -1. A query that
// can't be prepared gives "", and a failing step ends the loop just as the last row does.
std::string query_one(fs::path const& path, char const* sql)
{
    sqlite3* db = nullptr;
    // SQLite opens a missing file as a new empty database, so a wrong path shows up as an empty
    // result, not here.
    EXPECT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    std::string out;
    auto stmt = Statement::prepare(db, sql);
    if (stmt) {
        while (stmt->step().value_or(Statement::Step::Done) == Statement::Step::Row)
            out += stmt->text(0).value_or(std::to_string(stmt->integer(0).value_or(-1))) + ";";
    }
    // The statement must go before the connection: sqlite3_close refuses with SQLITE_BUSY while
    // one is still prepared.
    stmt = {};
    sqlite3_close(db);
    return out;
}

}

TEST(Startup, FailuresExitWith101AndTheirMessage)
{
    test::TempDir temp;
    // A data folder that is a file: the folder cannot be made, so the open fails.
    test::write_file(temp / "file-not-folder", "x");
    auto unopenable = test::run_tamsel({ "--serve" }, { { "HOME", temp.str() }, { "XDG_DATA_HOME", (temp / "file-not-folder").string() } });
    EXPECT_EQ(unopenable.status, 101);
    EXPECT_EQ(unopenable.err, "failed to open tamsel database: unable to open database file\n");

    fs::create_directories(temp / "data" / "tamsel");
    // This time the folder is usable and the file opens, because SQLite reads the header only on
    // first access. The failure therefore comes from the table setup and carries a different
    // message.
    test::write_file(temp / "data" / "tamsel" / "tamsel.db", std::string(8192, 'x'));
    auto not_a_database = test::run_tamsel({ "--serve" }, { { "HOME", temp.str() }, { "XDG_DATA_HOME", (temp / "data").string() } });
    EXPECT_EQ(not_a_database.status, 101);
    EXPECT_EQ(not_a_database.err, "failed to init db tables: file is not a database\n");
}

TEST(Startup, ADatabaseOfTheOldLayoutIsMigratedAndKeepsItsRows)
{
    test::TempDir temp;
    auto home = temp / "home";
    auto db = home / "data" / "tamsel" / "tamsel.db";
    fs::create_directories(db.parent_path());
    // The old tables lack the password, protocol and conn_id columns queried below. The two
    // history rows differ only in connected_at, so they name the same target.
    test::exec_raw(db, R"sql(
        CREATE TABLE sites (id TEXT PRIMARY KEY, name TEXT NOT NULL, protocol TEXT NOT NULL, host TEXT NOT NULL,
            port INTEGER NOT NULL, username TEXT NOT NULL, key_path TEXT, folder TEXT, note TEXT);
        CREATE TABLE connection_history (id INTEGER PRIMARY KEY AUTOINCREMENT, host TEXT NOT NULL,
            port INTEGER NOT NULL, username TEXT NOT NULL, connected_at TEXT NOT NULL);
        CREATE TABLE bookmarks (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL, path TEXT NOT NULL);
        CREATE TABLE app_settings (key TEXT PRIMARY KEY, value TEXT NOT NULL);
        INSERT INTO sites VALUES ('s1', 'Old', 'sftp', 'example.org', 22, 'me', NULL, NULL, NULL);
        INSERT INTO connection_history (host, port, username, connected_at) VALUES ('h', 22, 'u', '09:00 01.01');
        INSERT INTO connection_history (host, port, username, connected_at) VALUES ('h', 22, 'u', '10:00 02.01');
        INSERT INTO app_settings VALUES ('max_concurrent_transfers', '+3');
    )sql");
    {
        // The inner block ends the host's lifetime before the file is queried directly.
        ServeProcess host(ServeProcess::Options { .env = {}, .home = home });
        auto sites = host.ok("list_sites");
        ASSERT_EQ(sites.size(), 1u);
        EXPECT_EQ(sites[0]["name"], "Old");
        EXPECT_EQ(sites[0]["password"], nullptr);
        // The kept row has no connection id, so it is never listed.
        EXPECT_EQ(host.ok("list_history"), Json::array());
    }
    // One row is left of the two for h, 22, u: the later one, with protocol filled in as sftp. The
    // final 1 means conn_id is NULL.
    EXPECT_EQ(query_one(db, "SELECT connected_at || '|' || protocol || '|' || (conn_id IS NULL) FROM connection_history"),
        "10:00 02.01|sftp|1;");
    EXPECT_EQ(query_one(db, "SELECT name FROM sqlite_master WHERE name = 'idx_history_target'"), "idx_history_target;");
    // The highest cid is the last column, so password must come after note, where an added column
    // lands.
    EXPECT_EQ(query_one(db, "SELECT name FROM pragma_table_info('sites') ORDER BY cid DESC LIMIT 1"), "password;");
}

}
