/*
 * Runs the connect and remote_* commands of a served process against a local SSH server, then
 * checks the answers, the files on that server and the recorded history. The fixture starts a new
 * process for each test, while the server is shared by the suite, so its log has to be sorted by
 * client port. A test connects under an id it picks, and later commands name their session by that
 * id as connectionId. Successes are read through ok() or the "ok" key of call(), failures through
 * error() as a whole object.
 */
#include "support/listener.hpp"
#include "support/serve_process.hpp"
#include "support/sshd.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <sstream>
#include <thread>

namespace tamsel {
namespace {

using namespace std::chrono_literals;
using test::ServeProcess;

// The answer for a connection id that has no session. Tests compare the whole object, so a
// different key or text fails them too.
Json not_found() { return Json { { "notFound", "connection not found" } }; }
Json internal(std::string message) { return Json { { "internal", std::move(message) } }; }

class RemoteCommands : public test::SshTest {
protected:
    void SetUp() override
    {
        test::SshTest::SetUp();
        // A fatal assertion in the base SetUp only leaves that function. Without this check the
        // process would start with no usable server behind it; m_app then stays null, which the
        // reset in TearDown allows.
        if (HasFatalFailure())
            return;
        m_app = std::make_unique<ServeProcess>();
        // New hosts are trusted on first use, as the preference allows, so connects never wait.
        m_app->ok("set_pref", { { "key", "trust_new_hosts" }, { "value", "accept" } });
    }
    void TearDown() override
    {
        // The process ends first, while the server it may still be connected to is up.
        m_app.reset();
        test::SshTest::TearDown();
    }

    ServeProcess& app() { return *m_app; }
    std::string root() { return server().root().string(); }

    // The password is a Json so that a caller can pass null and log in with a key instead, by
    // setting keyPath on the result.
    Json params(std::string const& id, Json password)
    {
        return Json { { "id", id }, { "label", "tab " + id }, { "protocol", "sftp" }, { "host", "127.0.0.1" },
            { "port", server().port() }, { "username", server().user() }, { "password", std::move(password) },
            { "keyPath", nullptr } };
    }
    // Returns the whole answer rather than the unwrapped result, so each test asserts on "ok"
    // itself and stops there if the login failed.
    Json connect(std::string const& id) { return app().call("connect", { { "params", params(id, server().password()) } }); }

