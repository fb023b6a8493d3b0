// FtpSession against real servers on loopback: vsftpd (plain and with explicit TLS) and
// pyftpdlib, started by scripts/testenv.
#include "platform/local_file_writer.hpp"
#include "protocols/ftp_session.hpp"
#include "protocols/remote_tree.hpp"
#include "support/ftp_servers.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <functional>
#include <mutex>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sstream>
#include <thread>
#include <unistd.h>
#include <utime.h>

namespace tamsel {

using test::FtpServer;
using test::FtpServerFamily;

namespace {

struct Setup {
    char const* name;
    FtpServerFamily family;
    bool tls;
};

// Waits until the thread sleeps in a futex wait, as a thread blocked on a lock does; answers false
// after ten seconds. The id is the thread's own, once it has set it.
bool wait_until_blocked(std::atomic<pid_t> const& thread)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        if (pid_t id = thread.load()) {
            std::ifstream syscall("/proc/self/task/" + std::to_string(id) + "/syscall");
            long number = -1;
            if (syscall >> number && number == SYS_futex)
                return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

std::string describe_setup(testing::TestParamInfo<Setup> const& info) { return info.param.name; }
void PrintTo(Setup const& setup, std::ostream* out) { *out << setup.name; }

std::shared_ptr<FtpSession> open_session(FtpServer const& server, Protocol protocol)
{
    auto session = FtpSession::open(protocol, server.host(), server.port(), server.user(), server.password());
    EXPECT_TRUE(session.has_value()) << session.error();
    return session ? *session : nullptr;
}

std::vector<std::string> names_of(std::vector<FileEntry> const& entries)
{
    std::vector<std::string> names;
    for (auto const& entry : entries)
        names.push_back(entry.name);
    return names;
}

// Every byte value, CR LF and lone LF line ends and NUL runs: an ASCII-mode transfer would
// change it. Larger than several 64 KiB chunks.
std::string binary_content(std::size_t size)
{
    std::string content;
    content.reserve(size);
    for (std::size_t i = 0; content.size() < size; ++i) {
        content += static_cast<char>(i % 256);
        if (i % 7 == 0)
            content += "\r\n";
        if (i % 11 == 0)
            content += '\n';
        if (i % 13 == 0)
            content += std::string(3, '\0');
    }
    content.resize(size);
    return content;
}

}

// Each setup's server is the suite's, shared by its tests.
class FtpSessionTest : public test::FtpTest, public testing::WithParamInterface<Setup> {
protected:
    void SetUp() override
    {
        FtpTest::SetUp();
        SUITE_FTP_SERVER(server, GetParam().family, GetParam().tls);
        m_server = server;
        if (GetParam().tls)
            FtpServer::trust_test_ca();
        m_session = open_session(*m_server, protocol());
        ASSERT_NE(m_session, nullptr);
    }

    [[nodiscard]] Protocol protocol() const { return GetParam().tls ? Protocol::Ftps : Protocol::Ftp; }
    // pyftpdlib offers MLSD; vsftpd does not.
    [[nodiscard]] bool mlsd() const { return GetParam().family == FtpServerFamily::Pyftpdlib; }
    // "FTP " or "FTPS ", the head of the operation messages that name the protocol.
    [[nodiscard]] std::string head() const { return GetParam().tls ? "FTPS " : "FTP "; }

