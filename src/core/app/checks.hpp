#pragma once

// Assertions about the program's own rules, such as which thread may call what. They stay on in
// builds with the tests (TAMSEL_CHECKS), whatever the build type, so that the suites check the
// rules they rely on; elsewhere the condition is not even evaluated.
#if TAMSEL_CHECKS
#    define TAMSEL_ASSERT(condition) \
        ((condition) ? static_cast<void>(0) : ::tamsel::assertion_failed(#condition, __FILE__, __LINE__))
#else
#    define TAMSEL_ASSERT(condition) static_cast<void>(sizeof((condition) ? 1 : 0))
#endif

namespace tamsel {

// Reports the broken rule on stderr and aborts.
[[noreturn]] void assertion_failed(char const* condition, char const* file, int line);

}
