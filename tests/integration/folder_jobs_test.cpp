// Folder jobs end to end: the real `tamsel --serve` moving whole trees to and from sshd and
// vsftpd on loopback. A folder goes as one task; links are skipped and listed as such; pause,
// resume and cancel act on the whole job.
#include "platform/local_file_writer.hpp"
#include "platform/random.hpp"
#include "support/ftp_servers.hpp"
#include "support/serve_process.hpp"
#include "support/sshd.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <filesystem>
#include <map>

namespace tamsel {

namespace {

using namespace std::chrono_literals;
using test::FtpServer;
using test::FtpServerFamily;
using test::FtpServerOptions;
using test::ServeProcess;
namespace fs = std::filesystem;

// A folder is queued as the interface does: its size unknown (0).
std::string enqueue_folder(ServeProcess& app, char const* kind, std::string const& connection, fs::path const& local,
    std::string const& remote, std::string const& name)
{
    auto id = app.ok("enqueue_transfer",
        { { "kind", kind }, { "connectionId", connection }, { "localPath", local.string() }, { "remotePath", remote },
            { "fileName", name }, { "totalBytes", 0 } });
    EXPECT_TRUE(id.is_string()) << id.dump();
    return id.is_string() ? id.get<std::string>() : std::string();
}

bool is_final(Json const& state)
{
    return state == "completed" || state == "cancelled" || (state.is_object() && state.contains("failed"));
}

Json final_state(ServeProcess& app, std::string const& id)
{
    auto found = app.wait_for_event(
        [&](Json const& frame) {
            return frame.value("event", "") == "transfer-state-changed" && frame["payload"].value("id", "") == id
                && is_final(frame["payload"]["state"]);
        },
        180s);
    return found ? (*found)["payload"]["state"] : Json("<no final state>");
}

bool wait_state(ServeProcess& app, std::string const& id, Json const& state)
{
    return app
        .wait_for_event(
            [&](Json const& frame) {
                return frame.value("event", "") == "transfer-state-changed" && frame["payload"].value("id", "") == id
                    && frame["payload"]["state"] == state;
            },
            120s)
        .has_value();
}

// Waits for a progress report of the job with at least `done` files moved.
bool wait_files_done(ServeProcess& app, std::string const& id, std::uint64_t done)
{
    return app
        .wait_for_event(
            [&](Json const& frame) {
                return frame.value("event", "") == "transfer-progress" && frame["payload"].value("id", "") == id
                    && frame["payload"].value("files_done", std::uint64_t(0)) >= done;
            },
            120s)
        .has_value();
}

Json task_record(ServeProcess& app, std::string const& id)
{
    for (auto const& task : app.ok("list_tasks"))
        if (task.value("id", "") == id)
            return task;
    return Json();
}

// Everything below `root` without following links: folders as "<dir>", links as "<link>",
// files by their size and a digest of their bytes.
std::map<std::string, std::string> tree_of(fs::path const& root)
{
    std::map<std::string, std::string> tree;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        auto relative = fs::relative(it->path(), root).string();
        auto status = it->symlink_status();
        if (fs::is_symlink(status))
            tree[relative] = "<link>";
        else if (fs::is_directory(status))
            tree[relative] = "<dir>";
        else {
            // Size and digest: a difference stays readable.
            auto content = test::read_file(it->path());
            tree[relative] = std::to_string(content.size()) + " bytes #" + std::to_string(std::hash<std::string> {}(content));
        }
    }
    return tree;
}

std::map<std::string, std::string> without_links(std::map<std::string, std::string> tree)
{
    std::erase_if(tree, [](auto const& entry) { return entry.second == "<link>"; });
    return tree;
}

// A tree with nested and empty folders, Unicode and space names, empty files and a link.
void make_tree(fs::path const& root)
{
    fs::create_directories(root / "a b" / "deep" / "deeper");
    fs::create_directories(root / "empty" / "inner empty");
    fs::create_directories(root / "Ünïcødé 文件夹");
    test::write_random_file(root / "top.txt", 70000, 1);
    test::write_random_file(root / "a b" / "with space.bin", 300000, 2);
    test::write_file(root / "a b" / "zero", "");
    test::write_random_file(root / "a b" / "deep" / "deeper" / "x.dat", 1 << 20, 3);
    test::write_random_file(root / "Ünïcødé 文件夹" / "résumé ü.txt", 5000, 4);
    test::write_file(root / "Ünïcødé 文件夹" / "empty file", "");
    fs::create_symlink("top.txt", root / "link to top");
}

std::vector<Json> problems_of(ServeProcess& app, std::string const& id)
{
    auto listed = app.ok("list_job_problems", { { "id", id } });
    return listed.is_array() ? listed.get<std::vector<Json>>() : std::vector<Json> {};
}

// Every file's modification time below `root`, by its path there.
std::map<std::string, std::int64_t> file_times(fs::path const& root)
{
    std::map<std::string, std::int64_t> times;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        struct stat info {};
        if (::lstat(it->path().c_str(), &info) == 0 && S_ISREG(info.st_mode))
            times[fs::relative(it->path(), root).string()] = static_cast<std::int64_t>(info.st_mtime);
    }
    return times;
}

