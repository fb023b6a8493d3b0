#pragma once

#include "model/progress.hpp"
#include "platform/os_error.hpp"
#include "platform/unique_fd.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

namespace tamsel {

// The local file a download writes, for every protocol: created (or emptied) when made, written
// in pieces of at most 64 KiB with a report after each, closed with the close's own error
// checked (a full disk may only show there). Used by one thread at a time; a download split
// into parts gives each thread a writer of its own for its part of the same file.
class LocalFileWriter {
public:
    static constexpr std::size_t k_piece = 65'536;

    // Why a write ended early: the file system refused, or the report asked to stop.
    using WriteEnd = std::variant<OsError, TransferStop>;

    [[nodiscard]] static OsResult<LocalFileWriter> create(std::string const& path);
    // The file at `path` kept up to `offset` (created when missing) and written on from there:
    // a download that goes on after the bytes an earlier attempt left.
    [[nodiscard]] static OsResult<LocalFileWriter> open_at(std::string const& path, std::uint64_t offset);

    // A writer for the part of the same file that starts at `offset`. The file stays open
    // while any writer of it is alive; only the creator closes it, after the parts are done.
    [[nodiscard]] LocalFileWriter part_at(std::uint64_t offset) const;

    // Writes all of `data` after what this writer wrote before, reporting its running total
    // after every piece. A failed piece or a stop answered by the report ends it; what was
    // written stays.
    [[nodiscard]] std::expected<void, WriteEnd> write(char const* data, std::size_t size, ProgressCallback const& report);
    // Closes the file; its error is that of the whole write.
    [[nodiscard]] OsResult<void> close();

    // The bytes this writer wrote.
    [[nodiscard]] std::uint64_t written() const { return m_written; }
    // Where this writer began in the file.
    [[nodiscard]] std::uint64_t start() const { return m_start; }

private:
    LocalFileWriter(std::shared_ptr<UniqueFd> file, std::uint64_t start)
        : m_file(std::move(file))
        , m_start(start)
    {
    }

    std::shared_ptr<UniqueFd> m_file;
    std::uint64_t m_start { 0 };
    std::uint64_t m_written { 0 };
};

// "/dir/.name" + suffix for "/dir/name": a hidden name beside a file (local or remote).
[[nodiscard]] std::string hidden_beside(std::string const& path, std::string_view suffix);

// Where a download to `path` goes. A plain file (or none yet) is written under the hidden name
// beside it and put in its place when complete; a link there is followed to the file it points
// to (the link stays a link). Anything else, a device such as /dev/null, is written directly:
// there is no copy of a file to keep, and a rename would replace the device.
struct DownloadPlace {
    std::string target;
    std::string written;
    bool staged { true };
};
[[nodiscard]] DownloadPlace download_place(std::string const& path);

// The hidden name beside `path` a download is written under until it is complete
// ("/dir/.name.tamsel-part"), so that a good copy at `path` survives a failed download.
[[nodiscard]] std::string partial_path(std::string const& path);

// Gives the file the modification (and access) time `seconds` since 1970 UTC.
[[nodiscard]] OsResult<void> set_modified_time(std::string const& path, std::int64_t seconds);

// Puts a complete download in place of `target` at once (rename(2)): a reader sees the old file
// or the new one, never a part.
[[nodiscard]] OsResult<void> replace_with(std::string const& partial, std::string const& target);

}
