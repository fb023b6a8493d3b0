#pragma once

#include "platform/local_file_writer.hpp"
#include "protocols/remote_session.hpp"

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace tamsel {

// One download cut into parts that several sessions of a connection copy at once, each into its
// place in the same local file. A session takes the next part nobody has taken until none is
// left, so a session that never came only leaves its part to the others. The parts' bytes add
// up to the one running total the task reports; a pause or cancel answered there, or a failed
// part, stops every part at its next piece.
class SplitDownload {
public:
    // `file` outlives the download; `progress` is the task's callback.
    SplitDownload(std::string remote_path, std::uint64_t size, std::size_t parts, LocalFileWriter const& file,
        ProgressCallback progress);
    SplitDownload(SplitDownload const&) = delete;
    SplitDownload& operator=(SplitDownload const&) = delete;

    // Copies parts on `session` until none is left or the download stopped. Answers false when
    // a part failed on it (the session is then not fit to keep).
    bool work(RemoteSession& session);
    // Once every session's work has ended: the first failure, the stop, or success.
    [[nodiscard]] SessionResult<void> outcome() const;
    // How many bytes from the file's start arrived without a gap: what a later attempt may go
    // on from.
    [[nodiscard]] std::uint64_t prefix() const;
    // The pause or cancel that stopped it, if one did.
    [[nodiscard]] std::optional<TransferStop> stopped() const;

private:
    [[nodiscard]] std::optional<FilePart> next_part();
    [[nodiscard]] ProgressControl moved(std::uint64_t bytes);

    std::string m_remote_path;
    std::uint64_t m_size;
    std::uint64_t m_part_size;
    LocalFileWriter const& m_file;
    ProgressCallback m_progress;

    mutable std::mutex m_mutex;
    std::uint64_t m_next_offset { 0 };
    std::uint64_t m_moved { 0 };
    std::uint64_t m_done { 0 };
    bool m_halted { false };
    std::optional<TransferStop> m_stop;
    std::optional<std::string> m_failure;
    // Each part handed out, by offset: the bytes it wrote (the whole part once it arrived).
    std::map<std::uint64_t, std::pair<std::uint64_t, std::uint64_t>> m_parts; // offset -> (length, written)
};

}
