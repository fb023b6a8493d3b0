// The operations of an SFTP session other than the upload (sftp_upload.cpp): each on an SFTP
// channel of its own (the session's spare one when it has it), so operations of one session run
// side by side.
#include "platform/local_file_writer.hpp"
#include "platform/utf8.hpp"
#include "protocols/sftp_connection.hpp"
#include "protocols/sftp_session.hpp"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

namespace tamsel {

namespace {

constexpr std::size_t k_name_buffer = 4096;

std::optional<std::uint64_t> size_of(LIBSSH2_SFTP_ATTRIBUTES const& attrs)
{
    if (attrs.flags & LIBSSH2_SFTP_ATTR_SIZE)
        return attrs.filesize;
    return std::nullopt;
}

std::optional<std::int64_t> modified_of(LIBSSH2_SFTP_ATTRIBUTES const& attrs)
{
    if (attrs.flags & LIBSSH2_SFTP_ATTR_ACMODTIME)
        return static_cast<std::int64_t>(attrs.mtime);
    return std::nullopt;
}

bool is_dir(LIBSSH2_SFTP_ATTRIBUTES const& attrs)
{
    return (attrs.flags & LIBSSH2_SFTP_ATTR_PERMISSIONS) && LIBSSH2_SFTP_S_ISDIR(attrs.permissions);
}

bool is_symlink(LIBSSH2_SFTP_ATTRIBUTES const& attrs)
{
    return (attrs.flags & LIBSSH2_SFTP_ATTR_PERMISSIONS) && LIBSSH2_SFTP_S_ISLNK(attrs.permissions);
}

std::string join_remote(std::string const& dir, std::string const& name)
{
    if (!dir.empty() && dir.back() == '/')
        return dir + name;
    return dir + "/" + name;
}

std::string last_component(std::string_view path)
{
    while (!path.empty() && path.back() == '/')
        path.remove_suffix(1);
    auto slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// A local file's failure: the step, and what the system said.
std::string local_failure(std::string_view step, OsError error)
{
    return fmt::format("{}: {}", sftp_failure(step, SftpFault::from_os(error.code)), error.message());
}

// Writes what was read to the local file; a stop its report answered ends with the stop's text.
SessionResult<void> write_local(LocalFileWriter& file, char const* data, std::size_t size, ProgressCallback const& progress)
{
    auto written = file.write(data, size, progress);
    if (written)
        return {};
    if (auto const* stop = std::get_if<TransferStop>(&written.error()))
        return sftp_fails(std::string(stop_message(*stop)));
    return sftp_fails(local_failure("write local file failed", std::get<OsError>(written.error())));
}

// A file whose size is not the one it had when the transfer began.
std::string changed_size(std::string_view step, std::uint64_t before, std::uint64_t now)
{
    return fmt::format("{}: the file changed size during the transfer ({} bytes when it began, {} now)", step, before, now);
}

}

SessionResult<std::vector<FileEntry>> SftpSession::list_dir(std::string const& path)
{
    using Entries = std::vector<FileEntry>;
    return run_job<Entries>("list", [&]() -> SessionResult<Entries> {
        OperationChannel channel(*m_connection);
        if (!channel)
            return sftp_fails<Entries>(channel->failure(k_subsystem_failed));
        SftpHandle dir(*channel, path, 0, 0, LIBSSH2_SFTP_OPENDIR);
        if (!dir)
            return sftp_fails<Entries>(channel->failure("readdir failed"));
        Entries entries;
        std::vector<char> name(k_name_buffer);
        for (;;) {
            LIBSSH2_SFTP_ATTRIBUTES attrs {};
            int length = dir.call([&](LIBSSH2_SFTP_HANDLE* handle) {
                return libssh2_sftp_readdir_ex(handle, name.data(), name.size(), nullptr, 0, &attrs);
            });
            if (length < 0)
                return sftp_fails<Entries>(channel->failure("readdir failed"));
            if (length == 0)
                break;
            std::string_view raw(name.data(), static_cast<std::size_t>(length));
            if (raw == "." || raw == "..")
                continue;
            FileEntry entry;
            entry.name = to_valid_utf8(raw);
            entry.path = join_remote(path, entry.name);
            entry.kind = is_dir(attrs) ? EntryKind::Dir : is_symlink(attrs) ? EntryKind::Symlink : EntryKind::File;
            entry.size = size_of(attrs);
            entry.modified = modified_of(attrs);
            entries.push_back(std::move(entry));
        }
        channel.keep();
        return entries;
    });
}

SessionResult<FileEntry> SftpSession::stat(std::string const& path)
{
    return run_job<FileEntry>("stat", [&]() -> SessionResult<FileEntry> {
        OperationChannel channel(*m_connection);
        if (!channel)
            return sftp_fails<FileEntry>(channel->failure(k_subsystem_failed));
        LIBSSH2_SFTP_ATTRIBUTES attrs {};
        int rc = channel->call([&](LIBSSH2_SFTP* sftp) {
            return libssh2_sftp_stat_ex(sftp, path.data(), static_cast<unsigned>(path.size()), LIBSSH2_SFTP_STAT, &attrs);
        });
        if (rc != 0)
            return sftp_fails<FileEntry>(channel->failure("stat failed"));
        FileEntry entry;
        entry.name = last_component(path);
        entry.path = path;
        entry.kind = is_dir(attrs) ? EntryKind::Dir : EntryKind::File;
        entry.size = size_of(attrs);
        entry.modified = modified_of(attrs);
        channel.keep();
        return entry;
    });
}

SessionResult<std::string> SftpSession::home_dir()
{
    return run_job<std::string>("home", [&]() -> SessionResult<std::string> {
        OperationChannel channel(*m_connection);
        if (!channel)
            return sftp_fails<std::string>(channel->failure(k_subsystem_failed));
        // The server resolves "." against the folder it starts the login in.
        std::vector<char> target(k_name_buffer);
        int length = channel->call([&](LIBSSH2_SFTP* sftp) {
            return libssh2_sftp_symlink_ex(sftp, ".", 1, target.data(), static_cast<unsigned>(target.size()),
                LIBSSH2_SFTP_REALPATH);
        });
        if (length <= 0)
            return sftp_fails<std::string>(channel->failure("realpath failed"));
        channel.keep();
        return to_valid_utf8(std::string_view(target.data(), static_cast<std::size_t>(length)));
    });
}

SessionResult<void> SftpSession::make_dir(std::string const& path)
{
    return run_job<void>("mkdir", [&]() -> SessionResult<void> {
        OperationChannel channel(*m_connection);
        if (!channel)
            return sftp_fails(channel->failure(k_subsystem_failed));
        int rc = channel->call([&](LIBSSH2_SFTP* sftp) {
            return libssh2_sftp_mkdir_ex(sftp, path.data(), static_cast<unsigned>(path.size()), 0755);
        });
        if (rc == 0) {
            channel.keep();
            return {};
        }
        auto failed = channel->failure("mkdir failed");
        // Version 3 servers (OpenSSH) answer a plain "failure" for a name that is taken; a look
        // at the path tells the user why.
        LIBSSH2_SFTP_ATTRIBUTES attrs {};
        if (failed == "mkdir failed" && channel->call([&](LIBSSH2_SFTP* sftp) {
                return libssh2_sftp_stat_ex(sftp, path.data(), static_cast<unsigned>(path.size()), LIBSSH2_SFTP_LSTAT, &attrs);
            }) == 0)
            failed = fmt::format("mkdir failed: {}", k_already_exists);
        return sftp_fails(std::move(failed));
    });
}

SessionResult<void> SftpSession::rename(std::string const& from, std::string const& to)
{
    return run_job<void>("rename", [&]() -> SessionResult<void> {
        OperationChannel channel(*m_connection);
        if (!channel)
            return sftp_fails(channel->failure(k_subsystem_failed));
        int rc = channel->call([&](LIBSSH2_SFTP* sftp) {
            return libssh2_sftp_rename_ex(sftp, from.data(), static_cast<unsigned>(from.size()), to.data(),
                static_cast<unsigned>(to.size()),
                LIBSSH2_SFTP_RENAME_OVERWRITE | LIBSSH2_SFTP_RENAME_ATOMIC | LIBSSH2_SFTP_RENAME_NATIVE);
        });
        if (rc != 0)
            return sftp_fails(channel->failure("rename failed"));
        channel.keep();
        return {};
    });
}

SessionResult<void> SftpSession::remove_entry(std::string const& path)
{
    return run_job<void>("delete", [&]() -> SessionResult<void> {
        OperationChannel channel(*m_connection);
        if (!channel)
            return sftp_fails(channel->failure(k_subsystem_failed));
        auto length = static_cast<unsigned>(path.size());
        // Whatever made the file removal fail, the path may still be an empty folder.
        if (channel->call([&](LIBSSH2_SFTP* sftp) { return libssh2_sftp_unlink_ex(sftp, path.data(), length); }) == 0
            || channel->call([&](LIBSSH2_SFTP* sftp) { return libssh2_sftp_rmdir_ex(sftp, path.data(), length); }) == 0) {
            channel.keep();
            return {};
        }
        return sftp_fails(channel->failure("delete failed"));
    });
}

SessionResult<void> SftpSession::download(std::string const& remote_path, std::string const& local_path,
    ProgressCallback const& progress, TransferPlan& plan)
{
    return run_job<void>("download", [&]() -> SessionResult<void> {
        OperationChannel channel(*m_connection);
        if (!channel)
            return sftp_fails(channel->failure(k_subsystem_failed));
        SftpHandle remote(*channel, remote_path, LIBSSH2_FXF_READ, 0, LIBSSH2_SFTP_OPENFILE);
        if (!remote)
            return sftp_fails(channel->failure("open remote file failed"));
        std::uint64_t const from = plan.resume_from;
        if (from > 0) {
            remote.call([&](LIBSSH2_SFTP_HANDLE* handle) {
                libssh2_sftp_seek64(handle, from);
                return 0;
            });
        }
        // The size is asked for together with the first reads, not a round trip before them.
        LIBSSH2_SFTP_ATTRIBUTES attrs {};
        auto fstat = [&](LIBSSH2_SFTP_HANDLE* handle) { return libssh2_sftp_fstat_ex(handle, &attrs, 0); };
        int stat_result = remote.send_only(fstat);
        std::vector<char> buffer(k_sftp_request_size);
        ssize_t got = remote.call(
            [&](LIBSSH2_SFTP_HANDLE* handle) { return libssh2_sftp_read(handle, buffer.data(), k_sftp_first_read); });
        std::string read_failure = got < 0 ? channel->failure("read remote file failed") : std::string();
        if (stat_result == LIBSSH2_ERROR_EAGAIN)
            stat_result = remote.call(fstat);
        bool stated = stat_result == 0;
        // Some servers open a folder for reading; failing here keeps the local file intact.
        if (stated && is_dir(attrs))
            return sftp_fails(sftp_failure("open remote file failed", SftpFault::from_os(EISDIR)));
        if (got < 0)
            return sftp_fails(std::move(read_failure));
        // The size the file had when opened: reading stops there instead of asking once more
        // for the end (libssh2 follows a short read with another request, a round trip for a
        // small file).
        auto size = stated ? size_of(attrs) : std::nullopt;
        auto modified = stated ? modified_of(attrs) : std::nullopt;
        plan.source_size = size;
        plan.source_modified = modified;
        if (size && *size < from)
            return sftp_fails(changed_size("read remote file failed", from, *size));
        // Written under a hidden name and put in place only once complete: a good copy at the
        // local path survives whatever happens to this one.
        auto place = download_place(local_path);
        auto const& partial = place.written;
        auto local = from > 0 ? LocalFileWriter::open_at(partial, from) : LocalFileWriter::create(partial);
        if (!local)
            return sftp_fails(local_failure("create local file failed", local.error()));
        auto stop = ProgressControl::Continue;
        ProgressCallback report = [&](std::uint64_t written) {
            stop = progress ? progress(from + written) : ProgressControl::Continue;
            return stop;
        };
        auto at = [&] { return from + local->written(); };
        auto ended = [&](SessionResult<void> failed) {
            // A cancelled download leaves nothing behind; any other end keeps its part for later.
            if (stop == ProgressControl::Cancel && place.staged)
                ::unlink(partial.c_str());
            return failed;
        };

        for (;;) {
            if (got < 0)
                return sftp_fails(channel->failure("read remote file failed"));
            if (got == 0) {
                // A file that shrank while it was read ends early; it must not pass for complete.
                if (size && at() < *size)
                    return sftp_fails(fmt::format("read remote file failed: the file ended after {} of the {} bytes the server reported",
                        at(), *size));
                break;
            }
            auto count = static_cast<std::size_t>(got);
            // More than the file had when opened: it grew meanwhile.
            if (size && count > *size - at())
                return sftp_fails(changed_size("read remote file failed", *size, at() + count));
            if (auto written = write_local(*local, buffer.data(), count, report); !written)
                return ended(written);
            std::size_t want = buffer.size();
            if (size) {
                if (at() >= *size)
                    break;
                want = static_cast<std::size_t>(std::min<std::uint64_t>(want, *size - at()));
            }
            got = remote.call([&](LIBSSH2_SFTP_HANDLE* handle) { return libssh2_sftp_read(handle, buffer.data(), want); });
        }
        // A file read over several round trips may have changed after its size was taken; one
        // more look costs a round trip that a small file, read in one, does without.
        if (size && at() > k_sftp_first_read) {
            LIBSSH2_SFTP_ATTRIBUTES now {};
            if (remote.call([&](LIBSSH2_SFTP_HANDLE* handle) { return libssh2_sftp_fstat_ex(handle, &now, 0); }) == 0
                && size_of(now) && *size_of(now) != *size)
                return sftp_fails(changed_size("read remote file failed", *size, *size_of(now)));
        }
        if (auto closed = local->close(); !closed)
            return sftp_fails(local_failure("write local file failed", closed.error()));
        remote.close_later();
        channel.keep();
        if (!place.staged)
            return {};
        if (plan.keep_time && modified) {
            if (auto set = set_modified_time(partial, *modified); !set)
                return sftp_fails(local_failure("write local file failed", set.error()));
        }
        if (auto placed = replace_with(partial, place.target); !placed)
            return sftp_fails(local_failure("write local file failed", placed.error()));
        return {};
    });
}

SessionResult<void> SftpSession::download_part(std::string const& remote_path, FilePart const& part,
    LocalFileWriter& file, ProgressCallback const& progress)
{
    return run_job<void>("download", [&]() -> SessionResult<void> {
        OperationChannel channel(*m_connection);
        if (!channel)
            return sftp_fails(channel->failure(k_subsystem_failed));
        SftpHandle remote(*channel, remote_path, LIBSSH2_FXF_READ, 0, LIBSSH2_SFTP_OPENFILE);
        if (!remote)
            return sftp_fails(channel->failure("open remote file failed"));
        remote.call([&](LIBSSH2_SFTP_HANDLE* handle) {
            libssh2_sftp_seek64(handle, part.offset);
            return 0;
        });
        std::vector<char> buffer(k_sftp_request_size);
        while (file.written() < part.length) {
            // Never more than the part: libssh2 reads ahead by four times what is asked for.
            auto want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), part.length - file.written()));
            ssize_t got = remote.call([&](LIBSSH2_SFTP_HANDLE* handle) { return libssh2_sftp_read(handle, buffer.data(), want); });
            if (got < 0)
                return sftp_fails(channel->failure("read remote file failed"));
            if (got == 0)
                return sftp_fails(fmt::format("read remote file failed: the file ended after {} of the {} bytes the server reported",
                    part.offset + file.written(), part.file_size));
            if (auto written = write_local(file, buffer.data(), static_cast<std::size_t>(got), progress); !written)
                return written;
        }
        channel.keep();
        return {};
    });
}

}
