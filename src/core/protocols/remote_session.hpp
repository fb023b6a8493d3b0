#pragma once

#include "app/args.hpp"
#include "app/json.hpp"

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tamsel {

enum class Protocol { Sftp, Ftp, Ftps };

// The wire text of a protocol ("sftp", "ftp", "ftps").
[[nodiscard]] std::string_view protocol_text(Protocol);
// Reads a stored protocol column: "sftp" and "ftps" are themselves, every other text is FTP.
[[nodiscard]] Protocol protocol_from_stored(std::string_view);
// Reads a protocol argument exactly; nullopt for an unknown text.
[[nodiscard]] std::optional<Protocol> protocol_from_text(std::string_view);

enum class EntryKind { File, Dir, Symlink };

[[nodiscard]] std::string_view entry_kind_text(EntryKind);

struct FileEntry {
    std::string name;
    std::string path;
    EntryKind kind { EntryKind::File };
    std::optional<std::uint64_t> size;
    std::optional<std::int64_t> modified;
};

void to_json(Json&, FileEntry const&);

// Directories first, then by the names' UTF-8 bytes; stable. Shared by local and FTP listings.
void sort_dirs_first(std::vector<FileEntry>&);

struct ConnectionParams {
    std::string id;
    std::string label;
    Protocol protocol { Protocol::Sftp };
    std::string host;
    std::uint16_t port { 0 };
    std::string username;
    std::optional<std::string> password;
    std::optional<std::string> key_path;
};

template<>
struct ArgDecoder<Protocol> {
    static Decoded<Protocol> decode(Json const&);
};

template<>
struct ArgDecoder<ConnectionParams> {
    static Decoded<ConnectionParams> decode(Json const&);
};

enum class ProgressControl { Continue, Cancel, Pause };

// Called with the cumulative bytes moved after every chunk (at most 64 KiB) written to the
// destination; may be called from any thread.
using ProgressCallback = std::function<ProgressControl(std::uint64_t)>;

// The exact texts a stopped transfer fails with; the worker compares them.
inline constexpr std::string_view k_cancelled_message = "cancelled";
inline constexpr std::string_view k_paused_message = "paused";

// An operation's failure: the message the user finally sees.
template<typename T>
using SessionResult = std::expected<T, std::string>;

// One open, logged-in connection. Operations block the calling thread (callers run them on the
// blocking pool) and may be called from several threads at once; each session decides how they
// share its connection. The connection closes when the last owner releases the session.
class RemoteSession {
public:
    virtual ~RemoteSession() = default;

    [[nodiscard]] virtual SessionResult<std::vector<FileEntry>> list_dir(std::string const& path) = 0;
    [[nodiscard]] virtual SessionResult<void> upload(std::string const& local_path, std::string const& remote_path,
        ProgressCallback const& progress = {}) = 0;
    [[nodiscard]] virtual SessionResult<void> download(std::string const& remote_path, std::string const& local_path,
        ProgressCallback const& progress = {}) = 0;
    [[nodiscard]] virtual SessionResult<void> make_dir(std::string const& path) = 0;
    [[nodiscard]] virtual SessionResult<void> rename(std::string const& from, std::string const& to) = 0;
    [[nodiscard]] virtual SessionResult<void> remove_entry(std::string const& path) = 0;
    [[nodiscard]] virtual SessionResult<FileEntry> stat(std::string const& path) = 0;
};

}
