/*
 * Checks what Database::init() makes of a new file, a file with an older layout, one that is
 * already set up and one that is no database. Opening and setting up are separate steps: open()
 * comes first, init() creates or migrates the tables, and the SQLite handle is then reached
 * through lock(). The results are read back with plain queries and SQLite's own catalog. The last
 * test covers the lock itself, which stays broken once an exception has passed through its holder.
 */
#include "app/app_error.hpp"
#include "store/database.hpp"
#include "store/sqlite.hpp"
#include "support/raw_sql.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sqlite3.h>

namespace tamsel {

namespace {

std::vector<std::string> columns_of(sqlite3* db, char const* table)
{
    auto stmt = Statement::prepare(db, std::string("PRAGMA table_info(") + table + ")");
    std::vector<std::string> names;
    while (stmt->step().value_or(Statement::Step::Done) == Statement::Step::Row)
        names.push_back(*stmt->text(1));
    return names;
}

// Uses EXPECT_ because ASSERT_ returns without a value, which a function with a result cannot do.
std::unique_ptr<Database> open_and_init(std::filesystem::path const& path)
{
    auto db = Database::open(path);
    EXPECT_TRUE(db.has_value());
    auto ready = (*db)->init();
    EXPECT_TRUE(ready.has_value()) << (ready ? "" : ready.error());
    return std::move(*db);
}
}

TEST(Schema, NewFileGetsEveryTableColumnAndTheIndex)
{
    test::TempDir temp;
    auto db = open_and_init(temp / "tamsel.db");
    // Declared after db, so the lock is released before the database it belongs to is destroyed.
    auto lock = db->lock();
    ASSERT_TRUE(lock);
    EXPECT_EQ(columns_of(lock->handle(), "sites"),
        (std::vector<std::string> { "id", "name", "protocol", "host", "port", "username", "password", "key_path", "folder", "note" }));
    EXPECT_EQ(columns_of(lock->handle(), "connection_history"),
        (std::vector<std::string> { "id", "host", "port", "username", "connected_at", "conn_id", "protocol", "key_path" }));
    EXPECT_EQ(columns_of(lock->handle(), "bookmarks"), (std::vector<std::string> { "id", "name", "path" }));
    EXPECT_EQ(columns_of(lock->handle(), "app_settings"), (std::vector<std::string> { "key", "value" }));
    EXPECT_EQ(columns_of(lock->handle(), "pinned_certificates"),
        (std::vector<std::string> { "host", "port", "fingerprint", "pinned_at" }));
    auto index = Statement::prepare(lock->handle(),
        "SELECT sql FROM sqlite_master WHERE type = 'index' AND name = 'idx_history_target'");
    ASSERT_EQ(*index->step(), Statement::Step::Row);
    // The index has to be unique to hold the history to one row per target; sqlite_master keeps
    // the text that created it.
    EXPECT_NE(index->text(0)->find("UNIQUE"), std::string::npos);
    auto mode = Statement::prepare(lock->handle(), "PRAGMA journal_mode");
    ASSERT_EQ(*mode->step(), Statement::Step::Row);
    EXPECT_EQ(*mode->text(0), "wal");
}

TEST(Schema, OldLayoutIsMigratedKeepingTheNewestRowPerTarget)
{
    test::TempDir temp;
    auto path = temp / "tamsel.db";
    // Built without Database, so that init() meets the old tables: sites lacks password, and the
    // history lacks conn_id, protocol and key_path. The two rows for 'h' would make a unique index
    // fail, so the older one has to go before the index is created.
    test::exec_raw(path, R"sql(
        CREATE TABLE sites (id TEXT PRIMARY KEY, name TEXT NOT NULL, protocol TEXT NOT NULL, host TEXT NOT NULL,
            port INTEGER NOT NULL, username TEXT NOT NULL, key_path TEXT, folder TEXT, note TEXT);
        CREATE TABLE connection_history (id INTEGER PRIMARY KEY AUTOINCREMENT, host TEXT NOT NULL,
            port INTEGER NOT NULL, username TEXT NOT NULL, connected_at TEXT NOT NULL);
        INSERT INTO sites VALUES ('s1', 'Old site', 'sftp', 'example.org', 22, 'me', NULL, '/srv', NULL);
        INSERT INTO connection_history (host, port, username, connected_at) VALUES ('h', 22, 'u', '09:00 01.01');
        INSERT INTO connection_history (host, port, username, connected_at) VALUES ('h', 22, 'u', '10:00 02.01');
        INSERT INTO connection_history (host, port, username, connected_at) VALUES ('other', 21, 'u', '11:00 03.01');
    )sql");
    auto db = open_and_init(path);
    auto lock = db->lock();
    ASSERT_TRUE(lock);
    // SQLite adds a column at the end of an existing table, so password is last here but seventh
    // in a new file. Queries must name their columns instead of relying on positions.
    EXPECT_EQ(columns_of(lock->handle(), "sites").back(), "password");
    // The five old columns and the three added ones.
    EXPECT_EQ(columns_of(lock->handle(), "connection_history").size(), 8u);
    auto rows = Statement::prepare(lock->handle(),
        "SELECT id, host, connected_at, conn_id IS NULL, protocol, key_path IS NULL FROM connection_history ORDER BY id");
    std::vector<std::string> seen;
    while (*rows->step() == Statement::Step::Row)
        seen.push_back(std::to_string(*rows->integer(0)) + " " + *rows->text(1) + " " + *rows->text(2) + " "
            + std::to_string(*rows->integer(3)) + " " + *rows->text(4) + " " + std::to_string(*rows->integer(5)));
    // Row 1 is gone because row 2 has the same target and is newer; the rows that stay keep their
    // ids. The old rows get the protocol "sftp", even the one with port 21, and their conn_id and
    // key_path are null.
    EXPECT_EQ(seen, (std::vector<std::string> { "2 h 10:00 02.01 1 sftp 1", "3 other 11:00 03.01 1 sftp 1" }));
    auto site = Statement::prepare(lock->handle(), "SELECT name, password IS NULL, folder FROM sites");
    ASSERT_EQ(*site->step(), Statement::Step::Row);
    EXPECT_EQ(*site->text(0), "Old site");
    EXPECT_EQ(*site->integer(1), 1);
    EXPECT_EQ(*site->text(2), "/srv");
}

TEST(Schema, SecondStartChangesNothing)
{
    test::TempDir temp;
    auto path = temp / "tamsel.db";
    {
        // The block closes this database before the first snapshot opens the file again.
        auto db = open_and_init(path);
        auto lock = db->lock();
        ASSERT_TRUE(exec_script(lock->handle(),
            "INSERT INTO connection_history (host, port, username, connected_at, conn_id) VALUES ('h', 22, 'u', 't', 'c');"
            "INSERT INTO bookmarks (name, path) VALUES ('b', '/b');"));
    }
    auto snapshot = [&] {
        // Opened without init(), so that taking a snapshot cannot itself change what it compares.
        auto db = Database::open(path);
        auto lock = (*db)->lock();
        std::string out;
        // sqlite_sequence holds the AUTOINCREMENT counters, so rows that were added and removed
        // again would show up too.
        for (auto const* sql : { "SELECT sql FROM sqlite_master ORDER BY name", "SELECT * FROM connection_history",
                 "SELECT * FROM bookmarks", "SELECT * FROM sqlite_sequence ORDER BY name" }) {
            auto stmt = Statement::prepare(lock->handle(), sql);
            while (*stmt->step() == Statement::Step::Row) {
                for (int i = 0; i < 8; ++i)
                    out += stmt->text(i).value_or(std::to_string(stmt->integer(i).value_or(0))) + "|";
                out += "\n";
            }
        }
        return out;
    };
    auto before = snapshot();
    // The returned database is dropped at once and so is closed before the second snapshot.
    open_and_init(path);
    EXPECT_EQ(snapshot(), before);
}

TEST(Schema, AFileThatIsNoDatabaseFailsInitNotOpen)
{
    test::TempDir temp;
    auto path = temp / "tamsel.db";
    test::write_file(path, std::string(4096, 'x'));
    // SQLite does not read the header when it opens a file, so the wrong content is noticed only
    // by the first statement, which runs in init().
    auto db = Database::open(path);
    ASSERT_TRUE(db.has_value());
    auto ready = (*db)->init();
    ASSERT_FALSE(ready.has_value());
    // This is SQLite's own wording, passed on unchanged.
    EXPECT_EQ(ready.error(), "file is not a database");
}

TEST(Database, AHolderThatFailsLeavesTheLockBroken)
{
    test::TempDir temp;
    auto db = open_and_init(temp / "tamsel.db");
    // The lock lives inside the braces, so the exception destroys it before EXPECT_THROW catches
    // it.
    EXPECT_THROW(
        {
            auto lock = db->lock();
            ASSERT_TRUE(lock);
            throw std::runtime_error("failed inside");
        },
        std::runtime_error);
    EXPECT_TRUE(db->poisoned());
    // A later lock() returns an error instead of handing out the connection, since the failed
    // holder may have left its work half done.
    auto again = db->lock();
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error(), AppError::internal("poisoned lock: another task failed inside"));
}

}
