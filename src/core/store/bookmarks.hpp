#pragma once

#include "store/store_error.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace tamsel {

class Database;

struct Bookmark {
    std::int64_t id { 0 };
    std::string name;
    std::string path;
};

// Oldest first; a row the record cannot hold is left out.
[[nodiscard]] StoreResult<std::vector<Bookmark>> load_bookmarks(Database&);
// Answers the new row's id; ids of removed rows are never used again.
[[nodiscard]] StoreResult<std::int64_t> insert_bookmark(Database&, std::string const& name, std::string const& path);
[[nodiscard]] StoreResult<void> delete_bookmark(Database&, std::int64_t id);

}
