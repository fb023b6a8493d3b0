// Saved passwords against a real Secret Service (gnome-keyring on a private session bus).
#include "support/keyring.hpp"
#include "support/serve_process.hpp"

#include <gtest/gtest.h>

#include <sqlite3.h>

namespace tamsel {

using test::ServeProcess;
namespace fs = std::filesystem;

namespace {

Json site_with_password(Json password)
{
    return { { "id", "site-42" }, { "name", "Keyed" }, { "protocol", "sftp" }, { "host", "h" }, { "port", 22 },
        { "username", "u" }, { "password", password } };
}

// Every password column value of the database file, read with a connection of our own.
std::vector<std::string> stored_password_columns(fs::path const& db_path)
{
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open(db_path.c_str(), &db), SQLITE_OK);
    std::vector<std::string> values;
    sqlite3_exec(
        db, "SELECT coalesce(password, 'NULL') FROM sites",
        [](void* out, int, char** columns, char**) {
            static_cast<std::vector<std::string>*>(out)->push_back(columns[0]);
            return 0;
        },
        &values, nullptr);
    sqlite3_close(db);
    return values;
}

bool file_contains(fs::path const& path, std::string const& needle)
{
    return test::read_file(path).find(needle) != std::string::npos;
}

}

TEST(SecretStore, PasswordsLiveInTheKeyringAcrossRestarts)
{
    test::KeyringSession keyring;
    test::TempDir temp;
    ServeProcess::Options options { .env = { { "DBUS_SESSION_BUS_ADDRESS", keyring.address() } }, .home = temp / "home" };
    {
        ServeProcess host(options);
        EXPECT_EQ(host.ok("platform_info")["secretStore"], "keyring");
        host.ok("save_site", { { "site", site_with_password("correct horse battery staple") } });
        EXPECT_EQ(stored_password_columns(host.database()), (std::vector<std::string> { "NULL" }));
        EXPECT_FALSE(file_contains(host.database(), "correct horse"));
        EXPECT_FALSE(host.output().find("correct horse") != std::string::npos);
    }
    {
        ServeProcess host(options);
        EXPECT_EQ(host.ok("list_sites")[0]["password"], "correct horse battery staple");
        host.ok("delete_password", { { "siteId", "site-42" } });
    }
    ServeProcess host(options);
    EXPECT_EQ(host.ok("list_sites")[0]["password"], nullptr);
}

TEST(SecretStore, PlaintextPasswordsOfAnOlderDatabaseMoveIntoTheKeyring)
{
    test::KeyringSession keyring;
    test::TempDir temp;
    ServeProcess::Options options { .env = { { "DBUS_SESSION_BUS_ADDRESS", keyring.address() } }, .home = temp / "home" };
    fs::path db_path;
    {
        ServeProcess host(options);
        db_path = host.database();
    }
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(db_path.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db,
                  "INSERT INTO sites (id, name, protocol, host, port, username, password) "
                  "VALUES ('legacy', 'Legacy', 'ftp', 'h', 21, 'u', 'old-plaintext')",
                  nullptr, nullptr, nullptr),
        SQLITE_OK);
    sqlite3_close(db);

    ServeProcess host(options);
    EXPECT_EQ(stored_password_columns(db_path), (std::vector<std::string> { "NULL" }));
    EXPECT_EQ(host.ok("list_sites")[0]["password"], "old-plaintext");
}

TEST(SecretStore, WithoutAKeyringPasswordsStayInMemoryForThisRun)
{
    test::TempDir temp;
    ServeProcess::Options options { .env = { { "DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (temp / "no-bus").string() } },
        .home = temp / "home" };
    {
        ServeProcess host(options);
        EXPECT_EQ(host.ok("platform_info")["secretStore"], "memory");
        host.ok("save_site", { { "site", site_with_password("only-in-memory") } });
        EXPECT_EQ(host.ok("list_sites")[0]["password"], "only-in-memory");
        EXPECT_EQ(stored_password_columns(host.database()), (std::vector<std::string> { "NULL" }));
        EXPECT_NE(host.output().find("no system keyring is reachable"), std::string::npos);
    }
    ServeProcess host(options);
    EXPECT_EQ(host.ok("list_sites")[0]["password"], nullptr);
}

}
