/*
 * Prints a broken rule and flushes it before abort(), which need not flush streams.
 */
#include "app/checks.hpp"

#include <cstdio>
#include <cstdlib>

namespace tamsel {

void assertion_failed(char const* condition, char const* file, int line)
{
    std::fprintf(stderr, "tamsel: assertion failed: %s (%s:%d)\n", condition, file, line);
    std::fflush(stderr);
    std::abort();
}

}
