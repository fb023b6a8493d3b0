#include "platform/os_error.hpp"

#include <cstring>

namespace tamsel {

std::string os_error_message(int errnum)
{
    char buffer[256];
    // GNU strerror_r answers a pointer that may or may not be the buffer.
    char const* text = strerror_r(errnum, buffer, sizeof buffer);
    return std::string(text) + " (os error " + std::to_string(errnum) + ")";
}

}
