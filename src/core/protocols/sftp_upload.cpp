// The upload of an SFTP session: a large file goes over two channels of the connection, each
// with a window of its own, as two lanes that each write one part of the file.
#include "protocols/sftp_connection.hpp"
#include "protocols/sftp_session.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <expected>
#include <spdlog/spdlog.h>
#include <fcntl.h>
#include <limits>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace tamsel {

namespace {

// An upload refills its buffer once half of it is acknowledged, so twice the request size keeps
// at least a whole request size unacknowledged: enough to fill the server's channel window.
constexpr std::size_t k_upload_buffer_size = 2 * k_sftp_request_size;
// A channel moves at most the server's window (OpenSSH: 2 MiB) per round trip. Uploads at least
// this large go over two channels, each with a window of its own; below it the second channel's
// set-up costs more than it brings.
constexpr std::uint64_t k_two_channel_upload = 16ull << 20;
// ... but only this many uploads of one connection at a time: servers commonly allow 10 channels
// per connection (OpenSSH's MaxSessions), and listings and the other transfers need theirs.
constexpr int k_uploads_with_a_second_channel = 2;
// libssh2 writes packets of 30,000 bytes; with its request head and the file handle (at most
// 256 bytes) one takes at most this much of the window.
constexpr std::size_t k_write_packet = 30'000;
constexpr std::size_t k_write_packet_in_window = k_write_packet + 25 + 256;

// The part [from, to) of an upload that one channel writes, through a sliding window over the
// local file: [begin, sent) is handed to libssh2 and not yet acknowledged, [sent, end) is read and
// waits. libssh2 skips what it already sent, so each write call tops the pipeline up.
class UploadLane {
public:
    explicit UploadLane(SshConnection& connection)
        : m_channel(connection)
    {
    }

    [[nodiscard]] bool has_channel() const { return static_cast<bool>(m_channel); }
    // The failed step's message, after the last failed call of this lane's channel.
    [[nodiscard]] std::string failure(std::string_view message) const { return m_channel->failure(message); }
    // The upload went well: the channel may serve the next operation.
    void keep_channel() { m_channel.keep(); }

    // Opens the remote file and places this lane at `from`; false when the server refuses.
    bool open(std::string const& path, unsigned long flags, int local, std::uint64_t from, std::uint64_t to)
    {
        m_remote.emplace(*m_channel, path, flags, 0644, LIBSSH2_SFTP_OPENFILE);
        if (!*m_remote) {
            m_remote.reset();
            return false;
        }
        m_remote->call([&](LIBSSH2_SFTP_HANDLE* handle) {
            libssh2_sftp_seek64(handle, from);
            return 0;
        });
        m_local = local;
        m_next_read = from;
        m_acked_until = from;
        m_to = to;
        m_buffer.resize(k_upload_buffer_size);
        return true;
    }

    // Before the first step only: the lane then writes up to `to` instead.
    void extend_to(std::uint64_t to) { m_to = to; }

    [[nodiscard]] bool is_open() const { return m_remote.has_value(); }
    // Whether the last open failed because the file exists (OpenSSH says only "failure" for an
    // exclusive create of a name that is taken).
    [[nodiscard]] bool refused_as_existing() const
    {
        auto status = m_channel->fault().sftp_status;
        return status == LIBSSH2_FX_FAILURE || status == LIBSSH2_FX_FILE_ALREADY_EXISTS;
    }
    [[nodiscard]] SftpChannel& channel() { return *m_channel; }
    // Closes the remote file, so that it may be renamed or removed.
    void close_file() { m_remote.reset(); }

    // Closes the written file, first giving it a modification time when one is set: on its
    // handle (no path lookup) and in the close's round trip. False when the server could not
    // complete the file.
    bool finish(std::optional<std::int64_t> modified)
    {
        LIBSSH2_SFTP_ATTRIBUTES attrs {};
        if (modified) {
            attrs.flags = LIBSSH2_SFTP_ATTR_ACMODTIME;
            attrs.atime = static_cast<unsigned long>(*modified);
            attrs.mtime = static_cast<unsigned long>(*modified);
        }
        bool closed = m_remote->finish(modified ? &attrs : nullptr, window_bytes());
        m_remote.reset();
        return closed;
    }

    [[nodiscard]] bool done() const { return m_at_end && m_begin == m_end; }
    [[nodiscard]] std::uint64_t acked_until() const { return m_acked_until; }
    // Everything up to `to` confirmed: the next lane's part follows without a gap.
    [[nodiscard]] bool complete() const { return m_acked_until >= m_to; }

