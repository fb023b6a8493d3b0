// The connection log through the real `tamsel --serve`: what an FTP and an SFTP session write
// against vsftpd and sshd on loopback, the password kept out of it and out of every file the app
// writes, and a failed connect's log left readable.
#include "support/ftp_servers.hpp"
#include "support/serve_process.hpp"
#include "support/sshd.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

namespace tamsel {
namespace {

using namespace std::chrono_literals;
using test::FtpServer;
using test::FtpServerFamily;
using test::ServeProcess;

Json ftp_params(std::string const& id, std::string const& protocol, FtpServer const& server, std::string const& password)
{
    // With keyPath null the password is the only credential these parameters carry.
    return Json { { "id", id }, { "label", "tab " + id }, { "protocol", protocol }, { "host", server.host() },
        { "port", server.port() }, { "username", server.user() }, { "password", password }, { "keyPath", nullptr } };
}

// The kind has to match exactly, the text only in part, so "230" finds a reply with any wording
// after the code. An empty log gives false.
bool has_line(Json const& lines, std::string_view kind, std::string_view text)
{
    for (auto const& line : lines) {
        if (line["kind"] == kind && line["text"].get<std::string>().find(text) != std::string::npos)
            return true;
    }
    return false;
}

// Every file below `dir` that holds `secret`.
std::vector<std::filesystem::path> files_holding(std::filesystem::path const& dir, std::string const& secret)
{
    std::vector<std::filesystem::path> found;
    std::error_code error;
    // The error_code forms keep the walk from throwing. It ends at the first directory error and
    // answers what was found until then.
    for (auto it = std::filesystem::recursive_directory_iterator(dir, error); !error && it != std::filesystem::recursive_directory_iterator();
         it.increment(error)) {
        if (!it->is_regular_file())
            continue;
        // Files are read whole and as raw bytes, so a secret inside a database file is found like
        // one in plain text.
        std::ifstream in(it->path(), std::ios::binary);
        std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (content.find(secret) != std::string::npos)
            found.push_back(it->path());
    }
    return found;
}

// The lines "session-log" events brought for a connection, in arrival order.
std::vector<Json> streamed_lines(ServeProcess& app, std::string const& id)
{
    // An event carries a batch of lines; the batches are flattened here so that the result can be
    // compared with the log as get_session_log answers it.
    std::vector<Json> lines;
    for (auto const& event : app.events()) {
        if (event["event"] == "session-log" && event["payload"]["connectionId"] == id) {
            for (auto const& line : event["payload"]["lines"])
                lines.push_back(line);
        }
    }
    return lines;
}

// Waits until the log of `id` holds a line of `kind` with `text`; answers the log.
Json wait_for_line(ServeProcess& app, std::string const& id, std::string_view kind, std::string_view text)
{
    // Up to 100 tries, 100 ms apart, make about ten seconds. When the line never comes, the last
    // log is returned all the same, so the caller's checks fail with its contents printed.
    Json lines;
    for (int i = 0; i < 100; ++i) {
        lines = app.ok("get_session_log", { { "connectionId", id } });
        if (has_line(lines, kind, text))
            break;
        std::this_thread::sleep_for(100ms);
    }
    return lines;
}

}

using FtpSessionLog = test::FtpTest;

TEST_F(FtpSessionLog, CommandsAndRepliesAreLoggedWithThePasswordMaskedEverywhere)
{
    SUITE_FTP_SERVER(server, FtpServerFamily::Vsftpd, true);
    // The test CA reaches the host through its environment, so it has to be given at the start;
    // the FTPS login needs it to verify the server's certificate. The second member, the home, is
    // left unset.
    ServeProcess app({ { { "SSL_CERT_FILE", (FtpServer::test_ca_dir() / "ca.pem").string() } }, std::nullopt });
    // The text is 12 bytes long, which is the totalBytes given to the transfer below.
    server->put_file("/notes.txt", "twelve bytes");
    std::string const& password = server->password();
    // The checks below search for the password as a substring in logs and files, so a very short
    // one would raise false alarms.
    ASSERT_GE(password.size(), 8u) << "a password this short could turn up by chance";

    // connect answers with the id the caller chose, and the log is asked for under that same id.
    ASSERT_EQ(app.ok("connect", { { "params", ftp_params("c1", "ftps", *server, password) } }), "c1");
    (void)app.ok("remote_list", { { "connectionId", "c1" }, { "path", "/" } });
    auto local = app.home() / "notes.txt";
    (void)app.ok("enqueue_transfer", { { "kind", "download" }, { "connectionId", "c1" }, { "localPath", local.string() },
        { "remotePath", "/notes.txt" }, { "fileName", "notes.txt" }, { "totalBytes", 12 } });
    // The transfer runs in the background after enqueue_transfer has answered. Waiting for its
    // last line first makes sure that the RETR, "started" and lane lines checked below are already
    // in the log.
    auto lines = wait_for_line(app, "c1", "info", "download /notes.txt to " + local.string() + " finished");

    EXPECT_TRUE(has_line(lines, "command", "USER " + server->user())) << lines.dump(1);
    // The command itself is logged and only its argument is masked, while the user name above
    // stays readable.
    EXPECT_TRUE(has_line(lines, "command", "PASS ****")) << lines.dump(1);
    EXPECT_TRUE(has_line(lines, "reply", "230")) << lines.dump(1);
    EXPECT_TRUE(has_line(lines, "command", "AUTH TLS")) << lines.dump(1);
    EXPECT_TRUE(has_line(lines, "info", "SSL connection using TLSv1.2")) << lines.dump(1);
    EXPECT_TRUE(has_line(lines, "info", "list /")) << lines.dump(1);
    EXPECT_TRUE(has_line(lines, "reply", "226 Directory send OK")) << lines.dump(1);
    EXPECT_TRUE(has_line(lines, "info", "download /notes.txt to " + local.string() + " started")) << lines.dump(1);
    // The transfer ran on a lane of its own.
    EXPECT_TRUE(has_line(lines, "command", "RETR /notes.txt")) << lines.dump(1);
    bool lane_wrote = false;
    std::uint64_t previous = 0;
    for (auto const& line : lines) {
        lane_wrote = lane_wrote || line["session"] == "lane 1";
        // Sequence numbers must rise strictly over the whole log, across the main session and the
        // lane. As `previous` starts at 0, the first must be at least 1; gaps would be accepted
        // here.
        EXPECT_GT(line["seq"].get<std::uint64_t>(), previous);
        previous = line["seq"].get<std::uint64_t>();
        EXPECT_TRUE(line["time"].is_number_integer());
    }
    EXPECT_TRUE(lane_wrote) << lines.dump(1);

    // A failed login leaves its log readable under the id the attempt was given.
    auto refused = app.error("connect", { { "params", ftp_params("c2", "ftps", *server, "wrong-" + password) } });
    // The failure has to be an "internal" one. The lines below then show the steps behind it: the
    // masked PASS, the server's 530 for a refused login, and the summary the connect ended with.
    ASSERT_TRUE(refused.contains("internal")) << refused.dump();
    auto failed = app.ok("get_session_log", { { "connectionId", "c2" } });
    EXPECT_TRUE(has_line(failed, "command", "PASS ****")) << failed.dump(1);
    EXPECT_TRUE(has_line(failed, "reply", "530")) << failed.dump(1);
    EXPECT_TRUE(has_line(failed, "error", "connect failed: FTPS login failed")) << failed.dump(1);

    // The stream brought the same lines, in batches rather than one event per line.
    auto streamed = streamed_lines(app, "c1");
    ASSERT_FALSE(streamed.empty());
    // The stream has to start with the very first line, so a page that only listens misses nothing
    // from the beginning of the connect.
    EXPECT_EQ(streamed.front()["seq"], 1);
    std::size_t events = 0;
    for (auto const& event : app.events())
        events += event["event"] == "session-log" && event["payload"]["connectionId"] == "c1" ? 1 : 0;
    // Fewer events than lines means that at least one event carried two lines or more.
    EXPECT_LT(events, streamed.size()) << "one event per line";

    // The refused attempt used "wrong-" followed by the real password, so this one search would
    // also catch the refused password in the log of c2.
    for (auto const& id : { "c1", "c2" }) {
        for (auto const& line : app.ok("get_session_log", { { "connectionId", id } }))
            EXPECT_EQ(line["text"].get<std::string>().find(password), std::string::npos) << line.dump();
    }
    for (auto const& line : streamed)
        EXPECT_EQ(line["text"].get<std::string>().find(password), std::string::npos) << line.dump();

    // The log goes with the connection.
    EXPECT_EQ(app.ok("disconnect", { { "connectionId", "c1" } }), Json(nullptr));
    // After the disconnect c1 is answered just like an id that was never used. The failed c2 above
    // differs: it never became a connection, yet its log could be read.
    EXPECT_EQ(app.error("get_session_log", { { "connectionId", "c1" } }), (Json { { "notFound", "connection not found" } }));
    EXPECT_EQ(app.error("get_session_log", { { "connectionId", "never" } }), (Json { { "notFound", "connection not found" } }));

    // Nothing the app wrote holds the password: its database, its files, its output.
    app.stop();
    // The host has been stopped first, so that its files are final when they are searched. The
    // walk covers the whole home, including the downloaded notes.txt.
    EXPECT_EQ(files_holding(app.home(), password), std::vector<std::filesystem::path> {});
    EXPECT_EQ(app.output().find(password), std::string::npos);
}

using SftpSessionLog = test::SshTest;

TEST_F(SftpSessionLog, SshStepsAuthMethodsAndSftpStatusesAreLogged)
{
    ServeProcess app;
    // The preference has to be set before the connect: the server's key is not yet in known_hosts,
    // and the log is expected to show it being accepted and added.
    app.ok("set_pref", { { "key", "trust_new_hosts" }, { "value", "accept" } });
    auto params = server().connect_params();
    // The id is replaced by a known one so that the log can be asked for under it.
    params["id"] = "s1";
    ASSERT_EQ(app.ok("connect", { { "params", params } }), "s1");
    (void)app.ok("remote_list", { { "connectionId", "s1" }, { "path", server().root().string() } });
    auto missing = server().root().string() + "/missing";
    (void)app.error("remote_stat", { { "connectionId", "s1" }, { "path", missing } });
    // No polling is needed here: listing and stat are answered only once they are done, unlike the
    // queued download in the FTP test.
    auto lines = app.ok("get_session_log", { { "connectionId", "s1" } });

    EXPECT_TRUE(has_line(lines, "reply", "server banner: SSH-2.0-OpenSSH")) << lines.dump(1);
    EXPECT_TRUE(has_line(lines, "info", "key exchange ")) << lines.dump(1);
    EXPECT_TRUE(has_line(lines, "info", "host key ssh-ed25519 SHA256:")) << lines.dump(1);
    EXPECT_TRUE(has_line(lines, "info", "new host key trusted and added to known_hosts")) << lines.dump(1);
    EXPECT_TRUE(has_line(lines, "reply", "the server offers: ")) << lines.dump(1);
    EXPECT_TRUE(has_line(lines, "command", "auth password")) << lines.dump(1);
    EXPECT_TRUE(has_line(lines, "reply", "auth password: accepted")) << lines.dump(1);
    // Nothing has been put into the server's root yet, hence 0 entries; a file added before the
    // listing would change this text.
    EXPECT_TRUE(has_line(lines, "reply", "list " + server().root().string() + " (0 entries): LIBSSH2_FX_OK")) << lines.dump(1);
    // One failed stat leaves two lines: this one with libssh2's status name, and the next with the
    // full path and a readable reason.
    EXPECT_TRUE(has_line(lines, "error", "stat failed: LIBSSH2_FX_NO_SUCH_FILE")) << lines.dump(1);
    EXPECT_TRUE(has_line(lines, "error", "stat " + missing + " failed: stat failed: no such file or folder")) << lines.dump(1);
    for (auto const& line : lines)
        EXPECT_EQ(line["text"].get<std::string>().find(server().password()), std::string::npos) << line.dump();

    // A refused password: each method tried and its verdict, then why the connect failed.
    auto wrong = server().connect_params();
    // The second attempt gets an id of its own, so its log does not mix with that of s1, which is
    // still connected.
    wrong["id"] = "s2";
    wrong["password"] = "not-" + server().password();
    (void)app.error("connect", { { "params", wrong } });
    auto failed = app.ok("get_session_log", { { "connectionId", "s2" } });
    // The three lines go from the verdict on the method, over libssh2's error name, to the reason
    // given for the whole connect. The reason alone would not show which methods had been tried.
    EXPECT_TRUE(has_line(failed, "reply", "auth password: refused")) << failed.dump(1);
    EXPECT_TRUE(has_line(failed, "error", "SSH password auth failed: LIBSSH2_ERROR_AUTHENTICATION_FAILED")) << failed.dump(1);
    EXPECT_TRUE(has_line(failed, "error", "connect failed: SSH password auth failed")) << failed.dump(1);
}

}
