/*
 * Names entry kinds for the wire and orders listings, comparing kind before name: a folder "b"
 * comes before a file "a".
 */
#include "model/file_entry.hpp"

#include <algorithm>

namespace tamsel {

std::string_view entry_kind_text(EntryKind kind)
{
    switch (kind) {
    case EntryKind::File: return "file";
    case EntryKind::Dir: return "dir";
    case EntryKind::Symlink: return "symlink";
    }
    return "file";
}

void sort_dirs_first(std::vector<FileEntry>& entries)
{
    // std::string compares as unsigned bytes (char_traits<char>::compare uses memcmp semantics).
    std::stable_sort(entries.begin(), entries.end(), [](FileEntry const& a, FileEntry const& b) {
        // Only Dir counts as a folder here, so a link to a folder sorts among the files.
        bool a_dir = a.kind == EntryKind::Dir;
        bool b_dir = b.kind == EntryKind::Dir;
        if (a_dir != b_dir)
            return a_dir;
        return a.name < b.name;
    });
}

}
