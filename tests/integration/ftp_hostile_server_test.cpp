// FtpSession against a hand-made server that misbehaves in ways no real server does on demand.
#include "protocols/ftp_listing.hpp"
#include "protocols/ftp_session.hpp"
#include "support/scripted_ftp.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace tamsel {

using test::ScriptedFtpServer;

namespace {

// Throws where a test would use ASSERT_TRUE, because that macro returns without a value and so
// only fits functions returning void. GoogleTest reports the exception as a failure of the running
// test.
std::shared_ptr<FtpSession> open_session(ScriptedFtpServer const& server)
{
    auto session = FtpSession::open(Protocol::Ftp, "127.0.0.1", server.port(), "me", "secret");
    if (!session)
        throw std::runtime_error(session.error());
    return *session;
}

// A line as vsftpd writes it, for entry `i`.
std::string listing_line(std::uint64_t i)
{
    // The size stays within 4096 to 5095, always four digits, so a line's length changes only with
    // the digits of `i`. Entry 1234 gets the size 4330.
    return "-rw-r--r--    1 1000     1000         " + std::to_string(4096 + i % 1000) + " Jan 05 13:30 file-"
        + std::to_string(i) + ".dat\r\n";
}

// Lines for entries first..last-1, about 64 KiB at a time.
std::function<bool(std::string&)> lines_from(std::uint64_t first, std::optional<std::uint64_t> last)
{
    // The position lives in the closure and moves on with each call; a copy of the function
    // carries its own. The result says whether more is to come: for entries 0 to 3 one call writes
    // three lines and returns false, while without `last` it returns true forever.
    return [next = first, last](std::string& piece) mutable {
        while (piece.size() < 64 * 1024 && (!last || next < *last))
            piece += listing_line(next++);
        return !last || next < *last;
    };
}

// A field of /proc/self/status in kB ("VmHWM", "VmRSS").
std::uint64_t status_kib(std::string const& field)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        // The colon makes the whole field name match. stoull skips the blanks before the number
        // and stops at the unit behind it.
        if (line.starts_with(field + ":"))
            return std::stoull(line.substr(field.size() + 1));
    }
    throw std::runtime_error("no " + field + " in /proc/self/status");
}

}

