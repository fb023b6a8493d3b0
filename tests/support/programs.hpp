#pragma once

#include <map>
#include <string>
#include <sys/types.h>
#include <vector>

namespace tamsel::test {

struct ProgramRun {
    int status { -1 };
    std::string out;
    std::string err;
};

// Runs a program to its end with an argument vector (no shell); answers its exit status and
// output. Kills it after the time-out.
[[nodiscard]] ProgramRun run_program(std::vector<std::string> const& argv, int timeout_seconds = 120);

// One of the test environment's scripts (scripts/testenv/NAME) with its arguments, run as above.
[[nodiscard]] ProgramRun run_testenv_script(std::string const& name, std::vector<std::string> const& args = {});

// "key=value" lines into a map.
[[nodiscard]] std::map<std::string, std::string> parse_key_values(std::string const& text);

// The processes whose parent is `parent`.
[[nodiscard]] std::vector<pid_t> children_of(pid_t parent);

// Whether the run requires every program the tests use (TAMSEL_REQUIRE_PROGRAMS=1, which
// scripts/test sets): a missing one then fails its tests instead of skipping them.
[[nodiscard]] bool programs_required();

}
