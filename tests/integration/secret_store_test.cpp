// Saved passwords against a real Secret Service (gnome-keyring on a private session bus).
#include "support/keyring.hpp"
#include "support/serve_process.hpp"

#include <gtest/gtest.h>

#include <sqlite3.h>

namespace tamsel {

using test::ServeProcess;
namespace fs = std::filesystem;

namespace {

// The password is a Json so that null can stand for a site without one. The fixed id is what
// delete_password names later; site_record() overwrites it where a test needs several sites.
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
    // SQL NULL would reach the callback as a null pointer, from which no std::string can be built,
    // so coalesce turns it into the text 'NULL'. The tests expect that text where no password is
    // in the database.
    sqlite3_exec(
        db, "SELECT coalesce(password, 'NULL') FROM sites",
        [](void* out, int, char** columns, char**) {
            // sqlite3_exec takes a plain function pointer, so the lambda captures nothing and gets
            // the vector through the void pointer. Returning anything but 0 would stop the query.
            static_cast<std::vector<std::string>*>(out)->push_back(columns[0]);
            return 0;
        },
        &values, nullptr);
    sqlite3_close(db);
    return values;
}

// Searches the raw bytes rather than a column, so a password left anywhere in this file is found.
bool file_contains(fs::path const& path, std::string const& needle)
{
    return test::read_file(path).find(needle) != std::string::npos;
}

}

// Three processes run one after another on the same home and bus. The blocks end each one before
// the next starts, so whatever the next one knows came from disk or the keyring.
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
    // The third run shows that the deletion lasted: the site is still listed, with a null
    // password.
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
        // This run is only there to create the database and its tables. It has ended before the
        // row is written behind its back.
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
    // Read before any command is sent, so the password must have left the column during start-up.
    // The listing below then shows that it was moved and not just erased.
    EXPECT_EQ(stored_password_columns(db_path), (std::vector<std::string> { "NULL" }));
    EXPECT_EQ(host.ok("list_sites")[0]["password"], "old-plaintext");
}

TEST(SecretStore, WithoutAKeyringPasswordsStayInMemoryForThisRun)
{
    test::TempDir temp;
    // The address names a socket that does not exist in the fresh folder, so no bus can be reached
    // and the process falls back to memory.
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
    // The site was stored on disk and is listed again, but its password went with the first
    // process.
    EXPECT_EQ(host.ok("list_sites")[0]["password"], nullptr);
}

}

