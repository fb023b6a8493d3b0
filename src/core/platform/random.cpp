/*
 * Turns bytes from getrandom into lower-case hex, either plain or laid out as a UUID; a failing
 * source throws rather than yielding weaker bytes.
 */
#include "platform/random.hpp"

#include <array>
#include <cerrno>
#include <stdexcept>
#include <sys/random.h>
#include <vector>

namespace tamsel {

namespace {

void fill_random(unsigned char* data, std::size_t size)
{
    std::size_t filled = 0;
    while (filled < size) {
        // A call may deliver fewer bytes than asked or be interrupted by a signal, so the loop
        // goes on from what is already filled.
        ssize_t got = getrandom(data + filled, size - filled, 0);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            throw std::runtime_error("the OS random source failed");
        }
        filled += static_cast<std::size_t>(got);
    }
}

void append_hex(std::string& out, unsigned char byte)
{
    constexpr char digits[] = "0123456789abcdef";
    out += digits[byte >> 4];
    out += digits[byte & 0xF];
}

}

std::string random_hex(std::size_t bytes)
{
    std::vector<unsigned char> data(bytes);
    fill_random(data.data(), data.size());
    std::string out;
    for (auto byte : data)
        append_hex(out, byte);
    return out;
}

std::string uuid_v4()
{
    std::array<unsigned char, 16> data {};
    fill_random(data.data(), data.size());
    // The high half of byte 6 becomes the version, 4, and the top two bits of byte 8 the variant:
    // 0xFF turns into 0x4F and 0xBF.
    data[6] = static_cast<unsigned char>((data[6] & 0x0F) | 0x40);
    data[8] = static_cast<unsigned char>((data[8] & 0x3F) | 0x80);
    std::string out;
    for (std::size_t i = 0; i < data.size(); ++i) {
        // Hyphens before these bytes give groups of 8, 4, 4, 4 and 12 digits.
        if (i == 4 || i == 6 || i == 8 || i == 10)
            out += '-';
        append_hex(out, data[i]);
    }
    return out;
}

}
