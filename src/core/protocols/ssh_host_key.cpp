/*
 * Turns an SSH host key into what a user can compare, namely its type and size, SHA-256
 * fingerprint and randomart, and strikes a host's lines from a known_hosts file. Key blobs are
 * read string by string, each read consuming what it returned, so fields must be taken in wire
 * order. Removal splits off the host field of a line, matches it against the name that
 * known_hosts_name builds, and swaps in a rewritten file. The functions share no state; they work
 * on their arguments and, for removal, the file on disk.
 */
#include "protocols/ssh_host_key.hpp"
#include "platform/os_error.hpp"
#include "platform/unique_fd.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace tamsel {

namespace {

std::string base64_encode(std::span<unsigned char const> bytes)
{
    // Every started group of 3 bytes gives 4 characters, so 32 bytes need 44. The terminating zero
    // that EVP_EncodeBlock adds falls on the string's own terminator.
    std::string text(4 * ((bytes.size() + 2) / 3), '\0');
    int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), bytes.data(), static_cast<int>(bytes.size()));
    text.resize(static_cast<std::size_t>(std::max(length, 0)));
    return text;
}

// One length-prefixed string of an SSH wire blob; none past the end.
std::optional<std::string_view> next_string(std::string_view& blob)
{
    if (blob.size() < 4)
        return std::nullopt;
    auto const* p = reinterpret_cast<unsigned char const*>(blob.data());
    std::uint32_t length = (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
    // Compared by subtraction because 4 + length is 32-bit arithmetic: a claimed length of
    // 0xFFFFFFFF would wrap to 3 and pass.
    if (blob.size() - 4 < length)
        return std::nullopt;
    // The result is a view into the caller's bytes, so it is valid only as long as they are.
    auto text = blob.substr(4, length);
    blob.remove_prefix(4 + length);
    return text;
}

// Leading zero bytes don't count, as SSH puts one before a number whose top bit is set. A modulus
// sent as 257 bytes starting 00 80 has 256 left: 255 * 8 + 8 = 2048 bits.
unsigned bit_length(std::string_view number)
{
    while (!number.empty() && number.front() == '\0')
        number.remove_prefix(1);
    if (number.empty())
        return 0;
    unsigned bits = static_cast<unsigned>(number.size() - 1) * 8;
    for (auto top = static_cast<unsigned char>(number.front()); top; top >>= 1)
        ++bits;
    return bits;
}

// OpenSSH's pattern match: "*" any run, "?" any one character.
bool wildcard_match(std::string_view text, std::string_view pattern)
{
    if (pattern.empty())
        return text.empty();
    if (pattern.front() == '*') {
        // The bound includes text.size(), so that "*" can also match an empty run or swallow the
        // whole rest.
        for (std::size_t skip = 0; skip <= text.size(); ++skip) {
            if (wildcard_match(text.substr(skip), pattern.substr(1)))
                return true;
        }
        return false;
    }
    if (text.empty())
        return false;
    if (pattern.front() != '?' && pattern.front() != text.front())
        return false;
    return wildcard_match(text.substr(1), pattern.substr(1));
}

std::string lower(std::string_view text)
{
    std::string out(text);
    // The parameter is unsigned char because std::tolower is undefined for negative values other
    // than EOF.
    std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// Whether a known_hosts host field names `name`: a hashed entry ("|1|salt|hash") or a comma list
// of patterns where a negated one ("!pattern") that matches rules the line out.
bool names_host(std::string_view hosts, std::string const& name)
{
    if (hosts.starts_with("|1|")) {
        auto rest = hosts.substr(3);
        auto bar = rest.find('|');
        if (bar == std::string_view::npos)
            return false;
        auto salt = base64_decode(rest.substr(0, bar));
        auto hash = base64_decode(rest.substr(bar + 1));
        // An entry that does not decode to a salt and a 20-byte hash matches nobody, so
        // remove_known_host keeps its line.
        if (!salt || !hash || hash->size() != SHA_DIGEST_LENGTH)
            return false;
        std::array<unsigned char, EVP_MAX_MD_SIZE> mac {};
        unsigned mac_length = 0;
        // The salt is the HMAC key and the name the message; the name can't be read back from the
        // entry, only tried against it.
        HMAC(EVP_sha1(), salt->data(), static_cast<int>(salt->size()), reinterpret_cast<unsigned char const*>(name.data()),
            name.size(), mac.data(), &mac_length);
        return mac_length == hash->size() && std::memcmp(mac.data(), hash->data(), mac_length) == 0;
    }
    std::string const wanted = lower(name);
    bool positive = false;
    while (!hosts.empty()) {
        auto comma = hosts.find(',');
        auto pattern = hosts.substr(0, comma);
        hosts = comma == std::string_view::npos ? std::string_view() : hosts.substr(comma + 1);
        bool negated = pattern.starts_with('!');
        if (negated)
            pattern.remove_prefix(1);
        if (wildcard_match(wanted, lower(pattern))) {
            if (negated)
                return false;
            // No early return here, as a later negation still wins: for
            // "*.example.org,!old.example.org" and the name old.example.org the first pattern
            // matches, then the second rules the line out.
            positive = true;
        }
    }
    return positive;
}

// The host field of a known_hosts line that names hosts; none for blanks, comments and markers.
std::optional<std::string_view> hosts_field(std::string_view line)
{
    auto start = line.find_first_not_of(" \t");
    // Lines starting with a marker such as @revoked yield no host field, so removing a host leaves
    // them in the file.
    if (start == std::string_view::npos || line[start] == '#' || line[start] == '@')
        return std::nullopt;
    line.remove_prefix(start);
    return line.substr(0, line.find_first_of(" \t"));
}

// A write may take only part of the text, so the loop drops what was taken and offers the rest; an
// interrupted call is repeated.
std::expected<void, std::string> write_all(int fd, std::string_view text)
{
    while (!text.empty()) {
        ssize_t written = ::write(fd, text.data(), text.size());
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return std::unexpected(os_error_message(errno));
        text.remove_prefix(static_cast<std::size_t>(written));
    }
    return {};
}

}

// The digest must already be SHA-256, since the label is fixed. Its 44 base64 characters end in
// one "=", which OpenSSH leaves out, so 43 remain.
std::string openssh_fingerprint(std::span<unsigned char const> digest)
{
    auto text = base64_encode(digest);
    while (text.ends_with('='))
        text.pop_back();
    return "SHA256:" + text;
}

std::string openssh_fingerprint_of(std::string_view bytes)
{
    std::array<unsigned char, SHA256_DIGEST_LENGTH> digest {};
    SHA256(reinterpret_cast<unsigned char const*>(bytes.data()), bytes.size(), digest.data());
    return openssh_fingerprint(digest);
}

// A blob without a readable name gives a description with nothing filled in; one cut off later
// keeps its name and label but gets no size from the missing number.
KeyDescription describe_key(std::string_view blob)
{
    KeyDescription key;
    auto name = next_string(blob);
    if (!name)
        return key;
    key.name = std::string(*name);
    if (key.name == "ssh-ed25519") {
        key.label = "ED25519";
        key.bits = 256;
    } else if (key.name == "ssh-rsa") {
        key.label = "RSA";
        (void)next_string(blob); // the public exponent
        if (auto modulus = next_string(blob))
            key.bits = bit_length(*modulus);
    } else if (key.name == "ssh-dss") {
        key.label = "DSA";
        if (auto prime = next_string(blob))
            key.bits = bit_length(*prime);
    } else if (key.name.starts_with("ecdsa-sha2-nistp")) {
        key.label = "ECDSA";
        // The size is taken from the name: "ecdsa-sha2-nistp256" gives 256. A suffix without
        // digits gives 0, and randomart then shows no size.
        key.bits = static_cast<unsigned>(std::atoi(key.name.c_str() + std::strlen("ecdsa-sha2-nistp")));
    } else {
        key.label = key.name;
    }
    return key;
}

std::string randomart(std::span<unsigned char const> digest, KeyDescription const& key)
{
    // The drunken bishop of OpenSSH's sshkey.c: each byte gives four diagonal steps, low bits
    // first; a cell shows how often it was visited, "S" the start and "E" the end.
    constexpr int width = 17, height = 9;
    constexpr std::string_view symbols = " .o+=*BOX@%&#/^SE";
    int const top = static_cast<int>(symbols.size()) - 1;
    // Indexed column first, field[x][y], which is why the drawing loop below reads
    // field[column][row].
    std::array<std::array<int, height>, width> field {};
    int x = width / 2, y = height / 2;
    for (unsigned char byte : digest) {
        int input = byte;
        for (int step = 0; step < 4; ++step) {
            // The walls stop a step rather than wrap it. Byte 0x1B, read as the pairs 11, 10, 01,
            // 00, leads from (8,4) to (9,5), (8,6), (9,5) and back to (8,4).
            x = std::clamp(x + ((input & 1) ? 1 : -1), 0, width - 1);
            y = std::clamp(y + ((input & 2) ? 1 : -1), 0, height - 1);
            // Counts stop at 14, the "^", because 15 and 16 are the indexes of "S" and "E".
            if (field[x][y] < top - 2)
                ++field[x][y];
            input >>= 2;
        }
    }
    field[width / 2][height / 2] = top - 1;
    // Set after the start, so a walk that ends where it began shows "E".
    field[x][y] = top;

    auto border = [&](std::string title) {
        if (title.size() > width)
            title.resize(width);
        // An odd remainder goes to the right: "[SHA256]" has 8 characters, leaving 4 dashes before
        // it and 5 after.
        std::size_t left = (width - title.size()) / 2;
        return "+" + std::string(left, '-') + title + std::string(width - left - title.size(), '-') + "+";
    };
    std::string title = key.bits ? fmt::format("[{} {}]", key.label, key.bits) : fmt::format("[{}]", key.label);
    if (title.size() >= width)
        title = fmt::format("[{}]", key.label);
    std::string art = border(title) + "\n";
    for (int row = 0; row < height; ++row) {
        art += '|';
        for (int column = 0; column < width; ++column)
            art += symbols[static_cast<std::size_t>(std::min(field[column][row], top))];
        art += "|\n";
    }
    return art + border("[SHA256]");
}

std::optional<std::string> base64_decode(std::string_view text)
{
    std::string padded(text);
    // EVP_DecodeBlock takes only whole groups of four, so text whose padding was dropped gets it
    // back.
    while (padded.size() % 4)
        padded += '=';
    std::string bytes(padded.size() / 4 * 3, '\0');
    int length = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(bytes.data()),
        reinterpret_cast<unsigned char const*>(padded.data()), static_cast<int>(padded.size()));
    if (length < 0)
        return std::nullopt;
    // EVP_DecodeBlock counts the padding as zero bytes.
    std::size_t padding = padded.size() - padded.find_last_not_of('=') - 1;
    // A 20-byte hash is 28 characters with one "=": 21 bytes are decoded and one is cut. The min
    // keeps the subtraction from wrapping below zero.
    bytes.resize(static_cast<std::size_t>(length) - std::min<std::size_t>(padding, static_cast<std::size_t>(length)));
    return bytes;
}

