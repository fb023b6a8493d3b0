#include "platform/open_with.hpp"

#include <spawn.h>
#include <sys/wait.h>
#include <thread>

extern char** environ;

namespace tamsel {

OsResult<void> open_with_default_app(std::string const& path)
{
    // An argument vector, never a command line: the path cannot become shell syntax. "--" is not
    // used because xdg-open does not accept it; a path starting with '-' is made relative-safe.
    std::string argument = (!path.empty() && path.front() == '-') ? "./" + path : path;
    char const* argv[] = { "xdg-open", argument.c_str(), nullptr };
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, "xdg-open", nullptr, nullptr, const_cast<char* const*>(argv), environ);
    if (rc != 0)
        return std::unexpected(OsError { rc });
    std::thread([pid] {
        int status = 0;
        waitpid(pid, &status, 0);
    }).detach();
    return {};
}

}