// Gives every file below `root` a time of its own, seconds and all, some weeks back.
void retime(fs::path const& root)
{
    auto when = static_cast<std::int64_t>(std::time(nullptr)) - 21 * 86400;
    for (auto const& [path, time] : file_times(root)) {
        when += 3617;
        timespec times[2] = { { when, 0 }, { when, 0 } };
        ASSERT_EQ(::utimensat(AT_FDCWD, (root / path).c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
    }
}

// How exactly a protocol keeps the times of a tree that goes up and comes back.
enum class KeptTimes {
    Exact,              // SFTP: both ways, to the second
    DownloadsToTheMinute // FTP on vsftpd: uploads cannot set them (no MFMT); downloads keep the
                        // server's, to the minute its listing gives
};

// Uploads the tree into `remote`, adds a link on the server, downloads the folder back: both
// copies hold the tree's files byte for byte, with their times as the protocol keeps them, and
// each job lists its link as skipped.
void round_trip(ServeProcess& app, std::string const& connection, std::string const& remote, fs::path const& on_server,
    KeptTimes kept)
{
    test::TempDir local;
    auto source = local.path() / "src tree";
    make_tree(source);
    retime(source);

    auto up = enqueue_folder(app, "upload", connection, source, remote, "src tree");
    auto record = task_record(app, up);
    EXPECT_EQ(record["isFolder"], true) << record.dump();
    ASSERT_EQ(final_state(app, up), "completed");
    record = task_record(app, up);
    EXPECT_EQ(record["filesTotal"], 6) << record.dump();
    EXPECT_EQ(record["filesDone"], 6) << record.dump();
    EXPECT_EQ(record["filesFailed"], 0) << record.dump();
    EXPECT_EQ(record["filesSkipped"], 1) << record.dump();
    EXPECT_EQ(record["totalBytes"], 70000 + 300000 + (1 << 20) + 5000) << record.dump();
    EXPECT_EQ(record["transferredBytes"], record["totalBytes"]) << record.dump();
    auto expected = without_links(tree_of(source));
    EXPECT_EQ(tree_of(on_server), expected);
    if (kept == KeptTimes::Exact)
        EXPECT_EQ(file_times(on_server), file_times(source));
    else
        retime(on_server); // the upload could not set them; the download must keep them all the same
    auto up_problems = problems_of(app, up);
    ASSERT_EQ(up_problems.size(), 1u) << Json(up_problems).dump();
    EXPECT_EQ(up_problems[0]["path"], "link to top");
    EXPECT_EQ(up_problems[0]["skipped"], true);
    EXPECT_FALSE(up_problems[0]["reason"].get<std::string>().empty());

    // A link on the server, to a folder: never followed on the way down either.
    fs::create_symlink("a b", on_server / "a b" / "loop");
    auto target = local.path() / "back";
    auto down = enqueue_folder(app, "download", connection, target, remote, "src tree");
    EXPECT_EQ(task_record(app, down)["isFolder"], true);
    ASSERT_EQ(final_state(app, down), "completed");
    EXPECT_EQ(tree_of(target), expected);
    auto server_times = file_times(on_server);
    auto local_times = file_times(target);
    if (kept == KeptTimes::DownloadsToTheMinute) {
        for (auto* times : { &server_times, &local_times })
            for (auto& [path, time] : *times)
                time -= time % 60;
    }
    EXPECT_EQ(local_times, server_times);
    auto down_problems = problems_of(app, down);
    ASSERT_EQ(down_problems.size(), 1u) << Json(down_problems).dump();
    EXPECT_EQ(down_problems[0]["path"], "a b/loop");
    EXPECT_EQ(down_problems[0]["skipped"], true);
}

}

class SftpFolderJobs : public test::SshTest { };

TEST_F(SftpFolderJobs, ATreeRoundTripsByteForByteWithLinksSkipped)
{
    ServeProcess app;
    test::trust_server(app.home(), server());
    auto connection = app.ok("connect", { { "params", server().connect_params() } }).get<std::string>();
    app.ok("set_max_concurrent", { { "n", 3 } });
    round_trip(app, connection, (server().root() / "tree").string(), server().root() / "tree", KeptTimes::Exact);
}

using FtpFolderJobs = test::FtpTest;

TEST_F(FtpFolderJobs, ATreeRoundTripsByteForByteWithLinksSkipped)
{
    SUITE_FTP_SERVER(server, FtpServerFamily::Vsftpd, false);
    ServeProcess app;
    auto connection = app.ok("connect", { { "params", server->connect_params() } }).get<std::string>();
    app.ok("set_max_concurrent", { { "n", 3 } });
    round_trip(app, connection, "/tree", server->local("/tree"), KeptTimes::DownloadsToTheMinute);
}

namespace {

constexpr int k_slow_files = 8;
constexpr std::uint64_t k_slow_size = 256 * 1024;

// Eight files in two folders that take about a second each at the server's rate.
fs::path make_slow_tree(fs::path const& root)
{
    for (int i = 0; i < k_slow_files; ++i) {
        auto folder = root / (i % 2 == 0 ? "even" : "odd");
        fs::create_directories(folder);
        test::write_random_file(folder / ("f" + std::to_string(i)), k_slow_size, 10 + i);
    }
    return root;
}

std::size_t count_of(std::string const& text, std::string const& needle)
{
    std::size_t count = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++count;
    return count;
}

}

namespace {

std::int64_t modified_of(fs::path const& path)
{
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return static_cast<std::int64_t>(info.st_mtime);
}

void set_modified(fs::path const& path, std::int64_t seconds)
{
    timespec times[2] = { { seconds, 0 }, { seconds, 0 } };
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

}

// A downloaded tree keeps its files' times. The first file's is asked for (MDTM); it agrees with
// the listing's to the minute, so the others keep the listed times, with no round trip of their
// own: to the minute, as the listing gives them. A file older than six months is listed with
// its day only, and its exact time is asked for.
TEST_F(FtpFolderJobs, ADownloadedTreeKeepsTheListedTimesOnceTheServersOwnAgrees)
{
    SUITE_FTP_SERVER(server, FtpServerFamily::Vsftpd, false);
    ServeProcess app;
    test::TempDir local;
    server->put_dir("/times");
    auto now = static_cast<std::int64_t>(std::time(nullptr));
    // Ten days ago at 45 seconds past a minute; the old one in 2020.
    auto recent = now - 10 * 86400 - now % 60 + 45;
    std::map<std::string, std::int64_t> times { { "a", recent }, { "b", recent + 3600 }, { "c old", 1591000007 },
        { "d", recent + 7200 } };
    for (auto const& [name, time] : times) {
        server->put_file("/times/" + name, name);
        set_modified(server->local("/times/" + name), time);
    }
    auto connection = app.ok("connect", { { "params", server->connect_params() } }).get<std::string>();
    app.ok("set_max_concurrent", { { "n", 1 } });

    auto id = enqueue_folder(app, "download", connection, local.path() / "times", "/times", "times");
    ASSERT_EQ(final_state(app, id), "completed");
    auto to_the_minute = [](std::int64_t time) { return time - time % 60; };
    EXPECT_EQ(modified_of(local.path() / "times" / "a"), times["a"]);
    EXPECT_EQ(modified_of(local.path() / "times" / "b"), to_the_minute(times["b"]));
    EXPECT_EQ(modified_of(local.path() / "times" / "c old"), times["c old"]);
    EXPECT_EQ(modified_of(local.path() / "times" / "d"), to_the_minute(times["d"]));
    auto log = server->protocol_log();
    EXPECT_EQ(count_of(log, "\"MDTM /times/"), 2u) << log;
    EXPECT_EQ(count_of(log, "\"MDTM /times/a\""), 1u) << log;
    EXPECT_EQ(count_of(log, "\"MDTM /times/c old\""), 1u) << log;
}

// A server that lists in a time zone of its own while MDTM answers in UTC: the first file's
// times disagree, so every file's exact time is asked for, and kept.
TEST_F(FtpFolderJobs, ADownloadedTreeAsksEachTimeOfAServerThatListsInItsOwnZone)
{
    START_FTP_SERVER(server, FtpServerFamily::Pyftpdlib, FtpServerOptions { .listing_hours_ahead = 3 });
    ServeProcess app;
    test::TempDir local;
    server->put_dir("/zoned");
    auto now = static_cast<std::int64_t>(std::time(nullptr));
    auto recent = now - 10 * 86400 - now % 60 + 17;
    for (int i = 0; i < 3; ++i) {
        auto name = "/zoned/f" + std::to_string(i);
        server->put_file(name, name);
        set_modified(server->local(name), recent + i * 600);
    }
    auto connection = app.ok("connect", { { "params", server->connect_params() } }).get<std::string>();
    app.ok("set_max_concurrent", { { "n", 1 } });

    auto id = enqueue_folder(app, "download", connection, local.path() / "zoned", "/zoned", "zoned");
    ASSERT_EQ(final_state(app, id), "completed");
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(modified_of(local.path() / "zoned" / ("f" + std::to_string(i))), recent + i * 600) << i;
    auto log = server->protocol_log();
    EXPECT_EQ(count_of(log, "MDTM /zoned/f"), 3u) << log;
}

// Paused mid-file after its first files, the job stops moving; resumed, it moves the files not
// done yet (an interrupted one from where it stopped) and completes with every file whole. A
// download, so that the pause lands inside a file: the server's rate holds back each chunk.
TEST_F(FtpFolderJobs, PauseStopsTheWholeJobAndResumeMovesTheRest)
{
    START_FTP_SERVER(server, FtpServerFamily::Vsftpd, FtpServerOptions { .max_rate = 256 * 1024 });
    ServeProcess app;
    test::TempDir local;
    for (auto folder : { "/slow", "/slow/even", "/slow/odd" })
        server->put_dir(folder);
    for (int i = 0; i < k_slow_files; ++i) {
        auto name = std::string(i % 2 == 0 ? "/slow/even/f" : "/slow/odd/f") + std::to_string(i);
        server->put_file(name, std::string(k_slow_size, static_cast<char>('a' + i)));
    }
    auto connection = app.ok("connect", { { "params", server->connect_params() } }).get<std::string>();
    app.ok("set_max_concurrent", { { "n", 2 } });

    auto id = enqueue_folder(app, "download", connection, local.path() / "slow", "/slow", "slow");
    ASSERT_TRUE(wait_files_done(app, id, 2));
    app.ok("pause_task", { { "id", id } });
    ASSERT_TRUE(wait_state(app, id, "paused"));
    auto paused = task_record(app, id);
    EXPECT_EQ(paused["state"], "paused");
    EXPECT_LT(paused["filesDone"].get<int>(), k_slow_files) << paused.dump();
    auto sent_before = count_of(server->protocol_log(), "\"RETR ");

    app.ok("resume_task", { { "id", id } });
    ASSERT_EQ(final_state(app, id), "completed");
    EXPECT_EQ(tree_of(local.path() / "slow"), tree_of(server->local("/slow")));
    auto sent = count_of(server->protocol_log(), "\"RETR ");
    // The files done before the pause are not sent again: at most the two that were moving
    // when it came start over.
    EXPECT_LE(sent, static_cast<std::size_t>(k_slow_files) + 2) << server->protocol_log();
    EXPECT_GT(sent, sent_before);
    auto record = task_record(app, id);
    EXPECT_EQ(record["filesDone"], k_slow_files) << record.dump();
}

// Paused in the middle of a large file after the small ones, the job goes on from that file's
// bytes already here: the server is asked for the rest only (REST), and for the finished files
// never again.
TEST_F(FtpFolderJobs, PauseInALargeFileThenResumeMovesOnlyTheRestOfIt)
{
    START_FTP_SERVER(server, FtpServerFamily::Vsftpd, FtpServerOptions { .max_rate = 1 << 20 });
    ServeProcess app;
    test::TempDir local;
    // The small files are listed first and moved before the folder below is walked.
    server->put_dir("/mixed");
    server->put_dir("/mixed/later");
    server->put_file("/mixed/a small", std::string(1000, 'a'));
    server->put_file("/mixed/b small", std::string(2000, 'b'));
    test::write_random_file(server->local("/mixed/later/c large"), 4 << 20, 7);
    auto connection = app.ok("connect", { { "params", server->connect_params() } }).get<std::string>();
    app.ok("set_max_concurrent", { { "n", 1 } });

    auto id = enqueue_folder(app, "download", connection, local.path() / "mixed", "/mixed", "mixed");
    ASSERT_TRUE(app.wait_for_event(
        [&](Json const& frame) {
            return frame.value("event", "") == "transfer-progress" && frame["payload"].value("id", "") == id
                && frame["payload"].value("files_done", 0) == 2
                && frame["payload"].value("transferred_bytes", std::uint64_t(0)) > (1u << 20);
        },
        60s));
    app.ok("pause_task", { { "id", id } });
    ASSERT_TRUE(wait_state(app, id, "paused"));
    auto partial = fs::path(partial_path((local.path() / "mixed" / "later" / "c large").string()));
    ASSERT_TRUE(fs::exists(partial));
    auto kept = fs::file_size(partial);
    EXPECT_GT(kept, 0u);

    app.ok("resume_task", { { "id", id } });
    ASSERT_EQ(final_state(app, id), "completed");
    EXPECT_EQ(tree_of(local.path() / "mixed"), tree_of(server->local("/mixed")));
    auto log = server->protocol_log();
    EXPECT_NE(log.find("\"REST " + std::to_string(kept) + "\""), std::string::npos) << log;
    EXPECT_EQ(count_of(log, "\"RETR /mixed/a small\""), 1u) << log;
    EXPECT_EQ(count_of(log, "\"RETR /mixed/b small\""), 1u) << log;
    EXPECT_EQ(count_of(log, "\"RETR /mixed/later/c large\""), 2u) << log;
}

// A pause reaches files stuck on a server that went silent at once, not after the stall limit:
// the job is paused with nothing counted as failed, and once the server wakes a resume finishes it.
TEST_F(FtpFolderJobs, PauseEndsAJobStuckOnASilentServerAtOnce)
{
    START_FTP_SERVER(server, FtpServerFamily::Vsftpd, FtpServerOptions { .max_rate = 256 * 1024 });
    ServeProcess app({ .env = { { "TAMSEL_STALL_LIMIT_SECS", "120" } } });
    test::TempDir local;
    server->put_dir("/stuck");
    for (int i = 0; i < 2; ++i)
        server->put_file("/stuck/f" + std::to_string(i), std::string(4 * k_slow_size, static_cast<char>('k' + i)));
    auto connection = app.ok("connect", { { "params", server->connect_params() } }).get<std::string>();
    app.ok("set_max_concurrent", { { "n", 2 } });

    auto id = enqueue_folder(app, "download", connection, local.path() / "stuck", "/stuck", "stuck");
    ASSERT_TRUE(app.wait_for_event(
        [&](Json const& frame) {
            return frame.value("event", "") == "transfer-progress" && frame["payload"].value("id", "") == id
                && frame["payload"].value("transferred_bytes", std::uint64_t(0)) > 0;
        },
        60s));
    server->signal_sessions(SIGSTOP);
    auto asked = std::chrono::steady_clock::now();
    app.ok("pause_task", { { "id", id } });
    bool paused = wait_state(app, id, "paused");
    auto took = std::chrono::steady_clock::now() - asked;
    server->signal_sessions(SIGCONT);
    ASSERT_TRUE(paused);
    EXPECT_LT(took, 3s);
    auto record = task_record(app, id);
    EXPECT_EQ(record["filesFailed"], 0) << record.dump();

    app.ok("resume_task", { { "id", id } });
    ASSERT_EQ(final_state(app, id), "completed");
    EXPECT_EQ(tree_of(local.path() / "stuck"), tree_of(server->local("/stuck")));
}

// Cancelled mid-way, the job leaves the queue and starts no further file.
TEST_F(FtpFolderJobs, CancelEndsTheWholeJob)
{
    START_FTP_SERVER(server, FtpServerFamily::Vsftpd, FtpServerOptions { .max_rate = 256 * 1024 });
    ServeProcess app;
    test::TempDir local;
    auto source = make_slow_tree(local.path() / "slow");
    auto connection = app.ok("connect", { { "params", server->connect_params() } }).get<std::string>();
    app.ok("set_max_concurrent", { { "n", 2 } });

    auto up = enqueue_folder(app, "upload", connection, source, "/slow", "slow");
    ASSERT_TRUE(wait_files_done(app, up, 1));
    app.ok("cancel_task", { { "id", up } });
    EXPECT_EQ(final_state(app, up), "cancelled");
    ASSERT_TRUE(app.wait_for_event([&](Json const& frame) {
        return frame.value("event", "") == "transfer-removed" && frame["payload"].value("id", "") == up;
    }));
    EXPECT_TRUE(task_record(app, up).is_null());
    auto stored = count_of(server->protocol_log(), "\"STOR ");
    EXPECT_LT(stored, static_cast<std::size_t>(k_slow_files));

    // A later single file goes through while the cancelled job sends nothing more.
    test::write_file(local.path() / "after", "after");
    auto after = app.ok("enqueue_transfer",
        { { "kind", "upload" }, { "connectionId", connection }, { "localPath", (local.path() / "after").string() },
            { "remotePath", "/after" }, { "fileName", "after" }, { "totalBytes", 5 } });
    ASSERT_EQ(final_state(app, after.get<std::string>()), "completed");
    EXPECT_EQ(count_of(server->protocol_log(), "\"STOR "), stored + 1) << server->protocol_log();
}

}
