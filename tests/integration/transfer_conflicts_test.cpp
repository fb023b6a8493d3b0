// Transfers onto existing targets, and renames onto existing names, through the real
// `tamsel --serve` against sshd and vsftpd on loopback: every choice of "transfer_conflict", the
// question and its answer, "apply to all" in folder jobs, a pause while asked; rename and move
// never replace unasked.
#include "support/ftp_servers.hpp"
#include "support/serve_process.hpp"
#include "support/sshd.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>

namespace tamsel {

namespace {

using namespace std::chrono_literals;
using test::FtpServerFamily;
using test::ServeProcess;
namespace fs = std::filesystem;

// Both times are whole seconds, so the "modified" values in a question can be compared for
// equality with what was set on disk.
constexpr std::int64_t k_old = 1'000'000'000;   // 2001
constexpr std::int64_t k_young = 1'700'000'000; // 2023

// The server side of a test: paths as the client names them and as they lie on disk.
struct Side {
    // The id that "connect" returned; it goes into each request as "connectionId".
    std::string connection;
    // Turns a name such as "f1.bin" into the path sent in requests: below the server's root
    // directory on disk for SFTP, "/f1.bin" for FTP.
    std::function<std::string(std::string const&)> remote;
    // Takes the same relative name as `remote`, but gives the path through which the test reads
    // and dates the file directly, past the client.
    std::function<fs::path(std::string const&)> on_disk;
    // Writes a file with the given content on the server's side, without going through the client
    // under test.
    std::function<void(std::string const&, std::string const&)> put;
    std::function<void(std::string const&)> put_dir;
};

// An ASSERT returns only from the function it stands in: if setting the time fails, the caller
// runs on and its later checks fail as well.
void set_time(fs::path const& path, std::int64_t seconds)
{
    // Access and modification time both get the same second with zero nanoseconds.
    timespec times[2] = { { seconds, 0 }, { seconds, 0 } };
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// Queues a file or a folder and gives the new task's id. When the answer is no string, the failure
// is recorded and an empty id returned, so the caller's waits fail instead of `get` throwing.
std::string enqueue(ServeProcess& app, Side const& side, char const* kind, fs::path const& local, std::string const& remote,
    std::uint64_t size)
{
    auto id = app.ok("enqueue_transfer",
        { { "kind", kind }, { "connectionId", side.connection }, { "localPath", local.string() },
            { "remotePath", remote }, { "fileName", fs::path(remote).filename().string() }, { "totalBytes", size } });
    EXPECT_TRUE(id.is_string()) << id.dump();
    return id.is_string() ? id.get<std::string>() : std::string();
}

// "paused" counts as an end here, because a paused run stops reporting until it is resumed. A
// failure is an object with the key "failed", the other ends are plain strings.
bool is_final(Json const& state)
{
    return state == "completed" || state == "cancelled" || state == "paused" || (state.is_object() && state.contains("failed"));
}

// Waits for the first end of the task's run that comes after the first `after` events. A caller
// takes `after` from `app.events().size()` before it starts something, so that an end reported
// earlier is not taken for the new one.
Json end_state(ServeProcess& app, std::string const& id, std::size_t after = 0)
{
    std::size_t index = 0;
    auto found = app.wait_for_event(
        [&](Json const& frame) {
            // The count must stand first in the condition: behind another test, `&&` would skip it
            // and only some frames would be counted. With `after` at 12, the frames 0 to 11 are
            // passed over and frame 12 is the first that can match.
            return index++ >= after && frame.value("event", "") == "transfer-state-changed"
                && frame["payload"].value("id", "") == id && is_final(frame["payload"]["state"]);
        },
        120s);
    // On a timeout a string that equals no real state comes back, so the caller's comparison fails
    // and shows it.
    return found ? (*found)["payload"]["state"] : Json("<no end>");
}

// The task's first question after the `after`-th event of the page, other than `besides`.
std::optional<Json> next_conflict(ServeProcess& app, std::string const& task, std::size_t after = 0,
    std::string const& besides = {})
{
    std::size_t index = 0;
    auto found = app.wait_for_event(
        [&](Json const& frame) {
            // Scanning again from the same `after` meets the question already answered once more;
            // `besides` takes its id to step over it.
            return index++ >= after && frame.value("event", "") == "transfer-conflict"
                && frame["payload"].value("taskId", "") == task && frame["payload"].value("conflictId", "") != besides;
        },
        60s);
    if (!found)
        return std::nullopt;
    return (*found)["payload"];
}

// Counts over the whole event history, not from an index. That works because the question is tied
// to the task's id, and each job has its own.
std::size_t conflicts_of(ServeProcess& app, std::string const& task)
{
    std::size_t count = 0;
    for (auto const& frame : app.events())
        count += frame.value("event", "") == "transfer-conflict" && frame["payload"].value("taskId", "") == task;
    return count;
}

// Asks for the list anew on each call. For an unknown id the result is a null value; indexing it
// gives null again, so a check on one of its counts fails without an exception.
Json task_record(ServeProcess& app, std::string const& id)
{
    for (auto const& task : app.ok("list_tasks"))
        if (task.value("id", "") == id)
            return task;
    return Json();
}

// The offsets `i * 7 % 251` run through all 251 values before they repeat, as 7 and 251 share no
// factor. With seed 'a' the bytes begin 'a', 'h', 'o'. A piece written at the wrong place
// therefore shows, unless it is off by a multiple of 251.
std::string pattern(std::size_t size, char seed)
{
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<char>(seed + static_cast<char>(i * 7 % 251));
    return bytes;
}

struct Case {
    char const* choice;
    // Both times are set on disk before the transfer is queued. They are expected back in the
    // question, and decide the outcome in the two "newer" rows.
    std::int64_t source_time;
    std::int64_t target_time;
    // What the target holds afterwards: "source", "target" (untouched), "appended" (the
    // target's own bytes, then the source's from there).
    char const* target_after;
    // Whether a copy with " (1)" before the extension must lie beside the target and hold the
    // source's bytes; in the other rows it must not exist.
    bool renamed_copy;
    char const* state;
    // Expected as a "filesSkipped" of 1 or 0, and looked at only in rows that end "completed".
    bool skipped;
};

// The times in the "overwrite", "resume" and "skip" rows are the reverse of what "newer" would
// need for the same result, so a choice wrongly decided by date shows. A skipped file still ends
// its task as "completed"; only "cancel" ends it otherwise.
constexpr Case k_cases[] = {
    { "overwrite", k_old, k_young, "source", false, "completed", false },
    { "newer", k_young, k_old, "source", false, "completed", false },
    { "newer", k_old, k_young, "target", false, "completed", true },
    { "resume", k_old, k_young, "appended", false, "completed", false },
    { "skip", k_young, k_old, "target", false, "completed", true },
    { "rename", k_old, k_old, "target", true, "completed", false },
    { "cancel", k_old, k_old, "target", false, "cancelled", false },
};

// Each choice on a single file, up and down: asked once with both sides' facts, then done as
// chosen. The target is shorter than the source and holds bytes of its own, so that appending
// shows as such.
void every_choice_on_single_files(ServeProcess& app, Side const& side)
{
    test::TempDir local;
    std::string const source_bytes = pattern(300'000, 'a');
    // With 100,000 bytes of 'T' against 300,000 of the source, a resumed file must be the 'T's
    // followed by the source's last 200,000 bytes. A plain overwrite would leave no 'T's at the
    // front.
    std::string const target_bytes = std::string(100'000, 'T');
    // Grows by one for each choice and direction, so the seven rows use f1 to f14 and no round
    // finds a target or renamed copy of an earlier one.
    int n = 0;
    for (auto const& c : k_cases) {
        for (char const* kind : { "upload", "download" }) {
            SCOPED_TRACE(std::string(kind) + " " + c.choice + " source time " + std::to_string(c.source_time));
            bool up = std::string(kind) == "upload";
            std::string name = "f" + std::to_string(++n) + ".bin";
            fs::path local_file = local.path() / name;
            // Source and target change sides with the direction; from here on the checks speak
            // only of these two paths and serve both.
            fs::path source_disk = up ? local_file : side.on_disk(name);
            fs::path target_disk = up ? side.on_disk(name) : local_file;
            if (up) {
                test::write_file(local_file, source_bytes);
                side.put(name, target_bytes);
            } else {
                side.put(name, source_bytes);
                test::write_file(local_file, target_bytes);
            }
            // Has to follow the writes above, since writing a file sets its modification time to
            // now.
            set_time(source_disk, c.source_time);
            set_time(target_disk, c.target_time);

            // Taken before the task is queued: the question may come before `enqueue` has
            // returned, and would be missed if the count were read later.
            auto before = app.events().size();
            auto id = enqueue(app, side, kind, local_file, side.remote(name), source_bytes.size());
            auto asked = next_conflict(app, id, before);
            ASSERT_TRUE(asked);
            // The question names the target, so the path is a remote one for an upload and a local
            // one for a download.
            EXPECT_EQ((*asked)["path"], up ? side.remote(name) : local_file.string());
            EXPECT_EQ((*asked)["source"]["size"], source_bytes.size()) << asked->dump();
            EXPECT_EQ((*asked)["target"]["size"], target_bytes.size()) << asked->dump();
            EXPECT_EQ((*asked)["source"]["modified"], c.source_time) << asked->dump();
            EXPECT_EQ((*asked)["target"]["modified"], c.target_time) << asked->dump();
            app.ok("resolve_conflict",
                { { "conflictId", (*asked)["conflictId"] }, { "choice", c.choice }, { "applyToAll", false } });
            EXPECT_EQ(end_state(app, id, before), c.state);

            // Comparing with a `std::string` compares the text; two `char const*` would be
            // compared by address.
            std::string expected = c.target_after == std::string("source") ? source_bytes
                : c.target_after == std::string("target")                  ? target_bytes
                                                                           : target_bytes + source_bytes.substr(target_bytes.size());
            EXPECT_TRUE(test::read_file(target_disk) == expected) << c.target_after;
            // In the "rename" row this is "f11 (1).bin" on the server for the upload and "f12
            // (1).bin" in the local folder for the download.
            auto copy = target_disk.parent_path() / ("f" + std::to_string(n) + " (1).bin");
            EXPECT_EQ(fs::exists(copy), c.renamed_copy);
            if (c.renamed_copy) {
                EXPECT_TRUE(test::read_file(copy) == source_bytes);
            }
            if (std::string(c.state) == "completed") {
                EXPECT_EQ(task_record(app, id)["filesSkipped"], c.skipped ? 1 : 0) << task_record(app, id).dump();
            }
            EXPECT_EQ(conflicts_of(app, id), 1u);
            // Nothing half written is left beside the target.
            for (auto const& entry : fs::directory_iterator(target_disk.parent_path()))
                EXPECT_EQ(entry.path().filename().string().find(".tamsel-"), std::string::npos) << entry.path();
        }
    }
}

// A folder job onto a folder holding two of its three files: without "apply to all" each is
// asked; with it, the first answer decides the second too.
void folder_job_conflicts(ServeProcess& app, Side const& side)
{
    // One lane, so that the second question comes only after the first answer.
    app.ok("set_max_concurrent", { { "n", 1 } });
    test::TempDir local;
    for (bool all : { false, true }) {
        for (char const* kind : { "upload", "download" }) {
            SCOPED_TRACE(std::string(kind) + (all ? " with apply to all" : " one by one"));
            bool up = std::string(kind) == "upload";
            // Gives each of the four rounds a folder of its own, such as "job-upload-each", so the
            // files of one round are no conflicts in the next.
            std::string folder = std::string("job-") + kind + (all ? "-all" : "-each");
            fs::path local_folder = local.path() / folder;
            fs::create_directories(local_folder);
            side.put_dir(folder);
            for (auto name : { "a.txt", "b.txt", "c.txt" }) {
                std::string source = std::string("new ") + name;
                if (up)
                    test::write_file(local_folder / name, source);
                else
                    side.put(folder + "/" + name, source);
            }
            // "c.txt" is left out on the target side: it must go through without a question in
            // every round.
            for (auto name : { "a.txt", "b.txt" }) {
                if (up)
                    side.put(folder + "/" + name, "old");
                else
                    test::write_file(local_folder / name, "old");
            }
            auto target = [&](std::string const& name) { return up ? side.on_disk(folder + "/" + name) : local_folder / name; };

            auto before = app.events().size();
            // The total is given as 0 for a folder job, where the single-file tests give the
            // file's size.
            auto id = enqueue(app, side, kind, local_folder, side.remote(folder), 0);
            auto first = next_conflict(app, id, before);
            ASSERT_TRUE(first);
            app.ok("resolve_conflict", { { "conflictId", (*first)["conflictId"] }, { "choice", "skip" }, { "applyToAll", all } });
            if (!all) {
                // Starts from the same `before`, so the first question is among the frames scanned
                // and has to be excluded by its id.
                auto second = next_conflict(app, id, before, (*first)["conflictId"].get<std::string>());
                ASSERT_TRUE(second);
                EXPECT_NE((*second)["path"], (*first)["path"]);
                app.ok("resolve_conflict",
                    { { "conflictId", (*second)["conflictId"] }, { "choice", "overwrite" }, { "applyToAll", false } });
            }
            EXPECT_EQ(end_state(app, id, before), "completed");
            EXPECT_EQ(conflicts_of(app, id), all ? 1u : 2u);
            EXPECT_EQ(test::read_file(target("c.txt")), "new c.txt");
            auto record = task_record(app, id);
            // With "all", a.txt and b.txt are both skipped and only c.txt is done: 2 and 1. One by
            // one, the first is skipped, while the second and c.txt are done: 1 and 2.
            EXPECT_EQ(record["filesSkipped"], all ? 2 : 1) << record.dump();
            EXPECT_EQ(record["filesDone"], all ? 1 : 2) << record.dump();
            // The first asked was skipped; without "all", the second was overwritten.
            std::string first_name = fs::path((*first)["path"].get<std::string>()).filename().string();
            // Which of the two files is asked about first is not assumed; the name is read from
            // the question and the other one follows from it.
            EXPECT_EQ(test::read_file(target(first_name)), "old");
            std::string other = first_name == "a.txt" ? "b.txt" : "a.txt";
            EXPECT_EQ(test::read_file(target(other)), all ? std::string("old") : "new " + other);
        }
    }
    // The same process serves the steps after this one, which should not run on with a single
    // lane.
    app.ok("set_max_concurrent", { { "n", 2 } });
}

// A pause while the question is open ends the wait at once: the task is paused, the question
// closed and its answer refused; resumed, the task asks again.
void pause_while_asked(ServeProcess& app, Side const& side)
{
    test::TempDir local;
    side.put("paused.txt", "from the server");
    test::write_file(local.path() / "paused.txt", "mine");
    // 15 is the length of "from the server".
    auto id = enqueue(app, side, "download", local.path() / "paused.txt", side.remote("paused.txt"), 15);
    auto asked = next_conflict(app, id);
    ASSERT_TRUE(asked);
    // Read after the question has come and before the pause, so only a state reported from the
    // pause on can count as the end.
    auto before = app.events().size();
    auto at = std::chrono::steady_clock::now();
    app.ok("pause_task", { { "id", id } });
    EXPECT_EQ(end_state(app, id, before), "paused");
    // Shows that the pause itself ends the wait; `end_state` alone would be content with an end
    // after up to two minutes.
    EXPECT_LT(std::chrono::steady_clock::now() - at, 3s);
    EXPECT_TRUE(app.wait_for_event([&](Json const& frame) {
        return frame.value("event", "") == "transfer-conflict-closed" && frame["payload"]["conflictId"] == (*asked)["conflictId"];
    }));
    EXPECT_EQ(app.error("resolve_conflict", { { "conflictId", (*asked)["conflictId"] }, { "choice", "overwrite" }, { "applyToAll", false } }),
        (Json { { "notFound", "conflict not found" } }));
    // Neither the pause nor the late "overwrite" may have touched the local file.
    EXPECT_EQ(test::read_file(local.path() / "paused.txt"), "mine");

    // Must be read anew: the old question and the "paused" state are still in the history, and
    // from the earlier index both waits below would find those instead of the resumed run's.
    before = app.events().size();
    app.ok("resume_task", { { "id", id } });
    auto again = next_conflict(app, id, before);
    ASSERT_TRUE(again);
    app.ok("resolve_conflict", { { "conflictId", (*again)["conflictId"] }, { "choice", "overwrite" }, { "applyToAll", false } });
    EXPECT_EQ(end_state(app, id, before), "completed");
    EXPECT_EQ(test::read_file(local.path() / "paused.txt"), "from the server");
}

// Rename and move onto an existing name: refused unasked, done with the flag.
void rename_onto_existing(ServeProcess& app, Side const& side)
{
    side.put("moving.txt", "moving");
    side.put("taken.txt", "taken");
    side.put_dir("into");
    side.put("into/moving2.txt", "in the way");
    side.put("moving2.txt", "moving 2");
    // Leaves "overwrite" out, so the first request also covers the default; the flag is added to
    // this same request further down.
    Json rename = { { "connectionId", side.connection }, { "from", side.remote("moving.txt") }, { "to", side.remote("taken.txt") } };
    auto refused = app.error("remote_rename", rename);
    ASSERT_TRUE(refused.contains("alreadyExists")) << refused.dump();
    // A refusal must leave both names as they were, the target with its content and the source in
    // its place.
    EXPECT_EQ(test::read_file(side.on_disk("taken.txt")), "taken");
    EXPECT_TRUE(fs::exists(side.on_disk("moving.txt")));
    rename["overwrite"] = true;
    EXPECT_EQ(app.ok("remote_rename", rename), nullptr);
    EXPECT_EQ(test::read_file(side.on_disk("taken.txt")), "moving");
    EXPECT_FALSE(fs::exists(side.on_disk("moving.txt")));

    // A move into a folder is a rename there; a folder in the way counts too.
    Json move = { { "connectionId", side.connection }, { "from", side.remote("moving2.txt") }, { "to", side.remote("into/moving2.txt") } };
    EXPECT_TRUE(app.error("remote_rename", move).contains("alreadyExists"));
    // Names the folder itself as the new name. It is expected to be refused like a file in the
    // way, not taken as a wish to move into the folder.
    Json onto_folder = { { "connectionId", side.connection }, { "from", side.remote("moving2.txt") }, { "to", side.remote("into") } };
    EXPECT_TRUE(app.error("remote_rename", onto_folder).contains("alreadyExists"));
    move["overwrite"] = true;
    EXPECT_EQ(app.ok("remote_rename", move), nullptr);
    EXPECT_EQ(test::read_file(side.on_disk("into/moving2.txt")), "moving 2");
    // Nothing stepped aside stays behind.
    for (auto const& entry : fs::recursive_directory_iterator(side.on_disk("into")))
        EXPECT_EQ(entry.path().filename().string().find(".tamsel-"), std::string::npos) << entry.path();
}

// Runs the steps on one process, one connection and one server directory, so their file names must
// not overlap. A failed ASSERT leaves only its own step, and the next ones still run; the braces
// end each trace with its step.
void run_all(ServeProcess& app, Side const& side)
{
    {
        SCOPED_TRACE("single files");
        every_choice_on_single_files(app, side);
    }
    {
        SCOPED_TRACE("folder jobs");
        folder_job_conflicts(app, side);
    }
    {
        SCOPED_TRACE("pause");
        pause_while_asked(app, side);
    }
    {
        SCOPED_TRACE("rename");
        rename_onto_existing(app, side);
    }
}

}

class SftpConflicts : public test::SshTest { };

TEST_F(SftpConflicts, EveryChoiceAndRenamesOntoExistingNames)
{
    ServeProcess app;
    // Stands before "connect" and needs the home of this very process, so it cannot move above the
    // line that starts it.
    test::trust_server(app.home(), server());
    auto connection = app.ok("connect", { { "params", server().connect_params() } }).get<std::string>();
    auto root = server().root();
    // The client's path and the path on disk are the same here. `root` is copied into each
    // function, while the two that write also hold the fixture, to pass what they made to
    // `give_to_user`.
    Side side {
        connection,
        [root](std::string const& relative) { return (root / relative).string(); },
        [root](std::string const& relative) { return root / relative; },
        [root, this](std::string const& relative, std::string const& content) {
            test::write_file(root / relative, content);
            server().give_to_user(root / relative);
        },
        [root, this](std::string const& relative) {
            fs::create_directories(root / relative);
            server().give_to_user(root / relative);
        },
    };
    run_all(app, side);
}

using FtpConflicts = test::FtpTest;

TEST_F(FtpConflicts, EveryChoiceAndRenamesOntoExistingNames)
{
    SUITE_FTP_SERVER(server, FtpServerFamily::Vsftpd, false);
    ServeProcess app;
    auto connection = app.ok("connect", { { "params", server->connect_params() } }).get<std::string>();
    // Requests use paths from "/", and `local` finds the same file on disk. The functions refer to
    // the `server` of this test, so `side` must not outlive it.
    Side side {
        connection,
        [](std::string const& relative) { return "/" + relative; },
        [&](std::string const& relative) { return server->local(relative); },
        [&](std::string const& relative, std::string const& content) { server->put_file(relative, content); },
        [&](std::string const& relative) { server->put_dir(relative); },
    };
    run_all(app, side);
}

// The preference takes only its six values, and an answer only a known question and choice.
TEST(ConflictCommands, RefuseUnknownValuesQuestionsAndChoices)
{
    // No server or connection is needed, as preferences and refused answers concern the process
    // alone.
    ServeProcess app;
    for (auto value : { "ask", "overwrite", "newer", "resume", "skip", "rename" })
        EXPECT_EQ(app.ok("set_pref", { { "key", "transfer_conflict" }, { "value", value } }), nullptr) << value;
    auto refused = app.error("set_pref", { { "key", "transfer_conflict" }, { "value", "replace" } });
    EXPECT_TRUE(refused.contains("invalidInput")) << refused.dump();
    // "rename" was the last value accepted in the loop, so finding it here shows that the refused
    // "replace" changed nothing. Reordering the list above changes what is expected here.
    EXPECT_EQ(app.ok("get_pref", { { "key", "transfer_conflict" } }), "rename");
    EXPECT_EQ(app.error("resolve_conflict", { { "conflictId", "nope" }, { "choice", "skip" }, { "applyToAll", false } }),
        (Json { { "notFound", "conflict not found" } }));
    // The question is as unknown as in the check before, yet "invalidInput" is expected and not
    // "notFound": a bad choice is reported ahead of a missing question.
    EXPECT_TRUE(app.error("resolve_conflict", { { "conflictId", "nope" }, { "choice", "maybe" }, { "applyToAll", false } })
                    .contains("invalidInput"));
    // "applyToAll" may be left out, as "overwrite" may on rename and move.
    EXPECT_EQ(app.error("resolve_conflict", { { "conflictId", "nope" }, { "choice", "skip" } }),
        (Json { { "notFound", "conflict not found" } }));
}

}