// Neither listing ever ends by itself, so only the session's own caps can bring list_dir back.
TEST(FtpHostileServer, AListingBeyondTheCapsFailsAndTheSessionGoesOn)
{
    struct Case {
        char const* name;
        std::function<bool(std::string&)> listing;
        std::string error;
    };
    // Each case reaches just one cap. A million entry lines of at most 74 bytes stay far below 256
    // MiB, so the count stops them first. The text case sends 64 KiB a piece, 65534 letters and a
    // line end, and passes the size cap after 4096 pieces.
    Case const cases[] = {
        { "endless entries", lines_from(0, std::nullopt), "FTP list failed: the listing has more than 1000000 entries" },
        // Lines of no known form: no entry, only text.
        { "endless text", [](std::string& piece) { piece.assign(64 * 1024 - 2, 'x').append("\r\n"); return true; },
            "FTP list failed: the listing is larger than 256 MiB" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedFtpServer server({ .listing = c.listing, .content = "12345" });
        auto session = open_session(server);
        auto listed = session->list_dir("/big");
        ASSERT_FALSE(listed);
        EXPECT_EQ(listed.error(), c.error);
        // The same session must still answer after giving up mid-listing; 5 is the length of the
        // content above.
        auto after = session->stat("/file");
        ASSERT_TRUE(after) << after.error();
        EXPECT_EQ(after->size, 5u);
    }
}

TEST(FtpHostileServer, ALargeListingIsReadWithoutHoldingItsText)
{
    constexpr std::uint64_t count = 400'000;
    std::uint64_t text = 0;
    // Counted with the function that also makes the server's lines, so this is the exact size of
    // the listing sent, about 29 MB.
    for (std::uint64_t i = 0; i < count; ++i)
        text += listing_line(i).size();
    ScriptedFtpServer server({ .listing = lines_from(0, count) });
    auto session = open_session(server);

    // Writing 5 resets the peak ("VmHWM") to what is resident now.
    std::ofstream("/proc/self/clear_refs") << "5";
    // The temporary stream above closes at the end of its statement, so the reset has taken effect
    // before this reading.
    auto before = status_kib("VmRSS");
    auto listed = session->list_dir("/big");
    // The kernel keeps the peak, so text that list_dir held and freed before returning still
    // counts. It is read before the checks below can allocate anything.
    auto peak = status_kib("VmHWM");
    ASSERT_TRUE(listed) << listed.error();
    EXPECT_EQ(listed->size(), count);
    EXPECT_EQ(listed->front().path, "/big/file-0.dat");
    // The values are unsigned: std::min keeps a peak read below the start from wrapping round to a
    // huge number. The factor turns KiB into bytes, the unit of `text`.
    auto grown = (peak - std::min(peak, before)) * 1024;
    std::cout << "listing text " << text / 1024 << " KiB, memory grown by " << grown / 1024 << " KiB\n";
    // The entries alone take about one and a half times the text; holding the text as well took
    // well over three.
    EXPECT_LT(grown, 5 * text / 2) << "text " << text << " bytes";
}

TEST(FtpHostileServer, AServerThatHangsUpIsNamedAndTheNextCallConnectsAgain)
{
    test::TempDir local;
    auto target = (local / "file").string();
    struct Case {
        char const* verb;
        std::function<std::optional<std::string>(FtpSession&)> operation; // the failure, if any
        std::string error;
    };
    // The operations return different result types; this brings them down to one, where an empty
    // optional means success. The return type is spelled out because the two returns differ in
    // type.
    auto failure_of = [](auto const& result) -> std::optional<std::string> {
        if (result)
            return std::nullopt;
        return result.error();
    };
    Case const cases[] = {
        { "LIST", [&](FtpSession& s) { return failure_of(s.list_dir("/")); }, "FTP list failed: the server closed the connection" },
        { "SIZE", [&](FtpSession& s) { return failure_of(s.stat("/file")); }, "FTP stat failed: the server closed the connection" },
        { "MKD", [&](FtpSession& s) { return failure_of(s.make_dir("/new")); }, "FTP mkdir failed: the server closed the connection" },
        { "RETR", [&](FtpSession& s) { return failure_of(s.download("/file", target)); },
            "FTP download stream failed: the server closed the connection" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.verb);
        // A new server for each case, so that the connection count below starts from zero.
        ScriptedFtpServer server({ .listing = lines_from(0, 3), .content = "12345", .hang_up_at = { c.verb } });
        auto session = open_session(server);
        EXPECT_EQ(c.operation(*session), c.error);
        // Once more: the same call on a new connection, which the server now answers.
        auto again = c.operation(*session);
        // For MKD a refusal is the good outcome: a 502 can only come from a server that was
        // reached again and read the command.
        if (std::string_view(c.verb) == "MKD")
            EXPECT_EQ(again, "FTP mkdir failed: 502 not here");
        else
            EXPECT_EQ(again, std::nullopt);
        // One connection from open_session and one from the repeated call. A third would mean that
        // a call had reconnected more often than needed.
        EXPECT_EQ(server.connections(), 2);
    }
}

TEST(FtpHostileServer, ADownloadShorterThanAnnouncedFails)
{
    test::TempDir local;
    // In FTP's stream mode the end of the data connection is also the end of the file, so a cut
    // transfer looks complete. Only the announced 5 against the 3 received gives it away.
    ScriptedFtpServer server({ .content = "123", .announced_size = 5 });
    auto session = open_session(server);
    auto downloaded = session->download("/file", (local / "file").string());
    ASSERT_FALSE(downloaded);
    EXPECT_EQ(downloaded.error(), "FTP download read failed: the transfer ended after 3 of the 5 bytes the server announced");

    // The same download with no false size goes through, which ties the failure above to the
    // mismatch.
    ScriptedFtpServer honest({ .content = "12345" });
    auto whole = open_session(honest)->download("/file", (local / "whole").string());
    ASSERT_TRUE(whole) << whole.error();
    EXPECT_EQ(test::read_file(local / "whole"), "12345");
}

}
