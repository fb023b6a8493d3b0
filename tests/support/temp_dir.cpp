/*
 * Makes and removes the temporary folders of the tests, and reads and writes whole files as raw
 * bytes.
 */
#include "support/temp_dir.hpp"

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <stdlib.h>
#include <sys/stat.h>

namespace tamsel::test {

TempDir::TempDir()
{
    // mkdtemp replaces the X characters in place, so the string must be writable and holds the
    // real path afterwards.
    std::string pattern = (std::filesystem::temp_directory_path() / "tamsel-test-XXXXXX").string();
    if (!mkdtemp(pattern.data()))
        throw std::runtime_error("mkdtemp failed");
    m_path = pattern;
}

TempDir::~TempDir()
{
    std::error_code error;
    // Read-only folders left by a test would stop the removal.
    for (auto const& entry : std::filesystem::recursive_directory_iterator(m_path, error)) {
        // chmod follows links, so a link could otherwise change a folder outside this one.
        if (entry.is_directory(error) && !entry.is_symlink(error))
            ::chmod(entry.path().c_str(), 0700);
    }
    std::filesystem::remove_all(m_path, error);
}

void write_file(std::filesystem::path const& path, std::string_view content)
{
    std::ofstream out(path, std::ios::binary);
    out << content;
}

// A file that cannot be opened reads as an empty string.
std::string read_file(std::filesystem::path const& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

}
