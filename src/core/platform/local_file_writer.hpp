#pragma once

#include "model/progress.hpp"
#include "platform/os_error.hpp"
#include "platform/unique_fd.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <variant>

namespace tamsel {

// The local file a download writes, for every protocol: created (or emptied) when made, written
// in pieces of at most 64 KiB with a report after each, closed with the close's own error
// checked (a full disk may only show there). Used by one thread at a time.
class LocalFileWriter {
public:
    static constexpr std::size_t k_piece = 65'536;

    // Why a write ended early: the file system refused, or the report asked to stop.
    using WriteEnd = std::variant<OsError, TransferStop>;

    [[nodiscard]] static OsResult<LocalFileWriter> create(std::string const& path);

    // Writes all of `data`, reporting the file's running total after every piece. A failed
    // piece or a stop answered by the report ends it; what was written stays.
    [[nodiscard]] std::expected<void, WriteEnd> write(char const* data, std::size_t size, ProgressCallback const& report);
    // Closes the file; its error is that of the whole write.
    [[nodiscard]] OsResult<void> close();

    [[nodiscard]] std::uint64_t written() const { return m_written; }

private:
    explicit LocalFileWriter(UniqueFd file)
        : m_file(std::move(file))
    {
    }

    UniqueFd m_file;
    std::uint64_t m_written { 0 };
};

}
