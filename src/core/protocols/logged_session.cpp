/*
 * Operations run the inner session's call between a start line and a closing line in the
 * connection's log. The order matters: a SessionLogScope opens first, so that what the inner
 * session writes during the call goes to the same writer; then comes the start line, then the
 * inner call, and last logged(), which writes how it ended and hands the result back unchanged.
 * Listings share one path through listed(), and keep-alives run in the scope without adding a line
 * here.
 */
#include "protocols/logged_session.hpp"

#include <fmt/format.h>

namespace tamsel {

LoggedSession::LoggedSession(std::shared_ptr<RemoteSession> inner, SessionLogWriter log, std::string ok_status)
    : m_inner(std::move(inner))
    , m_log(std::move(log))
    , m_ok_status(std::move(ok_status))
{
}

// Takes the finished result by value and returns it, so callers can end with `return logged(...)`.
// A failure is written whatever the other settings; a finished transfer gets its own wording and
// never the status; any other success writes a line only when m_ok_status is set.
template<typename T>
SessionResult<T> LoggedSession::logged(std::string const& what, SessionResult<T> result, bool transfer) const
{
    if (!result)
        m_log.error(fmt::format("{} failed: {}", what, result.error()));
    else if (transfer)
        m_log.info(fmt::format("{} finished", what));
    else if (!m_ok_status.empty())
        m_log.reply(fmt::format("{}: {}", what, m_ok_status));
    return result;
}

template<typename List>
SessionResult<std::vector<FileEntry>> LoggedSession::listed(std::string const& path, List&& list)
{
    SessionLogScope scope(m_log);
    auto what = fmt::format("list {}", path);
    m_log.info(what);
    auto entries = list();
    // The count joins the text only on success, so three entries in /a close as "list /a (3
    // entries)" and a failure as "list /a failed: ...".
    if (entries)
        what += fmt::format(" ({} entries)", entries->size());
    return logged(what, std::move(entries));
}

SessionResult<std::vector<FileEntry>> LoggedSession::list_dir(std::string const& path)
{
    return listed(path, [&] { return m_inner->list_dir(path); });
}

SessionResult<std::vector<FileEntry>> LoggedSession::list_dir_unfollowed(std::string const& path)
{
    return listed(path, [&] { return m_inner->list_dir_unfollowed(path); });
}

namespace {

// "... started", or "... started at byte N" when it goes on after an earlier attempt's bytes.
std::string started(std::string const& what, TransferPlan const& plan)
{
    return plan.resume_from > 0 ? fmt::format("{} started at byte {}", what, plan.resume_from) : what + " started";
}

}

SessionResult<void> LoggedSession::upload(std::string const& local_path, std::string const& remote_path,
    ProgressCallback const& progress, TransferPlan& plan)
{
    SessionLogScope scope(m_log);
    auto what = fmt::format("upload {} to {}", local_path, remote_path);
    // The plan is read before the inner call, which receives it by reference and may change it.
    m_log.info(started(what, plan));
    return logged(what, m_inner->upload(local_path, remote_path, progress, plan), true);
}

SessionResult<void> LoggedSession::download(std::string const& remote_path, std::string const& local_path,
    ProgressCallback const& progress, TransferPlan& plan)
{
    SessionLogScope scope(m_log);
    auto what = fmt::format("download {} to {}", remote_path, local_path);
    m_log.info(started(what, plan));
    return logged(what, m_inner->download(remote_path, local_path, progress, plan), true);
}

SessionResult<void> LoggedSession::download_part(std::string const& remote_path, FilePart const& part,
    LocalFileWriter& file, ProgressCallback const& progress)
{
    SessionLogScope scope(m_log);
    // The second number is the first byte after the part: offset 100 and length 50 are written as
    // 100-150.
    auto what = fmt::format("download {} bytes {}-{} of {}", remote_path, part.offset, part.offset + part.length, part.file_size);
    m_log.info(what + " started");
    return logged(what, m_inner->download_part(remote_path, part, file, progress), true);
}

SessionResult<void> LoggedSession::make_dir(std::string const& path)
{
    SessionLogScope scope(m_log);
    auto what = fmt::format("mkdir {}", path);
    m_log.info(what);
    return logged(what, m_inner->make_dir(path));
}

SessionResult<void> LoggedSession::rename(std::string const& from, std::string const& to)
{
    SessionLogScope scope(m_log);
    auto what = fmt::format("rename {} to {}", from, to);
    m_log.info(what);
    return logged(what, m_inner->rename(from, to));
}

SessionResult<void> LoggedSession::remove_entry(std::string const& path)
{
    SessionLogScope scope(m_log);
    auto what = fmt::format("delete {}", path);
    m_log.info(what);
    return logged(what, m_inner->remove_entry(path));
}

SessionResult<FileEntry> LoggedSession::stat(std::string const& path)
{
    SessionLogScope scope(m_log);
    auto what = fmt::format("stat {}", path);
    m_log.info(what);
    return logged(what, m_inner->stat(path));
}

SessionResult<std::string> LoggedSession::home_dir()
{
    SessionLogScope scope(m_log);
    // The path is known only from the answer, so the start line goes without it.
    m_log.info("home folder");
    auto home = m_inner->home_dir();
    return logged(home ? fmt::format("home folder {}", *home) : std::string("home folder"), std::move(home));
}

void LoggedSession::keep_alive()
{
    SessionLogScope scope(m_log);
    m_inner->keep_alive();
}

}
