// The real executable over --serve: the page's view of the command surface.
#include "support/raw_sql.hpp"
#include "support/serve_process.hpp"

#include "platform/unique_fd.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <cstring>
#include <thread>

namespace tamsel {

using test::ServeProcess;
namespace fs = std::filesystem;

// The token is mandatory and the origin is checked when it is sent: an upgrade with the right
// token passes without an Origin header, but a foreign Origin is refused even beside the right
// token.
TEST(Serve, OnlyThePageWithTheTokenAndOurOriginReachesTheBridge)
{
    ServeProcess host;
    auto const port = host.port();
    EXPECT_EQ(host.token().size(), 32u);
    // Together with the length above this pins the token to 32 lowercase hex digits.
    EXPECT_EQ(host.token().find_first_not_of("0123456789abcdef"), std::string::npos);
    std::string const origin = "http://127.0.0.1:" + std::to_string(port);
    struct Case {
        std::string target;
        std::map<std::string, std::string> headers;
        int status;
    };
    std::vector<Case> const cases = {
        { "/ipc?token=" + host.token(), { { "Origin", origin } }, 101 },
        { "/ipc?token=" + host.token(), {}, 101 },
        { "/ipc", { { "Origin", origin } }, 403 },
        { "/ipc?token=0123456789abcdef0123456789abcdef", { { "Origin", origin } }, 403 },
        { "/ipc?token=" + host.token() + "x", {}, 403 },
        { "/ipc?token=" + host.token(), { { "Origin", "http://evil.example" } }, 403 },
        { "/ipc?token=" + host.token(), { { "Origin", "http://localhost:" + std::to_string(port) } }, 403 },
    };
    for (auto const& c : cases)
        EXPECT_EQ(test::websocket_upgrade_status(port, c.target, c.headers), c.status) << c.target;
}

TEST(Serve, ServesTheEmbeddedInterface)
{
    ServeProcess host;
    auto index = test::http_get(host.port(), "/");
    EXPECT_EQ(index.status, 200);
    EXPECT_NE(index.body.find("<html"), std::string::npos);
    EXPECT_NE(index.body.find("Content-Security-Policy"), std::string::npos);
    EXPECT_EQ(test::http_get(host.port(), "/index.html").body, index.body);
    EXPECT_EQ(test::http_get(host.port(), "/no/such/file.js").status, 404);
    // A path that climbs with ".." is answered like an unknown name, not with a file from the
    // disk.
    EXPECT_EQ(test::http_get(host.port(), "/../CMakeLists.txt").status, 404);
}

// Refusals by the bridge itself are plain strings that name the command and the argument. A
// command that runs and fails answers an object instead, as local_mkdir does further below.
TEST(Serve, BridgeErrorsAndWindowOnlyCommands)
{
    ServeProcess host;
    EXPECT_EQ(host.error("nonexistent_command"), "Command nonexistent_command not found");
    EXPECT_EQ(host.error("local_list"), "command local_list missing required key path");
    EXPECT_EQ(host.error("remove_bookmark", { { "id", "5" } }),
        "invalid args `id` for command `remove_bookmark`: invalid type: string \"5\", expected i64");
    // 65536 is one above the largest u16, so it is an integer of the right type but out of range:
    // "invalid value" here, where the string "5" above gave "invalid type".
    EXPECT_EQ(host.error("find_history_conn_id", { { "host", "h" }, { "port", 65536 }, { "username", "u" } }),
        "invalid args `port` for command `find_history_conn_id`: invalid value: integer `65536`, expected u16");
    EXPECT_EQ(host.error("new_window"), "windows are not available in this mode");
    EXPECT_EQ(host.error("plugin:dialog|open", { { "options", { { "title", "Choose SSH key" } } } }), "no dialog");
    // The id of an answer is the id of its request, whatever its type.
    EXPECT_EQ(host.call("get_pref", { { "key", "x" } }).dump().substr(0, 6), "{\"id\":");
}

TEST(Serve, StoreRoundTrip)
{
    ServeProcess host;
    // The site is compared as a whole after the round trip, so the null keyPath has to come back
    // as null and not be dropped.
    Json site = { { "id", "site-1" }, { "name", "Work" }, { "protocol", "ftps" }, { "host", "ftp.example.org" },
        { "port", 21 }, { "username", "me" }, { "password", "pw" }, { "keyPath", nullptr }, { "folder", "/pub" }, { "note", "n" } };
    EXPECT_EQ(host.ok("save_site", { { "site", site } }), nullptr);
    EXPECT_EQ(host.ok("list_sites"), Json::array({ site }));
    EXPECT_EQ(host.ok("delete_site", { { "id", "site-1" } }), nullptr);
    EXPECT_EQ(host.ok("list_sites"), Json::array());

    // The host picks the bookmark's id, so the test carries the answer into the listing and the
    // removal. A bookmark is listed as an array of id, name and path, not as an object.
    auto id = host.ok("add_bookmark", { { "name", "Home" }, { "path", "/home/me" } });
    EXPECT_EQ(host.ok("list_bookmarks"), Json::array({ Json::array({ id, "Home", "/home/me" }) }));
    EXPECT_EQ(host.ok("remove_bookmark", { { "id", id } }), nullptr);
    EXPECT_EQ(host.ok("list_bookmarks"), Json::array());

    EXPECT_EQ(host.ok("list_history"), Json::array());
    // A lookup without a match is a success that answers null, and clearing an empty history
    // succeeds as well.
    EXPECT_EQ(host.ok("find_history_conn_id", { { "host", "h" }, { "port", 22 }, { "username", "u" } }), nullptr);
    EXPECT_EQ(host.ok("clear_history"), nullptr);

    EXPECT_EQ(host.ok("set_pref", { { "key", "ui_theme" }, { "value", "frost" } }), nullptr);
    EXPECT_EQ(host.ok("get_pref", { { "key", "ui_theme" } }), "frost");

    // Preferences outlive the process.
    auto home = host.home();
    // The first host has to end before the second one starts on the same home. What the second
    // answers can then only have come from the disk.
    host.stop();
    ServeProcess again(ServeProcess::Options { .env = {}, .home = home });
    EXPECT_EQ(again.ok("get_pref", { { "key", "ui_theme" } }), "frost");
}

TEST(Serve, TextThatIsNotUtf8IsAnsweredMended)
{
    // The host starts first because the raw insert below needs the bookmarks table to exist. The
    // insert goes around the host's own commands, which is how text that is not valid UTF-8 gets
    // into the database.
    ServeProcess host;
    // A name written by another tool with a byte that begins a sequence but ends none.
    test::exec_raw(host.database(), "INSERT INTO bookmarks (name, path) VALUES (CAST(X'436166C3' AS TEXT), '/srv')");
    auto id = host.ok("add_bookmark", { { "name", "Plain" }, { "path", "/home" } });
    auto bookmarks = host.ok("list_bookmarks");
    ASSERT_EQ(bookmarks.size(), 2u) << bookmarks.dump();
    // The lone C3 comes back as EF BF BD, the UTF-8 form of the replacement character U+FFFD, and
    // the three letters before it are kept. The stray byte costs neither the row nor the rest of
    // the list.
    EXPECT_EQ(bookmarks[0][1], "Caf\xEF\xBF\xBD");
    EXPECT_EQ(bookmarks[0][2], "/srv");
    // The host lives on and answers the next call.
    EXPECT_EQ(bookmarks[1], Json::array({ id, "Plain", "/home" }));
    EXPECT_EQ(host.ok("get_pref", { { "key", "none" } }), nullptr);
}

TEST(Serve, LocalCommandsThroughThePage)
{
    ServeProcess host;
    auto dir = host.home() / "listing";
    fs::create_directories(dir / "A");
    fs::create_directories(dir / "a");
    test::write_file(dir / "b.txt", "");
    test::write_file(dir / "C.txt", "");
    auto entries = host.ok("local_list", { { "path", dir.string() } });
    std::vector<std::string> names;
    for (auto const& entry : entries)
        names.push_back(entry["name"]);
    // Folders come before files, and within each group uppercase sorts before lowercase: "C.txt"
    // precedes "b.txt" although b.txt was created first. "A" and "a" are two folders, so the test
    // needs a file system that tells case apart.
    EXPECT_EQ(names, (std::vector<std::string> { "A", "a", "C.txt", "b.txt" }));
    // Error 17 is EEXIST: making a folder that is already there is an error, not a silent success.
    EXPECT_EQ(host.error("local_mkdir", { { "path", (dir / "A").string() } }), Json({ { "internal", "File exists (os error 17)" } }));
    EXPECT_EQ(host.ok("local_home_dir"), host.home().string());
    EXPECT_EQ(host.ok("app_data_dir"), (host.data_home() / "tamsel").string());
    // No command in this test stores anything, so the database has to exist from the host's start
    // on.
    EXPECT_TRUE(fs::exists(host.database()));
}

namespace {

// A plain TCP connection to the host, sending what it is given.
UniqueFd connect_to(std::uint16_t port, std::string_view sent = {})
{
    // The descriptor is owned from the start, so both throws below close it.
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (!fd || ::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        throw std::runtime_error("cannot connect to the host");
    // MSG_NOSIGNAL turns a send to a closed connection into an error return; without it SIGPIPE
    // could end the whole test program. A partial send counts as a failure, since the cases depend
    // on the exact bytes sent.
    if (!sent.empty() && ::send(fd.get(), sent.data(), sent.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(sent.size()))
        throw std::runtime_error("cannot send to the host");
    return fd;
}

// Reads until the host closes the connection; none when it is still open at the deadline.
std::optional<std::string> read_until_closed(int fd, std::chrono::steady_clock::time_point deadline)
{
    std::string received;
    for (;;) {
        // The time left is worked out anew in each round, so a host that keeps sending small
        // pieces cannot stretch the wait past the deadline.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd waiting { fd, POLLIN, 0 };
        // The check for zero or less has to precede poll, which takes a negative timeout as "wait
        // forever". A remainder under one millisecond is cut to 0 and counts as expired.
        if (left.count() <= 0 || ::poll(&waiting, 1, static_cast<int>(left.count())) <= 0)
            return std::nullopt;
        char buffer[4096];
        ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        // 0 is an orderly close and a negative result an error such as a reset. Both count as
        // closed and hand back what arrived before.
        if (got <= 0)
            return received;
        received.append(buffer, static_cast<std::size_t>(got));
    }
}

std::size_t open_files_of(pid_t pid)
{
    // The iterator opens its own descriptor in the test process, so it does not add to the count
    // of another process.
    auto entries = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd");
    return static_cast<std::size_t>(std::distance(fs::begin(entries), fs::end(entries)));
}

}

TEST(Serve, SilentHalfSentAndIdleConnectionsAreClosed)
{
    ServeProcess host;
    struct Case {
        char const* name;
        std::string sent;
        char const* answer_starts; // what comes before the host closes
    };
    // An empty answer_starts matches any text, so the first three rows check only that the
    // connection is closed. The last row is a complete HTTP/1.1 request without "Connection:
    // close", so the connection may stay open after the 404 and has to be ended for idleness.
    Case const cases[] = {
        { "nothing sent", "", "" },
        { "half a header", "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Ag", "" },
        { "a half-sent upgrade", "GET /ipc?token=" + host.token() + " HTTP/1.1\r\nConnection: Upgrade\r\n", "" },
        { "idle after an answer", "GET /no-such-file HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", "HTTP/1.1 404" },
    };
    // The connections are all opened before the first wait, so their limits run side by side and
    // one deadline serves the four. The index in this vector matches the index in `cases`.
    std::vector<UniqueFd> connections;
    for (auto const& c : cases)
        connections.push_back(connect_to(host.port(), c.sent));
    // Far beyond the host's limit, so that only a host that never closes them fails here.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        auto received = read_until_closed(connections[i].get(), deadline);
        ASSERT_TRUE(received.has_value()) << "still open";
        EXPECT_TRUE(received->starts_with(cases[i].answer_starts)) << *received;
    }
    // The page that talks stays.
    EXPECT_EQ(host.ok("get_pref", { { "key", "none" } }), nullptr);
}

TEST(Serve, AcceptingGoesOnAfterRunningOutOfFileDescriptors)
{
    ServeProcess host;
    // Room for a few more files than the host holds now, then more connections than that.
    rlim_t room = open_files_of(host.pid()) + 8;
    // Soft and hard limit are set alike, so the host cannot raise the soft one again. A host that
    // holds 20 files gets a limit of 28, and 40 connections cannot fit into the 8 free places.
    rlimit limit { room, room };
    ASSERT_EQ(::prlimit(host.pid(), RLIMIT_NOFILE, &limit, nullptr), 0) << std::strerror(errno);
    std::vector<UniqueFd> flood;
    for (int i = 0; i < 40; ++i)
        flood.push_back(connect_to(host.port()));
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // The host's own message proves that the limit was really hit; without this wait the recovery
    // below could pass without any shortage.
    while (host.output().find("Too many open files") == std::string::npos && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_NE(host.output().find("Too many open files"), std::string::npos) << host.output();

    // Closing the flood lets the host free its descriptors, while the lowered limit stays in
    // force. The generous timeout below leaves the host time to notice the closed connections.
    flood.clear();
    auto index = test::http_get(host.port(), "/", {}, std::chrono::seconds(30));
    EXPECT_EQ(index.status, 200);
    EXPECT_NE(index.body.find("<html"), std::string::npos);
    EXPECT_EQ(test::websocket_upgrade_status(host.port(), "/ipc?token=" + host.token()), 101);
}

TEST(Serve, DataFolderAndDatabaseArePrivate)
{
    ServeProcess host;
    // The mask leaves only the nine permission bits, so a set-group-id bit would not disturb the
    // comparison. The folder must be exactly 0700 and the file below exactly 0600.
    EXPECT_EQ(fs::status(host.database().parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_EQ(fs::status(host.database()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

}

namespace tamsel {

TEST(Serve, EventsReachEveryPageAndSigtermEndsTheHost)
{
    test::ServeProcess host;
    auto second = host.open_page();
    // A task for a connection that does not exist: the host announces it, then fails it.
    auto id = host.ok("enqueue_transfer", { { "kind", "download" }, { "connectionId", "no-such-connection" },
                                              { "localPath", (host.home() / "x").string() }, { "remotePath", "/x" },
                                              { "fileName", "x" }, { "totalBytes", 1 } });
    ASSERT_TRUE(id.is_string());
    // Matching on the task's id and the exact failure keeps the earlier announcement of the same
    // task from satisfying the wait. Both pages are checked with this one predicate.
    auto failed = [&](Json const& event) {
        return event["event"] == "transfer-state-changed" && event["payload"]["id"] == id
            && event["payload"]["state"] == Json({ { "failed", "connection not found" } });
    };
    EXPECT_TRUE(host.wait_for_event(failed, std::chrono::seconds(10)).has_value());
    EXPECT_TRUE(second->wait_for_event(failed, std::chrono::seconds(10)).has_value());
    second.reset();
    EXPECT_EQ(host.stop(), 0);
}

}