    // How many of the connections logged in during this test have ended, by the server's log.
    // The server is the suite's: a connection of an earlier test may end late, so each line is
    // told apart by the client's port it names.
    int closed_connections()
    {
        // Captures the client's port: a line with " port 40122" gives "40122". Lines that name no
        // port are skipped below.
        static std::regex const port_of(" port ([0-9]+)");
        std::istringstream log(server().log());
        std::set<std::string> ours;
        std::string line;
        int closed = 0;
        std::smatch port;
        while (std::getline(log, line)) {
            if (!std::regex_search(line, port, port_of))
                continue;
            // The log is read in order, so an ending counts only if the login from the same port
            // stands above it.
            if (line.find("Accepted ") != std::string::npos) {
                ours.insert(port[1]);
                continue;
            }
            for (auto ending : { "Connection closed by", "Disconnected from", "Read error from remote host" }) {
                if (line.find(ending) != std::string::npos) {
                    closed += ours.contains(port[1]) ? 1 : 0;
                    // One line counts once, even if it holds two of the phrases.
                    break;
                }
            }
        }
        return closed;
    }

private:
    std::unique_ptr<ServeProcess> m_app;
};

TEST_F(RemoteCommands, AConnectedTabWorksOnTheServer)
{
    ASSERT_EQ(connect("c1").value("ok", Json()), "c1");

    EXPECT_EQ(app().ok("remote_mkdir", { { "connectionId", "c1" }, { "path", root() + "/made" } }), Json(nullptr));
    auto listing = app().ok("remote_list", { { "connectionId", "c1" }, { "path", root() } });
    // Fatal, because the checks below read listing[0]. One entry also means that the root was
    // empty before the mkdir.
    ASSERT_EQ(listing.size(), 1u) << listing.dump();
    auto const& entry = listing[0];
    std::vector<std::string> keys;
    for (auto const& [key, value] : entry.items())
        keys.push_back(key);
    // The order is compared as well. It is not alphabetical, so this holds only while Json keeps
    // its keys in the order they were sent.
    EXPECT_EQ(keys, (std::vector<std::string> { "name", "path", "kind", "size", "modified", "permissions" }));
    EXPECT_EQ(entry["name"], "made");
    EXPECT_EQ(entry["path"], root() + "/made");
    EXPECT_EQ(entry["kind"], "dir");
    // What size a folder reports depends on the file system, so only the type is checked.
    EXPECT_TRUE(entry["size"].is_number_unsigned());
    EXPECT_TRUE(entry["modified"].is_number_integer());
    EXPECT_TRUE(entry["permissions"].is_null());

    EXPECT_EQ(app().ok("remote_rename", { { "connectionId", "c1" }, { "from", root() + "/made" }, { "to", root() + "/moved" } }),
        Json(nullptr));
    auto stat = app().ok("remote_stat", { { "connectionId", "c1" }, { "path", root() + "/moved" } });
    EXPECT_EQ(stat["name"], "moved");
    EXPECT_EQ(stat["kind"], "dir");
    EXPECT_EQ(app().ok("remote_delete", { { "connectionId", "c1" }, { "path", root() + "/moved" } }), Json(nullptr));
    EXPECT_EQ(app().ok("remote_list", { { "connectionId", "c1" }, { "path", root() } }), Json::array());

    // Each history row is an array read by position: host, port and user first, then the
    // connection id at 4, the protocol at 5 and the key path at 6, which is null after a password
    // login.
    auto history = app().ok("list_history");
    ASSERT_EQ(history.size(), 1u);
    EXPECT_EQ(history[0][0], "127.0.0.1");
    EXPECT_EQ(history[0][1], server().port());
    EXPECT_EQ(history[0][2], server().user());
    EXPECT_EQ(history[0][4], "c1");
    EXPECT_EQ(history[0][5], "sftp");
    EXPECT_TRUE(history[0][6].is_null());

    // The host trusted the server on first use in its own HOME (the preference "accept").
    auto known = test::read_file(app().home() / ".ssh" / "known_hosts");
    // Comparing the whole file shows that exactly one entry was written. The brackets are the
    // known_hosts notation for a port other than 22.
    EXPECT_EQ(known, "[127.0.0.1]:" + std::to_string(server().port()) + " ssh-ed25519 " + server().host_key_base64() + " tamsel\n");
}

// A folder goes with everything in it, deepest first; a link inside goes as the link, and what it
// points to stays.
TEST_F(RemoteCommands, AFolderIsCountedAndDeletedWithWhatItHolds)
{
    namespace fs = std::filesystem;
    ASSERT_EQ(connect("c1").value("ok", Json()), "c1");
    fs::path tree = server().root() / "tree";
    fs::create_directories(tree / "sub" / "deeper");
    test::write_file(tree / "a.txt", "abc");
    test::write_file(tree / "sub" / "b.txt", "hello");
    fs::create_directories(server().root() / "outside");
    test::write_file(server().root() / "outside" / "keep.txt", "keep");
    fs::create_directory_symlink(server().root() / "outside", tree / "sub" / "link");
    // Comes after the tree is built, since the delete runs as the server's user, who needs rights
    // over what the test process made.
    server().give_to_user(server().root());

    Json const args = { { "connectionId", "c1" }, { "path", root() + "/tree" } };
    // The three files are a.txt, b.txt and the link, which is not followed; the two folders are
    // sub and deeper, without tree itself. The bytes are 3 for "abc" plus 5 for "hello", so the
    // link adds none and keep.txt is not counted.
    EXPECT_EQ(app().ok("remote_count", args), Json({ { "files", 3 }, { "folders", 2 }, { "bytes", 8 } }));
    EXPECT_EQ(app().ok("remote_delete", args), Json(nullptr));
    // symlink_status looks at the entry itself, so a dangling link left in its place would not
    // pass for deleted.
    EXPECT_FALSE(fs::exists(fs::symlink_status(tree)));
    EXPECT_EQ(test::read_file(server().root() / "outside" / "keep.txt"), "keep");

    // A link to a folder named itself goes alone.
    fs::create_directory_symlink(server().root() / "outside", server().root() / "shortcut");
    server().give_to_user(server().root() / "shortcut");
    EXPECT_EQ(app().ok("remote_delete", { { "connectionId", "c1" }, { "path", root() + "/shortcut" } }), Json(nullptr));
    EXPECT_TRUE(fs::exists(server().root() / "outside" / "keep.txt"));
}

TEST_F(RemoteCommands, SessionFailuresAnswerInternalWithTheSessionsMessage)
{
    ASSERT_EQ(connect("c1")["ok"], "c1");
    test::write_file(server().root() / "file.txt", "x");
    std::filesystem::create_directory(server().root() / "full");
    test::write_file(server().root() / "full" / "keep", "x");
    struct Case {
        char const* command;
        Json args;
        std::string message;
    };
    // The arguments leave out connectionId, which the loop adds to a copy. Listing a plain file
    // gives the same text as a missing path, and the mkdir case fails because the folder "full" is
    // already there.
    Case const cases[] = {
        { "remote_list", { { "path", root() + "/file.txt" } }, "readdir failed: no such file or folder" },
        { "remote_stat", { { "path", root() + "/missing" } }, "stat failed: no such file or folder" },
        { "remote_mkdir", { { "path", root() + "/full" } }, "mkdir failed: a file or folder of that name already exists" },
        { "remote_rename", { { "from", root() + "/missing" }, { "to", root() + "/other" } }, "rename failed: no such file or folder" },
        { "remote_delete", { { "path", root() + "/missing" } }, "delete failed: no such file or folder" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.command);
        Json args = c.args;
        args["connectionId"] = "c1";
        EXPECT_EQ(app().error(c.command, args), internal(c.message));
    }
}

TEST_F(RemoteCommands, UnknownOrDisconnectedIdsAreNotFound)
{
    Json const path_args = { { "connectionId", "nope" }, { "path", "/" } };
    Json const rename_args = { { "connectionId", "nope" }, { "from", "/a" }, { "to", "/b" } };
    for (auto command : { "remote_list", "remote_stat", "remote_mkdir", "remote_delete" })
        EXPECT_EQ(app().error(command, path_args), not_found()) << command;
    EXPECT_EQ(app().error("remote_rename", rename_args), not_found());
    // Disconnecting is the exception: an unknown id is answered as a success with null.
    EXPECT_EQ(app().ok("disconnect", { { "connectionId", "nope" } }), Json(nullptr));

    ASSERT_EQ(connect("c1")["ok"], "c1");
    EXPECT_EQ(app().ok("disconnect", { { "connectionId", "c1" } }), Json(nullptr));
    EXPECT_EQ(app().error("remote_list", { { "connectionId", "c1" }, { "path", root() } }), not_found());
}

TEST_F(RemoteCommands, AFailedConnectChangesNothing)
{
    Json bad = params("c1", "wrong password");
    EXPECT_EQ(app().error("connect", { { "params", bad } }), internal("SSH password auth failed"));
    // A target enters the history only once its login has succeeded.
    EXPECT_EQ(app().ok("list_history"), Json::array());
    EXPECT_EQ(app().error("remote_list", { { "connectionId", "c1" }, { "path", root() } }), not_found());

    ASSERT_EQ(connect("c1")["ok"], "c1");
    EXPECT_EQ(app().error("connect", { { "params", bad } }), internal("SSH password auth failed"));
    // The session registered before under that id stays.
    EXPECT_TRUE(app().call("remote_list", { { "connectionId", "c1" }, { "path", root() } }).contains("ok"));
    EXPECT_EQ(app().ok("list_history").size(), 1u);
}

TEST_F(RemoteCommands, ConnectingAgainUnderAnIdReplacesItsSessionAndTheHistoryKeepsTheFirstId)
{
    ASSERT_EQ(connect("c1")["ok"], "c1");
    ASSERT_EQ(connect("c1")["ok"], "c1");
    // The replaced session had no other user, so its connection closes.
    auto deadline = std::chrono::steady_clock::now() + 30s;
    // The close shows up in the server's log some time after connect has answered, hence the
    // polling. It stops at the first ending or after 30 s.
    while (closed_connections() < 1 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(50ms);
    // Exactly one: a count of 2 would mean that the replacing session had ended too.
    EXPECT_EQ(closed_connections(), 1) << server().log();

    // A new id for the same target: answered under the new id, recorded under the first.
    Json with_key = params("c2", nullptr);
    // Host, port and user stay the same while the id, label and login method change. That is still
    // one target: the history keeps a single row with the id "c1", but its key path is updated.
    with_key["keyPath"] = server().key_plain().string();
    with_key["label"] = "another caption";
    EXPECT_EQ(app().ok("connect", { { "params", with_key } }), "c2");
    auto history = app().ok("list_history");
    ASSERT_EQ(history.size(), 1u);
    EXPECT_EQ(history[0][4], "c1");
    EXPECT_EQ(history[0][6], server().key_plain().string());
    // Sharing a target does not make c2 replace c1; both sessions still answer.
    for (auto id : { "c1", "c2" })
        EXPECT_TRUE(app().call("remote_list", { { "connectionId", id }, { "path", root() } }).contains("ok")) << id;
}

TEST_F(RemoteCommands, FtpWithoutAPasswordIsRefusedBeforeAnyNetworkWork)
{
    test::SilentListener port;
    struct Case {
        char const* protocol;
        char const* message;
    };
    for (auto const& c : { Case { "ftp", "Password is required for FTP connections." },
             Case { "ftps", "Password is required for FTPS connections." } }) {
        SCOPED_TRACE(c.protocol);
        Json p = { { "id", "f1" }, { "label", "ftp" }, { "protocol", c.protocol }, { "host", "127.0.0.1" },
            { "port", port.port() }, { "username", "anyone" } };
        EXPECT_EQ(app().error("connect", { { "params", p } }), (Json { { "invalidInput", c.message } }));
        // The first attempt left the password key out, this one sends it as null; both must be
        // refused alike.
        p["password"] = nullptr;
        EXPECT_EQ(app().error("connect", { { "params", p } }), (Json { { "invalidInput", c.message } }));
    }
    // Checked after all four attempts, two for each protocol, so a single connection from any of
    // them would fail it.
    EXPECT_FALSE(port.anyone_connected());
    EXPECT_EQ(app().ok("list_history"), Json::array());
}

}
}
