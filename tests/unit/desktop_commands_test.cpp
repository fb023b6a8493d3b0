#include "app/open_url.hpp"
#include "support/test_app.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace tamsel {

namespace {

std::optional<std::string> none;

OpenUrlRequest request(std::string protocol, std::string host, std::uint16_t port, std::optional<std::string> user,
    std::optional<std::string> password, std::string path)
{
    return { std::move(protocol), std::move(host), port, std::move(user), std::move(password), std::move(path) };
}

}

TEST(OpenUrl, ReadsGoodLinks)
{
    struct Case {
        char const* link;
        OpenUrlRequest expected;
    };
    Case const cases[] = {
        { "sftp://user@host:2222/some/folder", request("sftp", "host", 2222, "user", none, "/some/folder") },
        { "sftp://host", request("sftp", "host", 22, none, none, "/") },
        { "ftp://host/", request("ftp", "host", 21, none, none, "/") },
        { "ftps://files.example.org", request("ftps", "files.example.org", 21, none, none, "/") },
        { "SFTP://Host.Example:22/", request("sftp", "Host.Example", 22, none, none, "/") },
        { "sftp://host:/x", request("sftp", "host", 22, none, none, "/x") },
        { "sftp://host/a/b/", request("sftp", "host", 22, none, none, "/a/b") },
        { "sftp://host//", request("sftp", "host", 22, none, none, "/") },
        // Percent-encoded user names and paths.
        { "sftp://j%C3%BCrgen%40corp@host/home/j%C3%BCrgen/My%20Files",
            request("sftp", "host", 22, "jürgen@corp", none, "/home/jürgen/My Files") },
        { "ftp://me@corp@host/pub", request("ftp", "host", 21, "me@corp", none, "/pub") },
        { "ftp://anne/%3Fq%23f%25", request("ftp", "anne", 21, none, none, "/?q#f%") },
        // A password is read (for this connection only); an empty one is none.
        { "ftps://bob:s%3Acret%40@host:990/in", request("ftps", "host", 990, "bob", "s:cret@", "/in") },
        { "sftp://bob:@host", request("sftp", "host", 22, "bob", none, "/") },
        { "sftp://:pw@host", request("sftp", "host", 22, none, "pw", "/") },
        // Query and fragment are not part of the folder.
        { "sftp://host/a?b=c#d", request("sftp", "host", 22, none, none, "/a") },
        { "sftp://host?x", request("sftp", "host", 22, none, none, "/") },
        // IPv6 in brackets, with a port, with a zone.
        { "sftp://[::1]:2222/tmp", request("sftp", "::1", 2222, none, none, "/tmp") },
        { "ftp://u@[2001:db8::7]/", request("ftp", "2001:db8::7", 21, "u", none, "/") },
        { "sftp://[fe80::1%25eth0]", request("sftp", "fe80::1%eth0", 22, none, none, "/") },
        { "sftp://[::ffff:192.0.2.1]:65535", request("sftp", "::ffff:192.0.2.1", 65535, none, none, "/") },
        { "sftp://127.0.0.1:1", request("sftp", "127.0.0.1", 1, none, none, "/") },
    };
    for (auto const& c : cases) {
        auto parsed = parse_open_url(c.link);
        ASSERT_TRUE(parsed.has_value()) << c.link << ": " << parsed.error();
        EXPECT_EQ(*parsed, c.expected) << c.link;
    }
}

TEST(OpenUrl, RefusesBadLinksWithASentenceThatNeverRepeatsThem)
{
    struct Case {
        std::string link;
        char const* error;
    };
    Case const cases[] = {
        { "", "only sftp://, ftp:// and ftps:// links can be opened" },
        { "/home/me", "only sftp://, ftp:// and ftps:// links can be opened" },
        { "http://host/", "only sftp://, ftp:// and ftps:// links can be opened" },
        { "scp://host/", "only sftp://, ftp:// and ftps:// links can be opened" },
        { "sftp:host", "only sftp://, ftp:// and ftps:// links can be opened" },
        { "sftp://", "the link names no server" },
        { "sftp:///path", "the link names no server" },
        { "sftp://user:secret@/x", "the link names no server" },
        { "sftp://host:0", "the port must be a number from 1 to 65535" },
        { "sftp://host:65536", "the port must be a number from 1 to 65535" },
        { "sftp://host:22x", "the port must be a number from 1 to 65535" },
        { "sftp://host:-1", "the port must be a number from 1 to 65535" },
        { "sftp://host:+22", "the port must be a number from 1 to 65535" },
        { "sftp://host:000022", "the port must be a number from 1 to 65535" },
        { "sftp://::1/", "an IPv6 address in a link must be written in brackets" },
        { "sftp://[::1/", "an IPv6 address in the link lacks its closing ]" },
        { "sftp://[::1]x/", "the link has text after its IPv6 address" },
        { "sftp://[host]/", "the address in brackets is not an IPv6 address" },
        { "sftp://[fe80::1%eth0]/", "the address in brackets is not an IPv6 address" },
        { "sftp://[]/", "the address in brackets is not an IPv6 address" },
        { "sftp://ho st/", "the server name in the link is not a host name" },
        { "sftp://host\\x/", "the server name in the link is not a host name" },
        { "sftp://ho%2Fst/", "the server name in the link is not a host name" },
        { "sftp://host/a%2", "the link has a broken %-escape in its folder" },
        { "sftp://host/a%zz", "the link has a broken %-escape in its folder" },
        { "sftp://us%4@host", "the link has a broken %-escape in its user name" },
        // Control characters would end an FTP command line early; NUL would cut a file name.
        { "ftp://host/a%0D%0ADELE%20x", "the folder in the link contains control characters" },
        { "ftp://a%0Ab@host/", "the user name in the link contains control characters" },
        { "ftp://a:b%00@host/", "the password in the link contains control characters" },
        { "sftp://host/%00", "the folder in the link contains control characters" },
        { "sftp://host/%FF%FE", "the folder in the link is not UTF-8 text" },
        { "sftp://host/" + std::string(9000, 'a'), "the link is too long" },
    };
    for (auto const& c : cases) {
        auto parsed = parse_open_url(c.link);
        ASSERT_FALSE(parsed.has_value()) << c.link;
        EXPECT_EQ(parsed.error(), c.error) << c.link;
    }
}

