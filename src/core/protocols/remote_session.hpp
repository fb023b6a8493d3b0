#pragma once

#include "model/file_entry.hpp"
#include "model/progress.hpp"
#include "model/protocol.hpp"
#include "platform/local_file_writer.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace tamsel {

// An operation's failure: the message the user finally sees.
template<typename T>
using SessionResult = std::expected<T, std::string>;

// `length` bytes from `offset` of a remote file of `file_size` bytes: what one session copies of
// a download split over several.
struct FilePart {
    std::uint64_t offset { 0 };
    std::uint64_t length { 0 };
    std::uint64_t file_size { 0 };
};

// How an upload reaches its target: written in place (a new file), or under a hidden name beside
// an existing one and renamed over it once complete, so that the old file survives a failure.
enum class UploadWay { Undecided, InPlace, Staged };

// What a transfer does besides copying, and what it tells back for a later attempt at the same
// task.
struct TransferPlan {
    // Bytes already at the target that are a prefix of the source (a download's partial file;
    // an upload's remote file where `way` writes): the copy goes on after them, and its reports
    // count from there.
    std::uint64_t resume_from { 0 };
    // The target gets the source's modification time.
    bool keep_time { false };
    // Upload: Undecided lets the session decide (existing target or not) and say which; a later
    // attempt passes the same way back with `resume_from`.
    UploadWay way { UploadWay::Undecided };
    // Download: the source's modification time as the listing of its folder gave it, to the
    // minute at best. A session that would have to ask the server for the time (a round trip
    // per file) keeps this one instead when it has the time of day.
    std::optional<std::int64_t> listed_modified;
    // Told back: the source as the transfer found it; its time is the listed one, good to the
    // minute only, when `source_modified_listed`.
    std::optional<std::uint64_t> source_size;
    std::optional<std::int64_t> source_modified;
    bool source_modified_listed { false };
    // Upload: an existing target is left alone; the upload fails at once with `existing` told
    // back. A new file costs nothing more, since the session learns "exists" from its create.
    bool new_only { false };
    std::optional<FileEntry> existing;
};

// Whether a listed time has its time of day: ls-style listings give only the date (midnight)
// for files older than six months, a time too rough to keep.
[[nodiscard]] constexpr bool listed_to_the_minute(std::optional<std::int64_t> listed)
{
    return listed && *listed % 86400 != 0;
}

// Whether the time a transfer was told back (`known`) is still the source's (`now`, as the
// server tells it exactly). A listed time is compared to the minute: ls-style listings leave the
// seconds out.
[[nodiscard]] constexpr bool same_source_time(std::int64_t known, bool listed, std::int64_t now)
{
    return listed ? now / 60 == known / 60 : now == known;
}

// One open, logged-in connection. Operations block the calling thread (callers run them on the
// blocking pool) and may be called from several threads at once; each session decides how they
// share its connection. The connection closes when the last owner releases the session.
class RemoteSession {
public:
    virtual ~RemoteSession() = default;

    [[nodiscard]] virtual SessionResult<std::vector<FileEntry>> list_dir(std::string const& path) = 0;
    // A listing that shows every link as a link, never as what it points to: what walks of whole
    // folders read, so that they never step through a link.
    [[nodiscard]] virtual SessionResult<std::vector<FileEntry>> list_dir_unfollowed(std::string const& path)
    {
        return list_dir(path);
    }
    // A complete copy replaces the target at once; a failed or paused one leaves the target as
    // it was and its partial data for a later attempt (downloads: at partial_path beside the
    // local file; uploads over an existing file: at partial_path beside the remote one, a new
    // file in place); a cancelled one removes that partial data.
    [[nodiscard]] virtual SessionResult<void> upload(std::string const& local_path, std::string const& remote_path,
        ProgressCallback const& progress, TransferPlan& plan) = 0;
    [[nodiscard]] virtual SessionResult<void> download(std::string const& remote_path, std::string const& local_path,
        ProgressCallback const& progress, TransferPlan& plan) = 0;
    // The same without resuming or keeping times.
    [[nodiscard]] SessionResult<void> upload(std::string const& local_path, std::string const& remote_path,
        ProgressCallback const& progress = {})
    {
        TransferPlan plan;
        return upload(local_path, remote_path, progress, plan);
    }
    [[nodiscard]] SessionResult<void> download(std::string const& remote_path, std::string const& local_path,
        ProgressCallback const& progress = {})
    {
        TransferPlan plan;
        return download(remote_path, local_path, progress, plan);
    }
    // Whether download_part works here: the server can send a file from an offset on.
    [[nodiscard]] virtual bool downloads_parts() const { return false; }
    // Copies one part of the remote file into `file` (a writer placed at the part's offset),
    // reporting the part's running total. The part must arrive whole: a file that ends before
    // it fails.
    [[nodiscard]] virtual SessionResult<void> download_part(std::string const& remote_path, FilePart const& part,
        LocalFileWriter& file, ProgressCallback const& progress)
    {
        (void)remote_path, (void)part, (void)file, (void)progress;
        return std::unexpected(std::string("this session cannot download a part of a file"));
    }
    [[nodiscard]] virtual SessionResult<void> make_dir(std::string const& path) = 0;
    [[nodiscard]] virtual SessionResult<void> rename(std::string const& from, std::string const& to) = 0;
    [[nodiscard]] virtual SessionResult<void> remove_entry(std::string const& path) = 0;
    [[nodiscard]] virtual SessionResult<FileEntry> stat(std::string const& path) = 0;
    // The folder the server puts this login in (its home), as an absolute path.
    [[nodiscard]] virtual SessionResult<std::string> home_dir() = 0;

    // Ends what blocks on the connection now, within about a second, and makes every later call
    // fail at once with "...: the connection was closed": disconnect, quit, and a stop asked of
    // a transfer on a session of its own. Safe from any thread.
    virtual void interrupt() { }
    // Whether the connection is gone (interrupted, silent past the stall limit, or ended by the
    // server or the network): its later calls fail, and only a new session reaches the server
    // again. This is how a caller tells a lost connection from a refused operation. Cheap, no I/O
    // with the server, safe from any thread. Sessions that reconnect by themselves (FTP: libcurl
    // opens a new control connection when the old one died) answer true only once interrupted.
    [[nodiscard]] virtual bool connection_lost() const { return false; }
    // Says something harmless to the server when the session has been idle for a while, so that
    // it stays open; does nothing otherwise. May block for up to the stall limit.
    virtual void keep_alive() { }
};

// The one test of whether an operation that just failed on `session` failed because its
// connection is gone: then a new session with the same parameters may succeed where this one
// cannot. Everything that reconnects asks this, never the failure's text.
[[nodiscard]] inline bool session_lost(RemoteSession const& session)
{
    return session.connection_lost();
}

}