// The brackets are plain characters to wildcard_match, so "[host]:2222" matches its own entry and
// not the bare "host" of port 22.
std::string known_hosts_name(std::string const& host, std::uint16_t port)
{
    return port == 22 ? host : fmt::format("[{}]:{}", host, port);
}

std::expected<std::size_t, std::string> remove_known_host(std::filesystem::path const& file, std::string const& name)
{
    std::ifstream in(file, std::ios::binary);
    // A file that can't be opened, a missing one included, counts as holding no entry and is no
    // error.
    if (!in)
        return std::size_t { 0 };
    std::string kept;
    std::size_t removed = 0;
    std::string line;
    while (std::getline(in, line)) {
        auto hosts = hosts_field(line);
        if (hosts && names_host(*hosts, name)) {
            ++removed;
            continue;
        }
        // Kept lines go back byte for byte, but a last line without a newline gains one.
        kept += line;
        kept += '\n';
    }
    if (in.bad())
        return std::unexpected(fmt::format("cannot read {}", file.string()));
    in.close();
    if (removed == 0)
        return removed;

    struct stat info {};
    mode_t mode = ::stat(file.c_str(), &info) == 0 ? (info.st_mode & 07777) : 0644;
    auto temporary = file;
    // It lies in the same directory, as rename cannot cross file systems.
    temporary += ".tamsel-new";
    UniqueFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
    if (!fd)
        return std::unexpected(os_error_message(errno));
    auto written = write_all(fd.get(), kept);
    // Synced before the rename, so a crash can't leave the real name on contents that never
    // reached the disk.
    if (written && ::fsync(fd.get()) != 0)
        written = std::unexpected(os_error_message(errno));
    // The close runs even after a failed write, but its error is reported only if nothing failed
    // earlier.
    if (int error = fd.close(); written && error != 0)
        written = std::unexpected(os_error_message(error));
    auto backup = file;
    backup += ".old";
    // As ssh-keygen: the old file becomes known_hosts.old, then the new one takes its name.
    if (written && ::unlink(backup.c_str()) != 0 && errno != ENOENT)
        written = std::unexpected(os_error_message(errno));
    // A hard link, which fails if the backup name is taken, hence the unlink first. The old file
    // keeps its own name too, so known_hosts is never missing in between.
    if (written && ::link(file.c_str(), backup.c_str()) != 0)
        written = std::unexpected(os_error_message(errno));
    if (written && ::rename(temporary.c_str(), file.c_str()) != 0)
        written = std::unexpected(os_error_message(errno));
    // The rename comes last, so after any failure the old file is still in place; an earlier
    // backup may already be gone.
    if (!written) {
        ::unlink(temporary.c_str());
        return std::unexpected(written.error());
    }
    return removed;
}

}
