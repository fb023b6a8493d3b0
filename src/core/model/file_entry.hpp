#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tamsel {

enum class EntryKind { File, Dir, Symlink };

// "file", "dir" or "symlink".
[[nodiscard]] std::string_view entry_kind_text(EntryKind);

// One entry of a local or remote listing.
struct FileEntry {
    std::string name;
    std::string path;
    EntryKind kind { EntryKind::File };
    std::optional<std::uint64_t> size;
    std::optional<std::int64_t> modified;
};

// What lies below a folder: its files (links counted as files), its folders and the files' bytes.
struct TreeCount {
    std::uint64_t files { 0 };
    std::uint64_t folders { 0 };
    std::uint64_t bytes { 0 };
};

// Directories first, then by the names' UTF-8 bytes; stable. Shared by local and FTP listings.
void sort_dirs_first(std::vector<FileEntry>&);

}