    // Reads ahead, hands libssh2 as much as the channel's window takes (so the call never waits
    // for window while another lane could move) and answers how many bytes the server confirmed.
    std::expected<std::size_t, std::string> step()
    {
        if (int error = fill(); error != 0)
            return std::unexpected(sftp_failure("read local file failed", SftpFault::from_os(error)));
        if (m_begin == m_end)
            return 0;
        std::size_t room = window_room();
        std::size_t count = std::min(m_end - m_begin, m_sent - m_begin + room);
        if (count == 0)
            count = std::min(m_end - m_begin, k_write_packet);
        ssize_t acknowledged = m_remote->call(
            [&](LIBSSH2_SFTP_HANDLE* handle) { return libssh2_sftp_write(handle, m_buffer.data() + m_begin, count); });
        if (acknowledged < 0)
            return std::unexpected(m_channel->failure("write remote file failed"));
        m_sent = std::max(m_sent, m_begin + count);
        advance(static_cast<std::size_t>(acknowledged));
        return static_cast<std::size_t>(acknowledged);
    }

    // After a stop: libssh2 may have sent only part of a packet, and the channel is only fit for
    // the close once everything handed over has gone out and been answered. Sends nothing new.
    void finish_in_flight()
    {
        while (m_sent > m_begin) {
            ssize_t acknowledged = m_remote->call([&](LIBSSH2_SFTP_HANDLE* handle) {
                return libssh2_sftp_write(handle, m_buffer.data() + m_begin, m_sent - m_begin);
            });
            if (acknowledged <= 0)
                return;
            advance(static_cast<std::size_t>(acknowledged));
        }
    }

    void cut_file_at(std::uint64_t size)
    {
        LIBSSH2_SFTP_ATTRIBUTES attrs {};
        attrs.flags = LIBSSH2_SFTP_ATTR_SIZE;
        attrs.filesize = size;
        m_remote->call([&](LIBSSH2_SFTP_HANDLE* handle) { return libssh2_sftp_fsetstat(handle, &attrs); });
    }

private:
    // Reads ahead into the buffer; 0, or the error number of a failed read.
    int fill()
    {
        if (!m_at_end && m_begin >= m_buffer.size() / 2) {
            std::memmove(m_buffer.data(), m_buffer.data() + m_begin, m_end - m_begin);
            m_end -= m_begin;
            m_sent -= m_begin;
            m_begin = 0;
        }
        while (!m_at_end && m_end < m_buffer.size()) {
            auto want = static_cast<std::size_t>(std::min<std::uint64_t>(m_buffer.size() - m_end, m_to - m_next_read));
            if (want == 0) {
                m_at_end = true;
                break;
            }
            ssize_t got = ::pread(m_local, m_buffer.data() + m_end, want, static_cast<off_t>(m_next_read));
            if (got < 0 && errno == EINTR)
                continue;
            if (got < 0)
                return errno;
            if (got == 0)
                m_at_end = true;
            m_end += static_cast<std::size_t>(got);
            m_next_read += static_cast<std::uint64_t>(got);
        }
        return 0;
    }

    unsigned long window_bytes()
    {
        return m_channel->call(
            [](LIBSSH2_SFTP* sftp) { return libssh2_channel_window_write(libssh2_sftp_get_channel(sftp)); });
    }

    std::size_t window_room() { return window_bytes() / k_write_packet_in_window * k_write_packet; }

    void advance(std::size_t acknowledged)
    {
        m_begin += acknowledged;
        m_acked_until += acknowledged;
    }

    OperationChannel m_channel;
    std::optional<SftpHandle> m_remote;
    std::vector<char> m_buffer;
    std::size_t m_begin { 0 };
    std::size_t m_sent { 0 };
    std::size_t m_end { 0 };
    bool m_at_end { false };
    int m_local { -1 };
    std::uint64_t m_next_read { 0 };
    std::uint64_t m_acked_until { 0 };
    std::uint64_t m_to { 0 };
};

// A connection's leave for one upload to use a second channel, given back when the upload ends.
class SecondChannelPermit {
public:
    explicit SecondChannelPermit(SshConnection& connection)
        : m_connection(connection)
        , m_granted(connection.take_second_channel(k_uploads_with_a_second_channel))
    {
    }
    ~SecondChannelPermit()
    {
        if (m_granted)
            m_connection.give_back_second_channel();
    }
    SecondChannelPermit(SecondChannelPermit const&) = delete;
    SecondChannelPermit& operator=(SecondChannelPermit const&) = delete;

