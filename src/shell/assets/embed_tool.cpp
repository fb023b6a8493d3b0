// Build-time tool: writes a C++ source holding the interface files as byte arrays.
// Usage: tamsel_embed <frontend dir> <list of files> <output.cpp> [<generated dir>...]
// A file is served at its path below the first of the folders that holds it: the generated
// folders mirror the frontend's layout.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

// Returns 2 for wrong usage and 1 for a file that cannot be read or lies outside the given
// folders. Both kinds of failure return before the output is touched.
int main(int argc, char** argv)
{
    if (argc < 4) {
        std::cerr << "usage: tamsel_embed <frontend dir> <file list> <output.cpp> [<generated dir>...]\n";
        return 2;
    }
    // Roots and files are both made canonical, because the comparison further down works on path
    // text alone and would be misled by symlinks or "..". The frontend folder comes first and so
    // wins over the generated ones.
    std::vector<std::filesystem::path> roots { std::filesystem::weakly_canonical(argv[1]) };
    for (int i = 4; i < argc; ++i)
        roots.push_back(std::filesystem::weakly_canonical(argv[i]));
    std::ifstream list(argv[2]);
    std::vector<std::filesystem::path> files;
    for (std::string line; std::getline(list, line);) {
        if (!line.empty())
            files.emplace_back(line);
    }
    // Repeats the struct from assets.cpp, which reads this table through its own declaration.
    std::string out = "#include <cstddef>\nnamespace tamsel {\nstruct EmbeddedAsset { char const* path; unsigned char const* data; std::size_t size; };\n";
    std::string table;
    std::size_t index = 0;
    for (auto const& file : files) {
        std::ifstream in(file, std::ios::binary);
        if (!in) {
            std::cerr << "tamsel_embed: cannot read " << file << "\n";
            return 1;
        }
        std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        auto canonical = std::filesystem::weakly_canonical(file);
        std::string relative;
        for (auto const& root : roots) {
            auto below = canonical.lexically_relative(root);
            // For /p/frontend/js/a.js the root /p/frontend gives "js/a.js", which is taken. The
            // root /p/gen gives "../frontend/js/a.js", which starts with ".." and is passed over.
            // An empty result means that no relative path exists.
            if (!below.empty() && *below.begin() != "..") {
                relative = below.generic_string();
                break;
            }
        }
        if (relative.empty()) {
            std::cerr << "tamsel_embed: " << file << " is in none of the folders given\n";
            return 1;
        }
        out += "static unsigned char const asset_" + std::to_string(index) + "[] = {";
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            if (i % 24 == 0)
                out += "\n";
            // The bytes are unsigned so that 0xFF is written as 255. A signed -1 would not compile
            // inside the braces of an unsigned char array.
            out += std::to_string(bytes[i]) + ",";
        }
        // The extra 0 keeps the array of an empty file valid, since C++ has no zero-length arrays.
        // The size in the table does not count it.
        out += "0};\n";
        table += "    { \"" + relative + "\", asset_" + std::to_string(index) + ", " + std::to_string(bytes.size()) + " },\n";
        ++index;
    }
    // Without extern, a const at namespace scope would be private to the generated file and
    // assets.cpp could not link to it. The null entry keeps the table non-empty when no files are
    // listed, and the count leaves it out.
    out += "extern EmbeddedAsset const k_embedded_assets[] = {\n" + table + "    { nullptr, nullptr, 0 }\n};\n";
    out += "extern std::size_t const k_embedded_asset_count = " + std::to_string(index) + ";\n}\n";
    std::string output = argv[3];
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before the rename.
    std::ofstream(output + ".tmp", std::ios::binary) << out;
    std::filesystem::rename(output + ".tmp", output);
    return 0;
}
