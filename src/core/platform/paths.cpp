/*
 * Works out the per-user folders from the environment, treating a variable that is set but empty
 * as unset.
 */
#include "platform/paths.hpp"

#include <cstdlib>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace tamsel {

std::string home_dir()
{
    if (char const* home = std::getenv("HOME"); home && *home)
        return home;
    std::vector<char> buffer(16384);
    passwd entry {};
    passwd* found = nullptr;
    // A missing entry also returns 0 but leaves `found` null. The strings point into `buffer`, so
    // the folder is copied out before it goes.
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir)
        return found->pw_dir;
    return {};
}

std::filesystem::path user_data_dir()
{
    if (char const* data = std::getenv("XDG_DATA_HOME"); data && *data)
        return data;
    auto home = home_dir();
    if (home.empty())
        return {};
    return std::filesystem::path(home) / ".local" / "share";
}

std::filesystem::path app_data_path()
{
    auto base = user_data_dir();
    return (base.empty() ? std::filesystem::path(".") : base) / "tamsel";
}

std::filesystem::path database_path()
{
    return app_data_path() / "tamsel.db";
}

void create_private_dirs(std::filesystem::path const& path)
{
    std::error_code error;
    if (std::filesystem::is_directory(path, error))
        return;
    // Parents come first: for "/a/b/c" with only "/a" present, "/a/b" is made and then "/a/b/c".
    // The root is its own parent, which ends the recursion.
    if (path.has_parent_path() && path.parent_path() != path)
        create_private_dirs(path.parent_path());
    ::mkdir(path.c_str(), 0700);
}

}
