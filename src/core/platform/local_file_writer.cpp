#include "platform/local_file_writer.hpp"

#include <algorithm>
#include <fcntl.h>
#include <unistd.h>

namespace tamsel {

OsResult<LocalFileWriter> LocalFileWriter::create(std::string const& path)
{
    UniqueFd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!file)
        return std::unexpected(OsError::last());
    return LocalFileWriter(std::make_shared<UniqueFd>(std::move(file)), 0);
}

LocalFileWriter LocalFileWriter::part_at(std::uint64_t offset) const
{
    return LocalFileWriter(m_file, offset);
}

std::expected<void, LocalFileWriter::WriteEnd> LocalFileWriter::write(char const* data, std::size_t size,
    ProgressCallback const& report)
{
    for (std::size_t done = 0; done < size;) {
        std::size_t piece = std::min(k_piece, size - done);
        for (std::size_t put = 0; put < piece;) {
            ssize_t n = ::pwrite(m_file->get(), data + done + put, piece - put, static_cast<off_t>(m_start + m_written + put));
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                return std::unexpected(OsError::last());
            if (n == 0)
                return std::unexpected(OsError { EIO });
            put += static_cast<std::size_t>(n);
        }
        done += piece;
        m_written += piece;
        if (!report)
            continue;
        switch (report(m_written)) {
        case ProgressControl::Continue: break;
        case ProgressControl::Pause: return std::unexpected(TransferStop::Paused);
        case ProgressControl::Cancel: return std::unexpected(TransferStop::Cancelled);
        }
    }
    return {};
}

OsResult<void> LocalFileWriter::close()
{
    if (int error = m_file->close(); error != 0)
        return std::unexpected(OsError { error });
    return {};
}

}