    FtpServer* m_server { nullptr };
    std::shared_ptr<FtpSession> m_session;
    test::TempDir m_local;
};

TEST_P(FtpSessionTest, ListsDirectoriesFirstInByteOrderWithJoinedPaths)
{
    m_server->put_dir("/pub");
    m_server->put_dir("/pub/beta");
    m_server->put_file("/pub/zeta", "zz");
    m_server->put_file("/pub/Alpha", "a");
    m_server->put_file("/pub/a b#%ü.txt", "12345");
    struct utimbuf times { 1609853400, 1609853400 }; // 2021-01-05 13:30 UTC
    ASSERT_EQ(::utime(m_server->local("/pub/Alpha").c_str(), &times), 0);

    for (auto dir : { "/pub", "/pub/" }) {
        auto entries = m_session->list_dir(dir);
        ASSERT_TRUE(entries.has_value()) << entries.error();
        EXPECT_EQ(names_of(*entries), (std::vector<std::string> { "beta", "Alpha", "a b#%ü.txt", "zeta" }));
        EXPECT_EQ((*entries)[0].kind, EntryKind::Dir);
        EXPECT_EQ((*entries)[0].path, "/pub/beta");
        EXPECT_EQ((*entries)[2].path, "/pub/a b#%ü.txt");
        EXPECT_EQ((*entries)[2].size, 5u);
        EXPECT_EQ((*entries)[2].kind, EntryKind::File);
        // MLSD (pyftpdlib) gives the exact time; in LIST (vsftpd) a date this old has only its
        // year, which gives midnight.
        EXPECT_EQ((*entries)[1].modified, mlsd() ? 1609853400 : 1609804800);
    }
    // The path goes to the server as given, whatever it holds.
    m_server->put_dir("/pub/beta/sp ace #%41 ü");
    m_server->put_file("/pub/beta/sp ace #%41 ü/inner?.txt", "i");
    auto odd = m_session->list_dir("/pub/beta/sp ace #%41 ü");
    ASSERT_TRUE(odd.has_value()) << odd.error();
    ASSERT_EQ(odd->size(), 1u);
    EXPECT_EQ((*odd)[0].path, "/pub/beta/sp ace #%41 ü/inner?.txt");

    auto root = m_session->list_dir("/");
    ASSERT_TRUE(root.has_value()) << root.error();
    ASSERT_EQ(root->size(), 1u);
    EXPECT_EQ((*root)[0].path, "/pub");

    auto missing = m_session->list_dir("/no such folder");
    if (!missing) { // vsftpd lists a missing folder as empty; others refuse it
        EXPECT_TRUE(missing.error().starts_with(head() + "list failed: ")) << missing.error();
    }
}

// Dot files are listed (MLSD where FEAT offers it, else LIST -a), "." and ".." are not.
TEST_P(FtpSessionTest, ListsHiddenEntriesInTheFormTheServerOffers)
{
    m_server->put_dir("/site");
    m_server->put_file("/site/.htaccess", "deny");
    m_server->put_dir("/site/.well-known");
    m_server->put_file("/site/index.html", "<p>");
    for (int round = 0; round < 2; ++round) {
        auto entries = m_session->list_dir("/site");
        ASSERT_TRUE(entries.has_value()) << entries.error();
        EXPECT_EQ(names_of(*entries), (std::vector<std::string> { ".well-known", ".htaccess", "index.html" }));
        EXPECT_EQ((*entries)[1].size, 4u);
    }
    auto log = m_server->protocol_log();
    std::string used = mlsd() ? "MLSD /site" : "LIST -a /site";
    EXPECT_NE(log.find(used), std::string::npos) << log;
    // The form is found once per session: FEAT is asked once, and no fallback was needed. Only
    // the command's own line counts, as either server logs it ("<- FEAT", "FTP command: …
    // \"FEAT\""), not the reply that names it ("211 End FEAT."); a port or pid may hold "211".
    std::istringstream lines(log);
    int asked = 0;
    for (std::string line; std::getline(lines, line);)
        asked += line.ends_with("<- FEAT") || line.ends_with("\"FEAT\"");
    EXPECT_EQ(asked, 1) << log;
    EXPECT_EQ(log.find("LIST /site"), std::string::npos) << log;
}

// A whole folder is counted and deleted over FTP too; a link inside goes as the link.
TEST_P(FtpSessionTest, DeletesAFolderWithWhatItHolds)
{
    m_server->put_dir("/tree");
    m_server->put_dir("/tree/sub");
    m_server->put_dir("/tree/sub/.hidden");
    m_server->put_file("/tree/a.txt", "abc");
    m_server->put_file("/tree/sub/.hidden/b.txt", "hello");
    m_server->put_dir("/outside");
    m_server->put_file("/outside/keep.txt", "keep");
    std::filesystem::create_directory_symlink("../../outside", m_server->local("/tree/sub/link"));

    auto count = count_tree(*m_session, "/tree");
    ASSERT_TRUE(count.has_value()) << count.error();
    EXPECT_EQ((std::array { count->files, count->folders, count->bytes }), (std::array<std::uint64_t, 3> { 3, 2, 8 }));
    auto deleted = delete_tree(*m_session, "/tree");
    ASSERT_TRUE(deleted.has_value()) << deleted.error();
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(m_server->local("/tree"))));
    EXPECT_EQ(test::read_file(m_server->local("/outside/keep.txt")), "keep");
}