    [[nodiscard]] bool granted() const { return m_granted; }

private:
    SshConnection& m_connection;
    bool m_granted;
};

// Why a staged upload did not replace its target: `refused` when the server would not move the
// old file aside at all (it may still take a write in place).
struct NotPlaced {
    std::string message;
    bool refused { false };
};

bool rename_on(SftpChannel& channel, std::string const& from, std::string const& to)
{
    return channel.call([&](LIBSSH2_SFTP* sftp) {
        return libssh2_sftp_rename_ex(sftp, from.data(), static_cast<unsigned>(from.size()), to.data(),
            static_cast<unsigned>(to.size()), LIBSSH2_SFTP_RENAME_OVERWRITE | LIBSSH2_SFTP_RENAME_ATOMIC | LIBSSH2_SFTP_RENAME_NATIVE);
    }) == 0;
}

bool unlink_on(SftpChannel& channel, std::string const& path)
{
    return channel.call([&](LIBSSH2_SFTP* sftp) {
        return libssh2_sftp_unlink_ex(sftp, path.data(), static_cast<unsigned>(path.size()));
    }) == 0;
}

// Puts the complete upload at `staged` in place of `target`. SFTP version 3 renames only onto a
// free name (OpenSSH refuses an existing one, and libssh2 1.10 offers no posix-rename), so the
// old file steps aside first and comes back if the new one cannot take its place.
std::expected<void, NotPlaced> put_in_place(SftpChannel& channel, std::string const& staged, std::string const& target)
{
    auto backup = hidden_beside(target, ".tamsel-old");
    bool aside = rename_on(channel, target, backup);
    // A backup left by an earlier attempt that died is in the way.
    if (!aside && channel.fault().sftp_status == LIBSSH2_FX_FAILURE && unlink_on(channel, backup))
        aside = rename_on(channel, target, backup);
    auto status = channel.fault().sftp_status;
    if (!aside && status != LIBSSH2_FX_NO_SUCH_FILE)
        return std::unexpected(NotPlaced { channel.failure("rename failed"), true });
    if (!rename_on(channel, staged, target)) {
        auto failed = channel.failure("rename failed");
        if (aside)
            rename_on(channel, backup, target);
        return std::unexpected(NotPlaced { std::move(failed), false });
    }
    if (aside)
        unlink_on(channel, backup);
    return {};
}

// After a stop the lanes' writes in flight end, and a file written by several lanes is cut where
// the part that arrived without a gap ends: what is left is a prefix of the local file.
void settle_stopped_upload(std::vector<std::unique_ptr<UploadLane>> const& lanes)
{
    for (auto const& lane : lanes)
        lane->finish_in_flight();
    if (lanes.size() < 2)
        return;
    std::uint64_t prefix = 0;
    for (auto const& lane : lanes) {
        prefix = lane->acked_until();
        if (!lane->complete())
            break;
    }
    lanes.front()->cut_file_at(prefix);
}

}

SessionResult<void> SftpSession::upload(std::string const& local_path, std::string const& remote_path,
    ProgressCallback const& progress, TransferPlan& plan)
{
    return run_job<void>("upload", [&]() -> SessionResult<void> {
        UniqueFd local(::open(local_path.c_str(), O_RDONLY | O_CLOEXEC));
        struct stat info {};
        // A folder opens for reading too, but would only fail after the remote file is truncated.
        int local_error = !local                          ? errno
            : ::fstat(local.get(), &info) != 0 ? errno
            : S_ISDIR(info.st_mode)            ? EISDIR
                                               : 0;
        if (local_error != 0)
            return sftp_fails(sftp_failure("open local file failed", SftpFault::from_os(local_error)));
        auto size = static_cast<std::uint64_t>(info.st_size);
        plan.source_size = size;
        plan.source_modified = static_cast<std::int64_t>(info.st_mtime);
        // A server that cannot rename over a file gets the file written in place instead, once.
        for (;;) {
            bool rename_refused = false;
            auto outcome = upload_once(local.get(), size, remote_path, progress, plan, rename_refused);
            if (!rename_refused)
                return outcome;
            spdlog::info("SFTP upload: the server cannot replace {} by a rename; writing it in place", remote_path);
            plan.way = UploadWay::InPlace;
            plan.resume_from = 0;
        }
    });
}

