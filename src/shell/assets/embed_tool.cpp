// Build-time tool: writes a C++ source holding the interface files as byte arrays.
// Usage: tamsel_embed <frontend dir> <list of files> <output.cpp>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

int main(int argc, char** argv)
{
    if (argc != 4) {
        std::cerr << "usage: tamsel_embed <frontend dir> <file list> <output.cpp>\n";
        return 2;
    }
    std::filesystem::path root = std::filesystem::weakly_canonical(argv[1]);
    std::ifstream list(argv[2]);
    std::vector<std::filesystem::path> files;
    for (std::string line; std::getline(list, line);) {
        if (!line.empty())
            files.emplace_back(line);
    }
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
        auto relative = std::filesystem::weakly_canonical(file).lexically_relative(root).generic_string();
        out += "static unsigned char const asset_" + std::to_string(index) + "[] = {";
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            if (i % 24 == 0)
                out += "\n";
            out += std::to_string(bytes[i]) + ",";
        }
        out += "0};\n";
        table += "    { \"" + relative + "\", asset_" + std::to_string(index) + ", " + std::to_string(bytes.size()) + " },\n";
        ++index;
    }
    out += "extern EmbeddedAsset const k_embedded_assets[] = {\n" + table + "    { nullptr, nullptr, 0 }\n};\n";
    out += "extern std::size_t const k_embedded_asset_count = " + std::to_string(index) + ";\n}\n";
    std::string output = argv[3];
    std::ofstream(output + ".tmp", std::ios::binary) << out;
    std::filesystem::rename(output + ".tmp", output);
    return 0;
}