TEST_P(FtpSessionTest, StatReadsSizeAndTimeAndRefusesDirectories)
{
    m_server->put_dir("/docs");
    m_server->put_file("/docs/report final #1.txt", std::string(1234, 'r'));
    struct utimbuf times { 1609853400, 1609853400 };
    ASSERT_EQ(::utime(m_server->local("/docs/report final #1.txt").c_str(), &times), 0);

    auto entry = m_session->stat("/docs/report final #1.txt");
    ASSERT_TRUE(entry.has_value()) << entry.error();
    EXPECT_EQ(entry->name, "report final #1.txt");
    EXPECT_EQ(entry->path, "/docs/report final #1.txt");
    EXPECT_EQ(entry->kind, EntryKind::File);
    EXPECT_EQ(entry->size, 1234u);
    EXPECT_EQ(entry->modified, 1609853400);

    for (auto path : { "/docs", "/docs/missing.txt" }) {
        auto refused = m_session->stat(path);
        ASSERT_FALSE(refused.has_value()) << path;
        EXPECT_TRUE(refused.error().starts_with(head() + "stat failed: 550")) << refused.error();
    }
    // The refusals leave the connection in step.
    EXPECT_TRUE(m_session->stat("/docs/report final #1.txt").has_value());
}

TEST_P(FtpSessionTest, MakesRenamesAndDeletesEntries)
{
    m_server->put_file("/old name.txt", "x");
    ASSERT_TRUE(m_session->make_dir("/new dir %41 ü").has_value());
    EXPECT_TRUE(std::filesystem::is_directory(m_server->local("/new dir %41 ü")));
    auto again = m_session->make_dir("/new dir %41 ü");
    ASSERT_FALSE(again.has_value());
    EXPECT_TRUE(again.error().starts_with(head() + "mkdir failed: 550")) << again.error();

    ASSERT_TRUE(m_session->rename("/old name.txt", "/new dir %41 ü/moved #.txt").has_value());
    EXPECT_TRUE(std::filesystem::exists(m_server->local("/new dir %41 ü/moved #.txt")));
    auto rename_missing = m_session->rename("/gone", "/elsewhere");
    ASSERT_FALSE(rename_missing.has_value());
    EXPECT_TRUE(rename_missing.error().starts_with(head() + "rename failed: ")) << rename_missing.error();

    // A folder that is not empty stays, with everything in it.
    auto not_empty = m_session->remove_entry("/new dir %41 ü");
    ASSERT_FALSE(not_empty.has_value());
    EXPECT_TRUE(not_empty.error().starts_with(head() + "delete failed: ")) << not_empty.error();
    EXPECT_TRUE(std::filesystem::exists(m_server->local("/new dir %41 ü/moved #.txt")));

    ASSERT_TRUE(m_session->remove_entry("/new dir %41 ü/moved #.txt").has_value());
    EXPECT_FALSE(std::filesystem::exists(m_server->local("/new dir %41 ü/moved #.txt")));
    // DELE is refused for a folder; RMD removes the empty one.
    ASSERT_TRUE(m_session->remove_entry("/new dir %41 ü").has_value());
    EXPECT_FALSE(std::filesystem::exists(m_server->local("/new dir %41 ü")));
    EXPECT_FALSE(m_session->remove_entry("/new dir %41 ü").has_value());
}

