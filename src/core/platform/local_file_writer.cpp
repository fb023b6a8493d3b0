/*
 * Puts downloaded bytes on the local disk. download_place picks the final path and, for a regular
 * or new file, a hidden partial path beside it; a LocalFileWriter fills a file from a given
 * offset, and replace_with renames the partial file over the target. Writers made by part_at share
 * one descriptor, while each keeps its own start and count.
 */
#include "platform/local_file_writer.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tamsel {

OsResult<LocalFileWriter> LocalFileWriter::create(std::string const& path)
{
    UniqueFd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!file)
        return std::unexpected(OsError::last());
    return LocalFileWriter(std::make_shared<UniqueFd>(std::move(file)), 0);
}

OsResult<LocalFileWriter> LocalFileWriter::open_at(std::string const& path, std::uint64_t offset)
{
    UniqueFd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666));
    if (!file)
        return std::unexpected(OsError::last());
    // Whatever lay past the offset is not known to match the source.
    if (::ftruncate(file.get(), static_cast<off_t>(offset)) != 0)
        return std::unexpected(OsError::last());
    return LocalFileWriter(std::make_shared<UniqueFd>(std::move(file)), offset);
}

// Parts can share the descriptor because pwrite takes an explicit position and leaves the file
// offset alone.
LocalFileWriter LocalFileWriter::part_at(std::uint64_t offset) const
{
    return LocalFileWriter(m_file, offset);
}

// Writes in pieces and reports after each full one. If k_piece is 64 KiB, 150 KiB go out as 64, 64
// and 22. The reported count leaves out m_start, and a stop comes after its piece is written and
// counted.
std::expected<void, LocalFileWriter::WriteEnd> LocalFileWriter::write(char const* data, std::size_t size,
    ProgressCallback const& report)
{
    for (std::size_t done = 0; done < size;) {
        std::size_t piece = std::min(k_piece, size - done);
        for (std::size_t put = 0; put < piece;) {
            // pwrite may take fewer bytes than asked, so the loop goes on from where it ended.
            ssize_t n = ::pwrite(m_file->get(), data + done + put, piece - put, static_cast<off_t>(m_start + m_written + put));
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                return std::unexpected(OsError::last());
            // Without this, a write that makes no progress would loop forever.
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
    // Closes the descriptor for every writer that shares it, so all parts have to be done by then.
    if (int error = m_file->close(); error != 0)
        return std::unexpected(OsError { error });
    return {};
}

std::string hidden_beside(std::string const& path, std::string_view suffix)
{
    auto slash = path.rfind('/');
    auto dir = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
    auto name = slash == std::string::npos ? path : path.substr(slash + 1);
    // "/data/a.txt" with the suffix ".x" gives "/data/.a.txt.x". Staying in the same folder lets a
    // later rename work without crossing file systems.
    return dir + "." + name + std::string(suffix);
}

DownloadPlace download_place(std::string const& path)
{
    std::string target = path;
    struct stat info {};
    // Following the link makes the rename replace the file it points to and not the link. If it
    // cannot be resolved, the link's own path stays the target.
    if (::lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode)) {
        std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
        if (resolved)
            target = resolved.get();
    }
    // Something that exists but is no regular file, such as a device, is its own partial path, so
    // no rename takes its place.
    if (::stat(target.c_str(), &info) == 0 && !S_ISREG(info.st_mode))
        return { target, target, false };
    return { target, partial_path(target), true };
}

std::string partial_path(std::string const& path)
{
    return hidden_beside(path, ".tamsel-part");
}

OsResult<void> set_modified_time(std::string const& path, std::int64_t seconds)
{
    timespec times[2] {};
    // utimensat sets both times, so the access time gets the same value.
    times[0].tv_sec = static_cast<time_t>(seconds);
    times[1].tv_sec = static_cast<time_t>(seconds);
    if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0)
        return std::unexpected(OsError::last());
    return {};
}

OsResult<void> replace_with(std::string const& partial, std::string const& target)
{
    if (std::rename(partial.c_str(), target.c_str()) != 0)
        return std::unexpected(OsError::last());
    return {};
}

}
