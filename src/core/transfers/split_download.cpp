/*
 * Downloads one file over several sessions that share a cursor: work() repeatedly takes the next
 * byte range, copies it to its offset in the local file and records how much arrived. Progress
 * from the parts meets in moved(), which adds it up for the task's callback and halts the other
 * parts on a stop. outcome() and prefix() give their final answers once the work() calls have
 * returned.
 */
#include "transfers/split_download.hpp"

#include <algorithm>
#include <exception>

namespace tamsel {

SplitDownload::SplitDownload(std::string remote_path, std::uint64_t size, std::size_t parts,
    LocalFileWriter const& file, ProgressCallback progress)
    : m_remote_path(std::move(remote_path))
    , m_size(size)
    , m_part_size((size + std::max<std::size_t>(parts, 1) - 1) / std::max<std::size_t>(parts, 1))
    , m_file(file)
    , m_progress(std::move(progress))
{
}

std::optional<FilePart> SplitDownload::next_part()
{
    std::lock_guard lock(m_mutex);
    if (m_halted || m_next_offset >= m_size)
        return std::nullopt;
    // The part size is rounded up: 10 bytes in 3 parts give (10 + 2) / 3 = 4, so the parts are 4,
    // 4 and 2, the last cut to what is left.
    FilePart part { m_next_offset, std::min(m_part_size, m_size - m_next_offset), m_size };
    m_next_offset += part.length;
    return part;
}

ProgressControl SplitDownload::moved(std::uint64_t bytes)
{
    // The task's callback runs under this lock, so the totals it sees only grow.
    std::lock_guard lock(m_mutex);
    // After a halt the other parts are told Cancel even if the task was paused; m_stop keeps the
    // real reason.
    if (m_halted)
        return ProgressControl::Cancel;
    m_moved += bytes;
    auto control = m_progress ? m_progress(m_moved) : ProgressControl::Continue;
    if (control != ProgressControl::Continue) {
        m_halted = true;
        m_stop = control == ProgressControl::Pause ? TransferStop::Paused : TransferStop::Cancelled;
    }
    return control;
}

bool SplitDownload::work(RemoteSession& session)
{
    while (auto part = next_part()) {
        auto writer = m_file.part_at(part->offset);
        std::uint64_t reported = 0;
        bool told_to_stop = false;
        ProgressCallback report = [&](std::uint64_t part_total) {
            // part_total counts from the part's start, so only the difference is passed on: totals
            // of 5 and then 8 add 5 and 3.
            auto control = moved(part_total - reported);
            reported = part_total;
            told_to_stop = control != ProgressControl::Continue;
            return control;
        };
        SessionResult<void> copied;
        // A throwing session fails its part, never the thread the part runs on.
        try {
            copied = session.download_part(m_remote_path, *part, writer, report);
        } catch (std::exception const& error) {
            copied = std::unexpected(std::string(error.what()));
        }
        // Released at the end of each pass, before next_part locks the same mutex.
        std::lock_guard lock(m_mutex);
        m_parts.insert_or_assign(part->offset, std::pair(part->length, copied ? part->length : writer.written()));
        if (!copied) {
            // A part stopped on this download's word is not a failure, and its session is fine.
            if (told_to_stop)
                return true;
            // The first failure is the download's; a later one may only follow from it.
            if (!m_halted) {
                m_halted = true;
                m_failure = std::move(copied.error());
            }
            return false;
        }
        m_done += part->length;
    }
    return true;
}

SessionResult<void> SplitDownload::outcome() const
{
    std::lock_guard lock(m_mutex);
    if (m_failure)
        return std::unexpected(*m_failure);
    if (m_stop)
        return std::unexpected(std::string(stop_message(*m_stop)));
    if (m_done < m_size)
        return std::unexpected(std::string("the download ended before all its parts arrived"));
    return {};
}

std::optional<TransferStop> SplitDownload::stopped() const
{
    std::lock_guard lock(m_mutex);
    return m_stop;
}

std::uint64_t SplitDownload::prefix() const
{
    std::lock_guard lock(m_mutex);
    std::uint64_t end = 0;
    for (auto const& [offset, part] : m_parts) {
        if (offset != end)
            break;
        // Parts of 4 bytes with 4, 1 and 4 written give 4 + 1 = 5: the short second part ends the
        // run, whatever arrived after it.
        end += part.second;
        if (part.second < part.first)
            break;
    }
    return end;
}

}