SessionResult<void> SftpSession::upload_once(int local, std::uint64_t size, std::string const& remote_path,
    ProgressCallback const& progress, TransferPlan& plan, bool& rename_refused)
{
    // Declared first: given back only once the second channel is closed.
    std::optional<SecondChannelPermit> permit;
    std::vector<std::unique_ptr<UploadLane>> lanes;
    lanes.push_back(std::make_unique<UploadLane>(*m_connection));
    auto& first = *lanes.front();
    if (!first.has_channel())
        return sftp_fails(first.failure(k_subsystem_failed));

    constexpr auto to_end = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t from = plan.way != UploadWay::Undecided && plan.resume_from <= size ? plan.resume_from : 0;
    if (plan.way == UploadWay::Undecided) {
        // A new file is written in place: its exclusive create costs no more than any open. An
        // existing one is written beside it and renamed over it once complete.
        if (first.open(remote_path, LIBSSH2_FXF_WRITE | LIBSSH2_FXF_CREAT | LIBSSH2_FXF_EXCL, local, 0, to_end))
            plan.way = UploadWay::InPlace;
        else if (!first.refused_as_existing())
            return sftp_fails(first.failure("create remote file failed"));
        else {
            // Only a plain file is replaced by a rename: a folder is refused as before, and a
            // link is written through, in place.
            LIBSSH2_SFTP_ATTRIBUTES attrs {};
            int rc = first.channel().call([&](LIBSSH2_SFTP* sftp) {
                return libssh2_sftp_stat_ex(sftp, remote_path.data(), static_cast<unsigned>(remote_path.size()),
                    LIBSSH2_SFTP_LSTAT, &attrs);
            });
            bool typed = rc == 0 && (attrs.flags & LIBSSH2_SFTP_ATTR_PERMISSIONS);
            if (typed && LIBSSH2_SFTP_S_ISDIR(attrs.permissions))
                return sftp_fails(sftp_failure("create remote file failed", SftpFault::from_os(EISDIR)));
            if (plan.new_only) {
                FileEntry there;
                there.path = remote_path;
                if (rc == 0 && (attrs.flags & LIBSSH2_SFTP_ATTR_SIZE))
                    there.size = attrs.filesize;
                if (rc == 0 && (attrs.flags & LIBSSH2_SFTP_ATTR_ACMODTIME))
                    there.modified = static_cast<std::int64_t>(attrs.mtime);
                plan.existing = std::move(there);
                return std::unexpected(std::string("create remote file failed: the file exists"));
            }
            plan.way = typed && LIBSSH2_SFTP_S_ISLNK(attrs.permissions) ? UploadWay::InPlace : UploadWay::Staged;
        }
    }
    auto write_path = plan.way == UploadWay::Staged ? partial_path(remote_path) : remote_path;
    if (!first.is_open()) {
        unsigned long flags = LIBSSH2_FXF_WRITE | LIBSSH2_FXF_CREAT | (from == 0 ? LIBSSH2_FXF_TRUNC : 0);
        if (!first.open(write_path, flags, local, from, to_end))
            return sftp_fails(first.failure("create remote file failed"));
    }
    if (from == 0 && size >= k_two_channel_upload)
        permit.emplace(*m_connection);
    if (permit && permit->granted()) {
        first.extend_to(size / 2);
        // A server that refuses a second channel or a second open gets the whole file on one.
        auto second = std::make_unique<UploadLane>(*m_connection);
        if (second->has_channel() && second->open(write_path, LIBSSH2_FXF_WRITE, local, size / 2, to_end))
            lanes.push_back(std::move(second));
        else
            first.extend_to(to_end);
    }

    auto stop = ProgressControl::Continue;
    ProgressCallback watched = [&](std::uint64_t total) {
        stop = progress ? progress(total) : ProgressControl::Continue;
        return stop;
    };
    std::uint64_t total = from;
    for (;;) {
        bool moving = false;
        for (auto const& lane : lanes) {
            if (lane->done())
                continue;
            moving = true;
            auto acknowledged = lane->step();
            if (!acknowledged)
                return sftp_fails(acknowledged.error());
            // The server confirms packets of 30,000 bytes; report in pieces of at most 64 KiB.
            for (auto left = static_cast<std::uint64_t>(*acknowledged); left > 0;) {
                auto piece = std::min<std::uint64_t>(left, k_sftp_progress_chunk);
                left -= piece;
                total += piece;
                if (auto go_on = stop_check<void>(watched, total); !go_on) {
                    settle_stopped_upload(lanes);
                    // A cancelled upload leaves nothing behind; a paused one its part for later.
                    if (stop == ProgressControl::Cancel) {
                        for (auto const& each : lanes)
                            each->close_file();
                        first.channel().call([&](LIBSSH2_SFTP* sftp) {
                            return libssh2_sftp_unlink_ex(sftp, write_path.data(), static_cast<unsigned>(write_path.size()));
                        });
                    }
                    return go_on;
                }
            }
        }
        if (!moving)
            break;
    }
    auto modified = plan.keep_time ? plan.source_modified : std::nullopt;
    for (auto const& lane : lanes) {
        if (!lane->finish(lane.get() == &first ? modified : std::nullopt))
            return sftp_fails(lane->failure("write remote file failed"));
    }
    if (plan.way == UploadWay::Staged) {
        auto placed = put_in_place(first.channel(), write_path, remote_path);
        if (!placed) {
            rename_refused = placed.error().refused;
            if (rename_refused) {
                first.channel().call([&](LIBSSH2_SFTP* sftp) {
                    return libssh2_sftp_unlink_ex(sftp, write_path.data(), static_cast<unsigned>(write_path.size()));
                });
            }
            return sftp_fails(std::move(placed.error().message));
        }
    }
    for (auto const& lane : lanes)
        lane->keep_channel();
    return {};
}

}
