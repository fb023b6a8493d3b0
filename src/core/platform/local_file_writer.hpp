#pragma once

#include "model/progress.hpp"
#include "platform/os_error.hpp"
#include "platform/unique_fd.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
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

}
