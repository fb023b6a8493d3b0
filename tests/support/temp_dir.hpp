#pragma once

#include <filesystem>
#include <string>

namespace tamsel::test {

// A fresh folder below the system temp folder, removed with everything in it at the end.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(TempDir const&) = delete;
    TempDir& operator=(TempDir const&) = delete;

    [[nodiscard]] std::filesystem::path const& path() const { return m_path; }
    [[nodiscard]] std::string str() const { return m_path.string(); }
    [[nodiscard]] std::filesystem::path operator/(std::string_view name) const { return m_path / name; }

private:
    std::filesystem::path m_path;
};

void write_file(std::filesystem::path const&, std::string_view content);
[[nodiscard]] std::string read_file(std::filesystem::path const&);

}
