/*
 * Runs the store's commands through TestApp and compares their JSON answers: ok() gives the result
 * of a command, error() its error. Raw SQL comes in where a command cannot produce a row or show a
 * column, and history rows are written with record_history(), which is called directly. A site's
 * password takes a path of its own: save_site hands it over with the site, the secret store keeps
 * it, and list_sites shows it again. Each test builds its own TestApp and expects to start without
 * stored rows.
 */
#include "store/database.hpp"
#include "store/history.hpp"
#include "store/prefs.hpp"
#include "store/secret_store.hpp"
#include "store/sites.hpp"
#include "store/sqlite.hpp"
#include "support/test_app.hpp"

#include <gtest/gtest.h>

#include <regex>

namespace tamsel {

using test::names_of;
using test::TestApp;

namespace {

// Leaves out keyPath, folder and note, so that the tests also cover sites saved without them. The
// password is sent as an explicit null unless one is given.
Json site(std::string id, std::string name, Json password = nullptr)
{
    return { { "id", id }, { "name", name }, { "protocol", "sftp" }, { "host", "example.org" }, { "port", 22 },
        { "username", "me" }, { "password", password } };
}

// Runs SQL past the commands. The lock ends with this function, so the commands that follow can
// take it. A failed ASSERT_ here returns only from this helper: the test is marked as failed, but
// its body goes on.
void exec(TestApp& t, char const* sql)
{
    auto lock = t.db().lock();
    ASSERT_TRUE(lock);
    auto done = exec_script(lock->handle(), sql);
    ASSERT_TRUE(done) << done.error();
}

}

TEST(Sites, ListedByByteOrderOfNameWithAllTenKeys)
{
    TestApp t;
    EXPECT_EQ(t.ok("list_sites"), Json::array());
    for (auto const& [id, name] : { std::pair { "1", "beta" }, { "2", "Alpha" }, { "3", "alpha" } })
        t.ok("save_site", { { "site", site(id, name) } });
    auto sites = t.ok("list_sites");
    // Capitals come before small letters in byte order: "A" is 0x41 and "a" is 0x61, so "Alpha"
    // precedes "alpha" although the two differ only in case.
    EXPECT_EQ(names_of(sites), (std::vector<std::string> { "Alpha", "alpha", "beta" }));
    // Comparing the dumped text also checks the order of the keys, and that the keys never sent
    // are present as null.
    EXPECT_EQ(sites[0].dump(),
        R"({"id":"2","name":"Alpha","protocol":"sftp","host":"example.org","port":22,"username":"me","password":null,"keyPath":null,"folder":null,"note":null})");
}

TEST(Sites, SavingAgainReplacesTheWholeSiteAndItsPassword)
{
    TestApp t;
    t.ok("save_site", { { "site", site("s", "first", "secret") } });
    EXPECT_EQ(t.ok("list_sites")[0]["password"], "secret");
    // This site comes with a null password, and saving it has to clear the stored one instead of
    // keeping it.
    Json second = site("s", "second");
    second["folder"] = "/srv";
    t.ok("save_site", { { "site", second } });
    auto sites = t.ok("list_sites");
    ASSERT_EQ(sites.size(), 1u);
    EXPECT_EQ(sites[0]["name"], "second");
    EXPECT_EQ(sites[0]["folder"], "/srv");
    EXPECT_EQ(sites[0]["password"], nullptr);
}

TEST(Sites, PasswordsNeverReachTheDatabase)
{
    TestApp t;
    t.ok("save_site", { { "site", site("s", "n", "hunter2") } });
    {
        // The inner block frees the lock before the next command needs it. The statement is
        // declared after the lock, so it is destroyed first, while the lock is still held.
        auto lock = t.db().lock();
        auto stmt = Statement::prepare(lock->handle(), "SELECT password FROM sites");
        ASSERT_EQ(*stmt->step(), Statement::Step::Row);
        EXPECT_TRUE(stmt->is_null(0));
    }
    EXPECT_EQ(t.ok("delete_password", { { "siteId", "s" } }), nullptr);
    EXPECT_EQ(t.ok("list_sites")[0]["password"], nullptr);
    // Deleting the password of an unknown site succeeds, with the same null answer as for a known
    // one.
    EXPECT_EQ(t.ok("delete_password", { { "siteId", "no-such-site" } }), nullptr);

    t.ok("save_site", { { "site", site("gone", "n", "pw") } });
    t.ok("delete_site", { { "id", "gone" } });
    // Deleting a site takes its password along. The lookup itself has to succeed and find nothing;
    // a failing store would not pass here.
    EXPECT_EQ(t.app().secrets->lookup("gone").value(), std::nullopt);
}

TEST(Sites, RowsThatCannotBeMappedAreLeftOutAndStoredProtocolsRead)
{
    TestApp t;
    // Rows c to e each hold a value that does not fit its field: port 70000 is above 65535, port
    // 'x' stays text in the integer column, and the note is a blob.
    exec(t, R"sql(
        INSERT INTO sites (id, name, protocol, host, port, username) VALUES ('a', 'a-upper', 'SFTP', 'h', 21, 'u');
        INSERT INTO sites (id, name, protocol, host, port, username) VALUES ('b', 'b-ftps', 'ftps', 'h', 990, 'u');
        INSERT INTO sites (id, name, protocol, host, port, username) VALUES ('c', 'c-bad-port', 'sftp', 'h', 70000, 'u');
        INSERT INTO sites (id, name, protocol, host, port, username) VALUES ('d', 'd-text-port', 'sftp', 'h', 'x', 'u');
        INSERT INTO sites (id, name, protocol, host, port, username, note) VALUES ('e', 'e-blob-note', 'sftp', 'h', 22, 'u', x'00');
    )sql");
    // One unreadable row does not fail the listing; the readable ones are still returned.
    auto sites = t.ok("list_sites");
    ASSERT_EQ(names_of(sites), (std::vector<std::string> { "a-upper", "b-ftps" }));
    // The stored 'SFTP' in capitals is not taken for "sftp" and reads as "ftp".
    EXPECT_EQ(sites[0]["protocol"], "ftp");
    EXPECT_EQ(sites[1]["protocol"], "ftps");
}

TEST(Sites, PlaintextPasswordsOfAnOlderDatabaseMoveToTheSecretStore)
{
    TestApp t;
    // save_site leaves this column null, so a row with a password in it has to be made with SQL.
    exec(t, "INSERT INTO sites (id, name, protocol, host, port, username, password) VALUES ('old', 'o', 'sftp', 'h', 22, 'u', 'pw1')");
    // Memory mode loads them for this run but keeps the column for a later start with a keyring.
    migrate_site_passwords(t.db(), *t.app().secrets);
    EXPECT_EQ(t.ok("list_sites")[0]["password"], "pw1");
}

TEST(Bookmarks, SamePathTwiceGivesTwoRowsOldestFirst)
{
    TestApp t;
    auto first = t.ok("add_bookmark", { { "name", "Docs" }, { "path", "/home/me/docs" } });
    auto second = t.ok("add_bookmark", { { "name", "Docs" }, { "path", "/home/me/docs" } });
    ASSERT_TRUE(first.is_number_integer());
    EXPECT_GT(second.get<std::int64_t>(), first.get<std::int64_t>());
    // A bookmark is listed as an array of id, name and path, not as an object.
    EXPECT_EQ(t.ok("list_bookmarks"),
        Json::parse("[[" + first.dump() + ",\"Docs\",\"/home/me/docs\"],[" + second.dump() + ",\"Docs\",\"/home/me/docs\"]]"));
    t.ok("remove_bookmark", { { "id", first } });
    // An id that does not exist is accepted and removes nothing, so one of the two rows is left.
    t.ok("remove_bookmark", { { "id", 999 } });
    EXPECT_EQ(t.ok("list_bookmarks").size(), 1u);
    // Ids of removed rows are never used again.
    auto third = t.ok("add_bookmark", { { "name", "x" }, { "path", "/x" } });
    EXPECT_GT(third.get<std::int64_t>(), second.get<std::int64_t>());
}

TEST(History, KeepsTwentyTargetsAndTheFirstConnectionId)
{
    TestApp t;
    for (int i = 1; i <= 21; ++i)
        record_history(t.db(), { "host" + std::to_string(i), 22, "u", "conn" + std::to_string(i), Protocol::Sftp, std::nullopt });
    auto rows = t.ok("list_history");
    // The newest row comes first. With 21 targets recorded and 20 kept, host1 is dropped and host2
    // becomes the last row, at index 19.
    ASSERT_EQ(rows.size(), 20u);
    EXPECT_EQ(rows[0][0], "host21");
    EXPECT_EQ(rows[19][0], "host2");

    // Host, port and user are those of a stored row, so that row is updated: it keeps its place at
    // index 19 and its connection id "conn2", while the protocol and the key path are replaced.
    record_history(t.db(), { "host2", 22, "u", "a-new-id", Protocol::Ftps, "/keys/id" });
    rows = t.ok("list_history");
    ASSERT_EQ(rows.size(), 20u);
    auto const& row = rows[19];
    EXPECT_EQ(row[0], "host2");
    EXPECT_EQ(row[4], "conn2");
    EXPECT_EQ(row[5], "ftps");
    EXPECT_EQ(row[6], "/keys/id");
    ASSERT_TRUE(row[3].is_string());
    // The time depends on the clock, so only its shape is checked, as in "09:00 01.01".
    EXPECT_TRUE(std::regex_match(row[3].get<std::string>(), std::regex(R"(\d\d:\d\d \d\d\.\d\d)"))) << row[3];

    EXPECT_EQ(t.ok("find_history_conn_id", { { "host", "host2" }, { "port", 22 }, { "username", "u" } }), "conn2");
    // host1 was pushed out by the 21st target; a lookup without a match answers null, not an
    // error.
    EXPECT_EQ(t.ok("find_history_conn_id", { { "host", "host1" }, { "port", 22 }, { "username", "u" } }), nullptr);
    t.ok("clear_history");
    EXPECT_EQ(t.ok("list_history"), Json::array());
}

TEST(History, RowsWithoutAConnectionIdAreNotListed)
{
    TestApp t;
    // conn_id is left out and so is null, as in rows from before that column existed.
    exec(t, "INSERT INTO connection_history (host, port, username, connected_at) VALUES ('old', 22, 'u', '09:00 01.01')");
    EXPECT_EQ(t.ok("list_history"), Json::array());
    EXPECT_EQ(t.ok("find_history_conn_id", { { "host", "old" }, { "port", 22 }, { "username", "u" } }), nullptr);
}

TEST(Prefs, ValuesAreTextAndAutoClearIsLive)
{
    TestApp t;
    // Null stands for a key that was never set.
    EXPECT_EQ(t.ok("get_pref", { { "key", "language" } }), nullptr);
    t.ok("set_pref", { { "key", "language" }, { "value", "" } });
    EXPECT_EQ(t.ok("get_pref", { { "key", "language" } }), "");

    t.ok("set_pref", { { "key", "auto_clear_completed_secs" }, { "value", "15" } });
    EXPECT_EQ(t.app().auto_clear_secs->load(), 15u);
    // Text that is no number is still stored, but the running value stays at the last valid one,
    // 15.
    t.ok("set_pref", { { "key", "auto_clear_completed_secs" }, { "value", "abc" } });
    EXPECT_EQ(t.app().auto_clear_secs->load(), 15u);
    EXPECT_EQ(t.ok("get_pref", { { "key", "auto_clear_completed_secs" } }), "abc");
    // Only the live setting of that key reacts.
    t.ok("set_pref", { { "key", "max_concurrent_transfers" }, { "value", "9" } });
    EXPECT_EQ(t.app().max_concurrent->load(), 2u);
}

TEST(Prefs, UnsignedNumbersParseStrictly)
{
    struct Case {
        char const* text;
        std::optional<std::uint32_t> value;
    };
    // One leading plus and leading zeros are accepted; spaces, a second sign, fractions and
    // exponents are not. 4294967295 is the largest 32-bit value, and one more is refused instead
    // of wrapping round to 0.
    Case const cases[] = {
        { "3", 3 }, { "+3", 3 }, { "0", 0 }, { "4294967295", 4294967295u }, { "007", 7 },
        { "4294967296", std::nullopt }, { "-1", std::nullopt }, { "3 ", std::nullopt }, { " 3", std::nullopt },
        { "abc", std::nullopt }, { "", std::nullopt }, { "+", std::nullopt }, { "++3", std::nullopt }, { "+-3", std::nullopt },
        { "1e3", std::nullopt }, { "3.0", std::nullopt },
    };
    for (auto const& c : cases)
        EXPECT_EQ(parse_u32(c.text), c.value) << '"' << c.text << '"';
}

TEST(Store, ABrokenLockFailsEveryStoreCommand)
{
    TestApp t;
    // The exception destroys the lock while it unwinds, and that marks the database as broken.
    // Leaving the block in the normal way would not.
    try {
        auto lock = t.db().lock();
        throw std::runtime_error("boom");
    } catch (std::runtime_error const&) {
    }
    Json const poisoned = { { "internal", "poisoned lock: another task failed inside" } };
    EXPECT_EQ(t.error("list_sites"), poisoned);
    EXPECT_EQ(t.error("list_bookmarks"), poisoned);
    EXPECT_EQ(t.error("get_pref", { { "key", "k" } }), poisoned);
    EXPECT_EQ(t.error("find_history_conn_id", { { "host", "h" }, { "port", 1 }, { "username", "u" } }), poisoned);
    EXPECT_EQ(t.error("load_window_state", { { "label", "main" } }), poisoned);
    // The host's own paths stay silent.
    record_history(t.db(), { "h", 1, "u", "c", Protocol::Sftp, std::nullopt });
    // These two functions report no error to their caller: the write returns as usual and the
    // lookup finds nothing.
    EXPECT_EQ(lookup_history_conn_id(t.db(), "h", 1, "u"), std::nullopt);
}

TEST(WindowState, RoundTripAndStoredForms)
{
    TestApp t;
    EXPECT_EQ(t.ok("load_window_state", { { "label", "never-saved" } }), nullptr);
    Json state = { { "label", "main" }, { "x", -100 }, { "y", 50 }, { "width", 1300 }, { "height", 820 }, { "maximized", false } };
    t.ok("save_window_state", { { "windowState", state } });
    EXPECT_EQ(t.ok("load_window_state", { { "label", "main" } }), state);
    // The state is kept as JSON text among the preferences, under "window_state_" followed by the
    // label.
    EXPECT_EQ(read_pref(t.db(), "window_state_main"), R"({"label":"main","x":-100,"y":50,"width":1300,"height":820,"maximized":false})");

    // A state may also arrive as an array in the order label, x, y, width, height, maximized. It
    // is loaded as an object all the same, and an unset position stays null.
    t.ok("save_window_state", { { "windowState", Json::parse(R"(["other",null,null,900,600,true])") } });
    EXPECT_EQ(t.ok("load_window_state", { { "label", "other" } }),
        Json::parse(R"({"label":"other","x":null,"y":null,"width":900,"height":600,"maximized":true})"));

    ASSERT_TRUE(write_pref(t.db(), "window_state_broken", "not json"));
    // Stored text that cannot be parsed is an error, unlike a label that was never saved, which
    // gives null.
    auto broken = t.error("load_window_state", { { "label", "broken" } });
    ASSERT_TRUE(broken.contains("internal"));
}

}