TEST_P(FtpSessionTest, TransfersAreByteIdenticalInChunksOfAtMost64KiB)
{
    std::string const content = binary_content(700 * 1024 + 17);
    auto source = m_local / "source.bin";
    test::write_file(source, content);
    m_server->put_dir("/up #%ü");
    std::string const remote = "/up #%ü/data file?.bin";

    std::vector<std::uint64_t> totals;
    auto record = [&](std::uint64_t total) {
        totals.push_back(total);
        return ProgressControl::Continue;
    };
    auto uploaded = m_session->upload(source.string(), remote, record);
    ASSERT_TRUE(uploaded.has_value()) << uploaded.error();
    EXPECT_TRUE(test::read_file(m_server->local(remote)) == content);
    ASSERT_FALSE(totals.empty());
    EXPECT_EQ(totals.back(), content.size());
    for (std::size_t i = 0; i < totals.size(); ++i)
        EXPECT_LE(totals[i] - (i ? totals[i - 1] : 0), 65536u);

    totals.clear();
    auto target = m_local / "target.bin";
    test::write_file(target, std::string(3 * content.size(), 'o')); // truncated by the download
    auto downloaded = m_session->download(remote, target.string(), record);
    ASSERT_TRUE(downloaded.has_value()) << downloaded.error();
    EXPECT_TRUE(test::read_file(target) == content);
    ASSERT_FALSE(totals.empty());
    EXPECT_EQ(totals.back(), content.size());
    for (std::size_t i = 0; i < totals.size(); ++i)
        EXPECT_LE(totals[i] - (i ? totals[i - 1] : 0), 65536u);

    // Empty files, and the overloads without a callback.
    test::write_file(m_local / "empty", "");
    ASSERT_TRUE(m_session->upload((m_local / "empty").string(), "/empty").has_value());
    EXPECT_TRUE(std::filesystem::exists(m_server->local("/empty")));
    auto empty_copy = m_local / "empty copy";
    ASSERT_TRUE(m_session->download("/empty", empty_copy.string()).has_value());
    EXPECT_TRUE(std::filesystem::exists(empty_copy));
    EXPECT_EQ(std::filesystem::file_size(empty_copy), 0u);
}

// Uploads and downloads in turn, each on a new data connection: over TLS every one of them must
// resume the control connection's session, which vsftpd insists on.
TEST_P(FtpSessionTest, ManyTransfersInTurnOnOneSession)
{
    for (int round = 0; round < 8; ++round) {
        SCOPED_TRACE(round);
        std::string content = "round " + std::to_string(round) + "\r\n" + binary_content(20000 + round);
        auto source = m_local / "up.bin";
        test::write_file(source, content);
        auto uploaded = m_session->upload(source.string(), "/turn.bin");
        ASSERT_TRUE(uploaded.has_value()) << uploaded.error();
        auto back = m_local / "down.bin";
        auto downloaded = m_session->download("/turn.bin", back.string());
        ASSERT_TRUE(downloaded.has_value()) << downloaded.error();
        ASSERT_TRUE(test::read_file(back) == content);
    }
}