TEST(OpenUrl, FindsThePasswordToMaskInTheCommandLine)
{
    using Span = std::optional<std::pair<std::size_t, std::size_t>>;
    struct Case {
        char const* link;
        Span span;
    };
    Case const cases[] = {
        { "sftp://ann:s%40cret@host/x", std::pair<std::size_t, std::size_t> { 11, 8 } },
        { "ftp://a:b@c@host:21/", std::pair<std::size_t, std::size_t> { 8, 3 } },
        { "sftp://ann@host/x:y@z", std::nullopt },
        { "sftp://ann:@host", std::nullopt },
        { "sftp://host/a:b@c", std::nullopt },
        { "not a link", std::nullopt },
    };
    for (auto const& c : cases)
        EXPECT_EQ(password_span(c.link), c.span) << c.link;
    std::string masked = "ftps://bob:s%3Acret%40@host:990/in";
    auto span = password_span(masked);
    masked.replace(span->first, span->second, span->second, '*');
    EXPECT_EQ(masked, "ftps://bob:***********@host:990/in");
}

TEST(OpenUrl, TheInboxHandsEachLinkOutOnceAndAsRequests)
{
    test::TestApp t;
    EXPECT_EQ(t.ok("take_open_urls"), Json::array());
    t.app().open_urls->put(parse_open_url("sftp://ann:pw@[::1]:2222/srv/data"));
    t.app().open_urls->put(parse_open_url("gopher://x"));
    Json expected = Json::array();
    expected.push_back({ { "protocol", "sftp" }, { "host", "::1" }, { "port", 2222 }, { "username", "ann" },
        { "password", "pw" }, { "path", "/srv/data" } });
    expected.push_back({ { "error", "only sftp://, ftp:// and ftps:// links can be opened" } });
    EXPECT_EQ(t.ok("take_open_urls"), expected);
    EXPECT_EQ(t.ok("take_open_urls"), Json::array());
}

TEST(OpenUrl, DesktopCommandsWithoutAWindowShell)
{
    test::TestApp t;
    EXPECT_EQ(t.ok("system_color_scheme"), Json(nullptr));
    EXPECT_EQ(t.ok("show_notification", { { "title", "Done" }, { "body", "3 files" } }), Json(false));
    EXPECT_EQ(t.error("show_notification", { { "title", "" }, { "body", "x" } }),
        Json({ { "invalidInput", "a notification needs a title" } }));
    EXPECT_EQ(t.error("show_notification", { { "title", std::string(300, 't') }, { "body", "" } }),
        Json({ { "invalidInput", "the notification text is too long" } }));
    EXPECT_EQ(t.error("show_notification", { { "title", "x" } }), Json("command show_notification missing required key body"));
}

}

namespace tamsel {

TEST(DesktopCommands, LocalStatFollowsLinksAsTheFileManagerShowsThem)
{
    test::TestApp t;
    auto const root = t.temp() / "dropped";
    std::filesystem::create_directories(root / "folder");
    { std::ofstream(root / "data.bin") << std::string(1234, 'x'); }
    std::filesystem::create_symlink(root / "data.bin", root / "link.bin");
    std::filesystem::create_symlink(root / "folder", root / "folder-link");

    auto stat = [&](std::string const& name) { return t.ok("local_stat", { { "path", (root / name).string() } }); };
    EXPECT_EQ(stat("data.bin")["kind"], "file");
    EXPECT_EQ(stat("data.bin")["size"], 1234);
    EXPECT_EQ(stat("data.bin")["name"], "data.bin");
    EXPECT_EQ(stat("data.bin")["path"], (root / "data.bin").string());
    EXPECT_EQ(stat("link.bin")["kind"], "file");
    EXPECT_EQ(stat("link.bin")["size"], 1234);
    EXPECT_EQ(stat("folder")["kind"], "dir");
    EXPECT_EQ(stat("folder")["size"], nullptr);
    EXPECT_EQ(stat("folder-link")["kind"], "dir");
    EXPECT_EQ(t.error("local_stat", { { "path", (root / "gone").string() } }),
        Json({ { "internal", "No such file or directory (os error 2)" } }));
}

}
