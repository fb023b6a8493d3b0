/*
 * Runs child processes for tests and reads what they leave behind. run_program() does the main
 * work: it starts the child with its output on two pipes, then watches the pipes and the child's
 * state in one loop until the child exits or the deadline passes. run_testenv_script() only builds
 * the argument vector for it. The remaining functions stand alone and parse script output, the
 * process table in /proc and an environment variable.
 */
#include "support/programs.hpp"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <spawn.h>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace tamsel::test {

ProgramRun run_program(std::vector<std::string> const& argv, int timeout_seconds)
{
    int out_pipe[2], err_pipe[2];
    // Close-on-exec keeps these descriptors out of the new program. The copies that dup2 puts at 1
    // and 2 below do not inherit the flag, so just those two survive.
    if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // A program that reads its standard input gets end of file at once instead of waiting on the
    // terminal.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
    std::vector<char*> args;
    for (auto const& arg : argv)
        args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    // posix_spawn() does not search PATH, so argv[0] has to be a path, and argv must not be empty.
    int spawned = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    // The child has its own copies by now. The parent has to close its write ends, or the reads
    // below would never see end of file.
    posix_spawn_file_actions_destroy(&actions);
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    if (spawned != 0) {
        ::close(out_pipe[0]);
        ::close(err_pipe[0]);
        throw std::runtime_error("cannot start " + argv[0]);
    }

    ProgramRun run;
    // Daemons started by the program may keep the pipes open; stop reading once it has exited.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_seconds);
    bool exited = false;
    int status = 0;
    pollfd fds[2] = { { out_pipe[0], POLLIN, 0 }, { err_pipe[0], POLLIN, 0 } };
    std::string* sinks[2] = { &run.out, &run.err };
    for (;;) {
        // The short time-out lets the loop check on the child and the deadline even when no output
        // comes. With both pipes closed it is just a pause.
        int ready = ::poll(fds, 2, 50);
        if (ready > 0) {
            for (int i = 0; i < 2; ++i) {
                if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP)))
                    continue;
                char buffer[4096];
                ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
                if (got > 0) {
                    sinks[i]->append(buffer, static_cast<std::size_t>(got));
                } else {
                    ::close(fds[i].fd);
                    // poll() skips negative descriptors, and `drained` below reads -1 as a
                    // finished pipe.
                    fds[i].fd = -1;
                }
            }
        }
        if (!exited && ::waitpid(pid, &status, WNOHANG) == pid)
            exited = true;
        bool drained = fds[0].fd < 0 && fds[1].fd < 0;
        // Output may still sit in the pipes after the exit, so the loop ends only when both have
        // closed or a poll brought nothing.
        if (exited && (drained || ready == 0))
            break;
        if (!exited && std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            exited = true;
            break;
        }
    }
    for (auto& fd : fds) {
        if (fd.fd >= 0)
            ::close(fd.fd);
    }
    // A death by signal is reported as a shell does it: a child killed with SIGKILL (9) at the
    // deadline gives 128 + 9 = 137.
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return run;
}

ProgramRun run_testenv_script(std::string const& name, std::vector<std::string> const& args)
{
    std::vector<std::string> argv { std::string(TAMSEL_SOURCE_DIR) + "/scripts/testenv/" + name };
    argv.insert(argv.end(), args.begin(), args.end());
    return run_program(argv);
}

std::map<std::string, std::string> parse_key_values(std::string const& text)
{
    std::map<std::string, std::string> values;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        // Only the first '=' splits, so "a=b=c" maps "a" to "b=c". Lines without one are skipped,
        // and a repeated key keeps its last value.
        auto eq = line.find('=');
        if (eq != std::string::npos)
            values[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return values;
}

std::vector<pid_t> children_of(pid_t parent)
{
    std::vector<pid_t> children;
    for (auto const& entry : std::filesystem::directory_iterator("/proc")) {
        auto name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        std::getline(stat, line);
        // "pid (comm) state ppid ...": the command may hold spaces, so read after its ')'.
        auto close = line.rfind(')');
        // A process that ended since the folder was listed leaves the line empty and is passed
        // over here.
        if (close == std::string::npos)
            continue;
        std::istringstream rest(line.substr(close + 1));
        char state = 0;
        pid_t ppid = 0;
        rest >> state >> ppid;
        if (ppid == parent)
            children.push_back(std::stoi(name));
    }
    return children;
}

bool programs_required()
{
    char const* value = std::getenv("TAMSEL_REQUIRE_PROGRAMS");
    return value && std::string_view(value) == "1";
}

}