TEST_P(FtpSessionTest, LocalFailuresNameTheirStep)
{
    // Nothing is asked of the server for a local file that cannot be opened; a folder would
    // open but leave an empty remote file behind.
    struct Case {
        std::string local;
        char const* message;
    };
    for (auto const& c : { Case { (m_local / "missing").string(), "cannot open local file: No such file or directory (os error 2)" },
             Case { m_local.str(), "cannot open local file: Is a directory (os error 21)" } }) {
        auto upload = m_session->upload(c.local, "/never");
        ASSERT_FALSE(upload.has_value());
        EXPECT_EQ(upload.error(), c.message);
    }
    EXPECT_EQ(m_server->protocol_log().find("STOR"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(m_server->local("/never")));

    // A refused RETR leaves an existing local file as it was.
    auto kept = m_local / "kept.txt";
    test::write_file(kept, "precious");
    auto refused = m_session->download("/not there", kept.string());
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(refused.error().starts_with("FTP download stream failed: ")) << refused.error();
    EXPECT_EQ(test::read_file(kept), "precious");

    m_server->put_file("/there", "data");
    auto no_folder = m_session->download("/there", (m_local / "no folder" / "file").string());
    ASSERT_FALSE(no_folder.has_value());
    EXPECT_EQ(no_folder.error(), "cannot create local file: No such file or directory (os error 2)");
    // A full disk answers the write with its reason.
    auto full = m_session->download("/there", "/dev/full");
    ASSERT_FALSE(full.has_value());
    EXPECT_EQ(full.error(), "FTP download write failed: No space left on device (os error 28)");

    // The session goes on after every one of them.
    auto entries = m_session->list_dir("/");
    ASSERT_TRUE(entries.has_value()) << entries.error();
}

TEST_P(FtpSessionTest, StoppedTransfersAnswerExactlyAndTheSessionGoesOn)
{
    std::string const content = binary_content(3 * 1024 * 1024);
    m_server->put_file("/big.bin", content);
    test::write_file(m_local / "big.bin", content);

    struct Case {
        ProgressControl control;
        char const* message;
    };
    for (auto c : { Case { ProgressControl::Cancel, "cancelled" }, Case { ProgressControl::Pause, "paused" } }) {
        SCOPED_TRACE(c.message);
        int calls = 0;
        auto stop_at_second = [&](std::uint64_t) { return ++calls == 2 ? c.control : ProgressControl::Continue; };

        auto target = m_local / "partial.bin";
        auto download = m_session->download("/big.bin", target.string(), stop_at_second);
        ASSERT_FALSE(download.has_value());
        EXPECT_EQ(download.error(), c.message);
        EXPECT_EQ(calls, 2);
        // What arrived stays beside the target after a pause, for a later attempt; a cancel
        // removes it.
        std::filesystem::path partial = partial_path(target.string());
        EXPECT_FALSE(std::filesystem::exists(target));
        if (c.control == ProgressControl::Pause) {
            EXPECT_GT(std::filesystem::file_size(partial), 0u);
            EXPECT_LT(std::filesystem::file_size(partial), content.size());
        } else {
            EXPECT_FALSE(std::filesystem::exists(partial));
        }

        auto listing = m_session->list_dir("/");
        ASSERT_TRUE(listing.has_value()) << listing.error();
        EXPECT_EQ(names_of(*listing)[0], "big.bin");

        calls = 0;
        auto upload = m_session->upload((m_local / "big.bin").string(), "/copy.bin", stop_at_second);
        ASSERT_FALSE(upload.has_value());
        EXPECT_EQ(upload.error(), c.message);
        EXPECT_EQ(calls, 2);
        EXPECT_EQ(std::filesystem::exists(m_server->local("/copy.bin")), c.control == ProgressControl::Pause);

        auto stat = m_session->stat("/big.bin");
        ASSERT_TRUE(stat.has_value()) << stat.error();
        EXPECT_EQ(stat->size, content.size());
    }
    // And a whole transfer still works.
    ASSERT_TRUE(m_session->download("/big.bin", (m_local / "whole.bin").string()).has_value());
    EXPECT_TRUE(test::read_file(m_local / "whole.bin") == content);
}

// Paused half way, a transfer goes on from the bytes it left (REST, both ways) to a whole
// copy; an upload over an existing file goes beside it and replaces it only when complete.
TEST_P(FtpSessionTest, PausedTransfersGoOnFromWhatTheyLeftAndReplaceOnlyWhenComplete)
{
    std::string const content = binary_content(3 * 1024 * 1024);
    std::string const old_content = binary_content(100'000);
    m_server->put_file("/source.bin", content);
    m_server->put_file("/existing.bin", old_content);
    test::write_file(m_local / "source.bin", content);
    struct Case {
        char const* name;
        bool upload;
        std::string remote;
        UploadWay way;
    };
    for (auto const& c : { Case { "download", false, "/source.bin", UploadWay::Undecided },
             Case { "new upload", true, "/new.bin", UploadWay::InPlace },
             Case { "upload over a file", true, "/existing.bin", UploadWay::Staged } }) {
        SCOPED_TRACE(c.name);
        auto local = m_local / (c.upload ? "source.bin" : "copy.bin");
        TransferPlan plan;
        std::optional<std::uint64_t> first;
        std::uint64_t last = 0;
        bool pause = true;
        auto watch = [&](std::uint64_t total) {
            if (!first)
                first = total;
            last = total;
            return pause && total >= content.size() / 2 ? ProgressControl::Pause : ProgressControl::Continue;
        };
        auto move = [&] {
            return c.upload ? m_session->upload(local.string(), c.remote, watch, plan)
                            : m_session->download(c.remote, local.string(), watch, plan);
        };
        auto paused = move();
        ASSERT_FALSE(paused.has_value());
        ASSERT_EQ(paused.error(), "paused");
        EXPECT_EQ(plan.way, c.way);
        // Where the bytes wait: beside the local target, or the remote file or beside it.
        std::filesystem::path waiting = !c.upload ? std::filesystem::path(partial_path(local.string()))
            : c.way == UploadWay::Staged          ? m_server->local(partial_path(c.remote))
                                                  : m_server->local(c.remote);
        ASSERT_TRUE(std::filesystem::exists(waiting));
        // The server may still be writing what reached it before the stop.
        auto kept = std::filesystem::file_size(waiting);
        for (int i = 0; i < 20; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            kept = std::filesystem::file_size(waiting);
        }
        // (A server may drop what sat unread in its socket when the client stopped: then the
        // next attempt goes on from nothing, which is still a prefix.)
        if (c.way == UploadWay::Staged)
            EXPECT_TRUE(test::read_file(m_server->local(c.remote)) == old_content);

        plan.resume_from = kept;
        first.reset();
        pause = false;
        // As the worker does: a stopped transfer's session is not used again.
        m_session = open_session(*m_server, protocol());
        ASSERT_NE(m_session, nullptr);
        auto resumed = move();
        ASSERT_TRUE(resumed.has_value()) << resumed.error();
        ASSERT_TRUE(first);
        EXPECT_GT(*first, kept);
        EXPECT_LE(*first, kept + 65536);
        EXPECT_EQ(last, content.size());
        EXPECT_TRUE(test::read_file(c.upload ? m_server->local(c.remote) : local) == content);
        EXPECT_FALSE(std::filesystem::exists(waiting) && waiting != m_server->local(c.remote));
    }
}

// Times are kept where asked: downloads by MDTM, uploads by MFMT where the server offers it
// (pyftpdlib does, vsftpd does not: there the upload simply succeeds).
TEST_P(FtpSessionTest, ModificationTimesAreKeptWhereTheServerCan)
{
    constexpr std::int64_t old_time = 1'000'000'000;
    m_server->put_file("/timed.bin", "timed");
    ASSERT_EQ(set_modified_time(m_server->local("/timed.bin").string(), old_time), OsResult<void> {});
    TransferPlan down { .keep_time = true };
    ASSERT_TRUE(m_session->download("/timed.bin", (m_local / "timed.bin").string(), {}, down).has_value());
    struct stat info {};
    ASSERT_EQ(::stat((m_local / "timed.bin").c_str(), &info), 0);
    EXPECT_EQ(info.st_mtime, old_time);

    TransferPlan up { .keep_time = true };
    ASSERT_TRUE(m_session->upload((m_local / "timed.bin").string(), "/up.bin", {}, up).has_value());
    ASSERT_EQ(::stat(m_server->local("/up.bin").c_str(), &info), 0);
    if (GetParam().family == FtpServerFamily::Pyftpdlib)
        EXPECT_EQ(info.st_mtime, old_time);
    else
        EXPECT_GT(info.st_mtime, old_time + 3600);
}

// Operations wait for the one holding the control connection and then run in the order they
// were asked for: a listing asked for during a download is answered after it.
TEST_P(FtpSessionTest, OperationsWaitTheirTurnInArrivalOrder)
{
    std::string const content = binary_content(2 * 1024 * 1024);
    m_server->put_file("/big.bin", content);
    m_server->put_file("/small", "s");
    auto const downloaded = m_local / "big.bin";

    std::mutex mutex;
    std::condition_variable changed;
    bool downloading = false;
    bool release = false;
    std::thread download([&] {
        bool first = true;
        auto result = m_session->download("/big.bin", downloaded.string(), [&](std::uint64_t) {
            if (first) {
                first = false;
                std::unique_lock guard(mutex);
                downloading = true;
                changed.notify_all();
                changed.wait(guard, [&] { return release; });
            }
            return ProgressControl::Continue;
        });
        EXPECT_TRUE(result.has_value()) << result.error();
    });
    {
        std::unique_lock guard(mutex);
        changed.wait(guard, [&] { return downloading; });
    }

    // Each request joins the queue before the next one is made.
    std::atomic<int> answered { 0 };
    std::vector<std::thread> waiting;
    std::deque<std::atomic<pid_t>> askers;
    auto ask = [&](std::function<void()> request) {
        auto& asker = askers.emplace_back(0);
        waiting.emplace_back([&asker, request = std::move(request), &answered] {
            asker = ::gettid();
            request();
            ++answered;
        });
        EXPECT_TRUE(wait_until_blocked(asker)) << "request " << askers.size() << " did not wait for its turn";
    };
    ask([&] {
        auto result = m_session->list_dir("/");
        EXPECT_TRUE(result.has_value());
        // The whole download was written before the listing could start.
        EXPECT_EQ(std::filesystem::file_size(downloaded), content.size());
    });
    ask([&] { EXPECT_TRUE(m_session->stat("/small").has_value()); });
    ask([&] { EXPECT_TRUE(m_session->make_dir("/made").has_value()); });
    EXPECT_EQ(answered, 0);
    {
        std::lock_guard guard(mutex);
        release = true;
        changed.notify_all();
    }
    download.join();
    for (auto& thread : waiting)
        thread.join();

    // The server saw them in the order they were asked for.
    std::string log = m_server->protocol_log();
    std::vector<std::size_t> positions;
    for (auto command : { "RETR /big.bin", mlsd() ? "MLSD /" : "LIST -a /", "SIZE /small", "MKD /made" }) {
        positions.push_back(log.find(command));
        EXPECT_NE(positions.back(), std::string::npos) << command;
    }
    EXPECT_TRUE(std::is_sorted(positions.begin(), positions.end())) << log;
}

TEST_P(FtpSessionTest, RefusesPathsThatWouldSmuggleACommand)
{
    m_server->put_file("/victim", "v");
    auto smuggled = m_session->make_dir("/x\r\nDELE /victim");
    ASSERT_FALSE(smuggled.has_value());
    EXPECT_EQ(smuggled.error(), head() + "mkdir failed: the path contains a line break or NUL byte, which FTP cannot send");
    EXPECT_FALSE(m_session->remove_entry("/victim\nx").has_value());
    EXPECT_FALSE(m_session->rename("/victim", "/y\r\nDELE /victim").has_value());
    EXPECT_FALSE(m_session->stat(std::string("/victim\0x", 9)).has_value());
    EXPECT_FALSE(m_session->list_dir("/\r\nDELE /victim").has_value());
    EXPECT_TRUE(std::filesystem::exists(m_server->local("/victim")));
    EXPECT_EQ(m_server->protocol_log().find("DELE"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Servers, FtpSessionTest,
    testing::Values(Setup { "vsftpd", FtpServerFamily::Vsftpd, false }, Setup { "vsftpd_tls", FtpServerFamily::Vsftpd, true },
        Setup { "pyftpdlib", FtpServerFamily::Pyftpdlib, false }),
    describe_setup);

}