namespace tamsel {

namespace {

Json site_record(std::string const& id, Json password)
{
    Json site = site_with_password(std::move(password));
    site["id"] = id;
    site["name"] = id;
    return site;
}

}

TEST(SecretStore, AKeyringThatStaysLockedIsSaidSoAndNothingSavedIsLost)
{
    test::KeyringSession keyring;
    test::TempDir temp;
    ServeProcess host({ .env = { { "DBUS_SESSION_BUS_ADDRESS", keyring.address() } }, .home = temp / "home" });
    host.ok("save_site", { { "site", site_record("keyed", "correct horse battery staple") } });
    host.ok("save_site", { { "site", site_record("bare", nullptr) } });
    // Locked only after both saves, because saving a password needs the keyring open.
    keyring.lock();

    // Its unlock prompt cannot show here, which is a refusal: the list says which password is
    // locked away instead of passing it off as none.
    auto sites = host.ok("list_sites");
    // The site saved second is listed first, so the checks below go by this order and not by the
    // order of saving.
    ASSERT_EQ(sites.size(), 2u);
    EXPECT_EQ(sites[0]["id"], "bare");
    // A site that simply has no password lacks the key altogether, which is how it differs from
    // one whose password is locked away.
    EXPECT_FALSE(sites[0].contains("passwordLocked"));
    EXPECT_EQ(sites[1]["id"], "keyed");
    EXPECT_EQ(sites[1]["password"], nullptr);
    EXPECT_EQ(sites[1]["passwordLocked"], true);

    // What needs the keyring fails with one clear text and changes nothing.
    struct Case {
        char const* name;
        char const* command;
        Json args;
    };
    Case const cases[] = {
        { "a new password for a saved site", "save_site", { { "site", site_record("keyed", "a new one") } } },
        { "a new site with a password", "save_site", { { "site", site_record("fresh", "fresh secret") } } },
        { "forgetting a password", "delete_password", { { "siteId", "keyed" } } },
        { "deleting a site", "delete_site", { { "id", "keyed" } } },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(host.error(c.command, c.args), Json({ { "internal", "The keyring is locked" } }));
    }
    sites = host.ok("list_sites");
    // Still two sites: "fresh" was not stored without its password, and "keyed" was not removed
    // while its secret stayed behind.
    ASSERT_EQ(sites.size(), 2u);
    EXPECT_EQ(sites[1]["id"], "keyed");
    EXPECT_EQ(sites[1]["passwordLocked"], true);
    EXPECT_TRUE(keyring.holds_site("keyed"));
    EXPECT_FALSE(keyring.holds_site("fresh"));

    // The log says why, never what.
    EXPECT_NE(host.output().find("the keyring is locked and was not unlocked"), std::string::npos) << host.output();
    // Covers the password that was saved and the two that were refused.
    for (auto const* secret : { "correct horse", "a new one", "fresh secret" })
        EXPECT_EQ(host.output().find(secret), std::string::npos) << secret;
}

TEST(SecretStore, AKeyringThatDoesNotAnswerHoldsUpOnlyTheCommandsThatNeedIt)
{
    test::KeyringSession keyring;
    test::TempDir temp;
    ServeProcess host({ .env = { { "DBUS_SESSION_BUS_ADDRESS", keyring.address() } }, .home = temp / "home" });
    host.ok("save_site", { { "site", site_record("keyed", "pw") } });
    pid_t daemon = keyring.daemon_pid();
    // A stopped daemon is still there but silent, so requests to it hang instead of failing at
    // once as they would had it exited.
    ASSERT_EQ(kill(daemon, SIGSTOP), 0);
    // Wakes the daemon on every way out, including a failed assertion or the skip. Being declared
    // after keyring and host it is destroyed before them, so they shut down with a running daemon.
    struct Resume {
        pid_t pid;
        ~Resume() { kill(pid, SIGCONT); }
    } resume { daemon };

    // The listing goes out on a connection of its own, and send() does not wait for the answer, so
    // the host's other calls can be made meanwhile.
    ServeProcess::Page waiting(host.port(), host.token());
    waiting.send(R"({"id":1,"cmd":"list_sites","args":{}})");
    // Taken just after sending. Giving up beyond 20 s leaves 5 s before the keyring's time-out,
    // after which an answer to the listing would prove nothing.
    auto sent = std::chrono::steady_clock::now();
    // Commands of the main thread answer while the keyring is silent.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(host.call("get_pref", { { "key", "language" } }, std::chrono::seconds(10)).value("ok", Json("failed")), nullptr);
    // The keyring's own time-out is 25 s: before it, the listing can only be waiting. (A starved
    // machine may take longer than that over the calls above; then there is nothing to tell.)
    if (std::chrono::steady_clock::now() - sent > std::chrono::seconds(20))
        GTEST_SKIP() << "the calls above took longer than the keyring's time-out";
    // A wait of zero only looks at what has already arrived.
    auto early = waiting.answer_for(1, std::chrono::milliseconds(0));
    EXPECT_FALSE(early) << "list_sites answered while the keyring was silent: " << early.value_or(Json()).dump();

    // The same request is now answered with the real password, so it was waiting and had not been
    // dropped. The guard's second SIGCONT does nothing to a running process.
    kill(daemon, SIGCONT);
    auto answer = waiting.answer_for(1, std::chrono::seconds(60));
    ASSERT_TRUE(answer);
    EXPECT_EQ((*answer)["ok"][0]["password"], "pw");
}

}
