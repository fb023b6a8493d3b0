// The remote commands over FTP and FTPS, through the real `tamsel --serve` and its WebSocket
// bridge, against vsftpd and pyftpdlib on loopback.
#include "support/ftp_servers.hpp"
#include "support/serve_process.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace tamsel {

using test::FtpServer;
using test::FtpServerFamily;
using test::FtpServerOptions;
using test::ServeProcess;

namespace {

// The app trusts the test CA only, as a user's $SSL_CERT_FILE would make it.
ServeProcess::Options trusting_test_ca()
{
    // The braces fill Options by position: first the environment, a list holding one name and
    // value, then an empty optional.
    return { { { "SSL_CERT_FILE", (FtpServer::test_ca_dir() / "ca.pem").string() } }, std::nullopt };
}

// The id given here is the one connect answers with and later commands pass as connectionId, so
// two tabs in one test need different ids. keyPath is null, which leaves the password as the only
// credential.
Json params(std::string const& id, std::string const& protocol, FtpServer const& server, Json password)
{
    return Json { { "id", id }, { "label", "tab " + id }, { "protocol", protocol }, { "host", server.host() },
        { "port", server.port() }, { "username", server.user() }, { "password", std::move(password) },
        { "keyPath", nullptr } };
}

}

using FtpCommands = test::FtpTest;

// One connection runs through the commands in turn, and each step relies on what the earlier ones
// left on the server, so the order matters.
TEST_F(FtpCommands, AnFtpsTabWorksOnTheServer)
{
    SUITE_FTP_SERVER(server, FtpServerFamily::Vsftpd, true);
    ServeProcess app(trusting_test_ca());
    server->put_dir("/pub");
    // In a URL a '#' starts the fragment: put in unescaped, this path would be cut to "/pub/notes
    // ". The content is exactly 12 bytes, the size both the listing and the stat must give.
    server->put_file("/pub/notes #1.txt", "twelve bytes");

    EXPECT_EQ(app.ok("connect", { { "params", params("c1", "ftps", *server, server->password()) } }), "c1");
    EXPECT_EQ(app.ok("remote_mkdir", { { "connectionId", "c1" }, { "path", "/pub/made" } }), Json(nullptr));
    auto listing = app.ok("remote_list", { { "connectionId", "c1" }, { "path", "/pub" } });
    // An assertion that ends the test, because the lines below index both entries: the folder just
    // made and the file put there before.
    ASSERT_EQ(listing.size(), 2u) << listing.dump();
    EXPECT_EQ(listing[0]["name"], "made");
    EXPECT_EQ(listing[0]["kind"], "dir");
    EXPECT_EQ(listing[1]["name"], "notes #1.txt");
    EXPECT_EQ(listing[1]["path"], "/pub/notes #1.txt");
    EXPECT_EQ(listing[1]["size"], 12);
    EXPECT_TRUE(listing[1]["modified"].is_number_integer());
    EXPECT_TRUE(listing[1]["permissions"].is_null());

    auto stat = app.ok("remote_stat", { { "connectionId", "c1" }, { "path", "/pub/notes #1.txt" } });
    EXPECT_EQ(stat["name"], "notes #1.txt");
    EXPECT_EQ(stat["kind"], "file");
    EXPECT_EQ(stat["size"], 12);

    // The rename also moves the file into another folder, so the target is a whole path and not
    // just a new name.
    EXPECT_EQ(app.ok("remote_rename", { { "connectionId", "c1" }, { "from", "/pub/notes #1.txt" }, { "to", "/pub/made/n.txt" } }),
        Json(nullptr));
    EXPECT_TRUE(std::filesystem::exists(server->local("/pub/made/n.txt")));
    // The file goes first, which leaves the folder empty when its own turn comes; the same command
    // deletes both kinds.
    EXPECT_EQ(app.ok("remote_delete", { { "connectionId", "c1" }, { "path", "/pub/made/n.txt" } }), Json(nullptr));
    EXPECT_EQ(app.ok("remote_delete", { { "connectionId", "c1" }, { "path", "/pub/made" } }), Json(nullptr));
    EXPECT_FALSE(std::filesystem::exists(server->local("/pub/made")));

    // A session failure is "internal" with the whole message.
    auto refused = app.error("remote_stat", { { "connectionId", "c1" }, { "path", "/pub" } });
    // The folder /pub still exists here: it is the stat of a folder that this server refuses with
    // 550.
    ASSERT_TRUE(refused.contains("internal")) << refused.dump();
    EXPECT_TRUE(refused["internal"].get<std::string>().starts_with("FTPS stat failed: 550")) << refused.dump();

    EXPECT_EQ(app.ok("disconnect", { { "connectionId", "c1" } }), Json(nullptr));
    // After the disconnect the id is unknown, which gives "notFound" and not the "internal" of a
    // failed session.
    EXPECT_EQ(app.error("remote_list", { { "connectionId", "c1" }, { "path", "/" } }),
        (Json { { "notFound", "connection not found" } }));
}

TEST_F(FtpCommands, FailedConnectsAnswerTheStepAndRecordNothing)
{
    SUITE_FTP_SERVER(vsftpd, FtpServerFamily::Vsftpd, false);
    SUITE_FTP_SERVER(pyftpdlib, FtpServerFamily::Pyftpdlib, false);
    ServeProcess app;

    struct Case {
        Json params;
        char const* head;
    };
    // Each case fails at a different step. The second gives the right password to a server started
    // without TLS, so only the upgrade can be what fails.
    Case const cases[] = {
        { params("a", "ftp", *vsftpd, "wrong"), "FTP login failed: " },
        { params("b", "ftps", *pyftpdlib, pyftpdlib->password()), "FTPS TLS upgrade failed: " },
    };
    for (auto const& c : cases) {
        auto error = app.error("connect", { { "params", c.params } });
        ASSERT_TRUE(error.contains("internal")) << error.dump();
        // Only the head is compared, since what follows it is the detail of the particular
        // failure.
        EXPECT_TRUE(error["internal"].get<std::string>().starts_with(c.head)) << error.dump();
    }
    // This must run before the good connect below, which adds the single entry expected later.
    EXPECT_EQ(app.ok("list_history"), Json::array());
    EXPECT_EQ(app.error("remote_list", { { "connectionId", "a" }, { "path", "/" } }),
        (Json { { "notFound", "connection not found" } }));

    // A good one is recorded with its protocol.
    EXPECT_EQ(app.ok("connect", { { "params", params("c", "ftp", *vsftpd, vsftpd->password()) } }), "c");
    auto history = app.ok("list_history");
    ASSERT_EQ(history.size(), 1u) << history.dump();
    // The search includes the quotes, so an entry recorded as "ftps" would not match.
    EXPECT_NE(history.dump().find("\"ftp\""), std::string::npos) << history.dump();
}

}
