// How much the host's resident memory rises while it answers one large listing, against the
// size of the answer's text: `tamsel_listing_memory <tamsel> <folder> [entries]`. The folder is
// filled with that many empty files first (kept for the next run).
#include "serve_client.hpp"

#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <iostream>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace tamsel::bench;

namespace {

// Finds the line of /proc/<pid>/status that starts with `field`, colon included, and returns its
// number, which the kernel gives in KiB. The +1 steps over the tab after the colon, and stoul
// skips further blanks and stops at the unit, so "VmRSS:", a tab and "  5120 kB" give 5120.
std::size_t status_kib(pid_t pid, std::string const& field)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with(field))
            return std::stoul(line.substr(field.size() + 1));
    }
    throw std::runtime_error("no " + field + " for process " + std::to_string(pid));
}

// Writing 5 to clear_refs makes Linux set the process's VmHWM back to its current resident size,
// so a later peak covers only what happened since.
void reset_peak(pid_t pid)
{
    std::ofstream clear("/proc/" + std::to_string(pid) + "/clear_refs");
    clear << "5";
    // The stream buffers the "5", so only the flush sends it to the kernel and shows whether it
    // was accepted.
    if (!clear.flush())
        throw std::runtime_error("cannot reset the peak of process " + std::to_string(pid));
}

void fill(fs::path const& folder, std::size_t entries)
{
    fs::create_directories(folder);
    // Counts whatever the folder holds and takes that as the next file number: with 300000 present
    // and 500000 wanted, files 300000 to 499999 are made. A folder that already holds enough is
    // left as it is.
    std::size_t present = std::distance(fs::directory_iterator(folder), fs::directory_iterator());
    for (std::size_t i = present; i < entries; ++i) {
        char name[64];
        std::snprintf(name, sizeof name, "quarterly-report-%07zu.csv", i);
        int fd = ::open((folder / name).c_str(), O_CREAT | O_WRONLY, 0644);
        if (fd < 0)
            throw std::runtime_error("cannot create files in " + folder.string());
        ::close(fd);
    }
}

double mib(double bytes)
{
    return bytes / (1024.0 * 1024.0);
}

}

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::cerr << "usage: tamsel_listing_memory <tamsel> <folder> [entries]\n";
        return 2;
    }
    fs::path binary = argv[1], folder = argv[2];
    std::size_t entries = argc > 3 ? std::stoul(argv[3]) : 500'000;
    try {
        fill(folder, entries);
        fs::path home = fs::temp_directory_path() / ("tamsel-listing-" + std::to_string(::getpid()));
        fs::create_directories(home);
        ServeClient client(binary, home);
        client.attach(std::chrono::seconds(30));
        // The first listing brings in what every listing needs; the second is the one measured.
        (void)client.ok("local_list", { { "path", home.string() } });
        // The order matters: the resident size is read after the warm-up listing, then the peak is
        // reset, so VmHWM reflects the large listing and not start-up.
        std::size_t before = status_kib(client.pid(), "VmRSS:");
        reset_peak(client.pid());
        Json listing = client.ok("local_list", { { "path", folder.string() } }, std::chrono::minutes(10));
        std::size_t peak = status_kib(client.pid(), "VmHWM:");
        // Dumps the parsed answer again to get its size as compact JSON, without the frame that
        // carried it.
        double text = static_cast<double>(listing.dump().size());
        // Both readings are in KiB, hence the 1024 to get bytes like `text`. A rise of 300 MiB for
        // 100 MiB of text prints ratio 3.00.
        double grown = static_cast<double>(peak - before) * 1024.0;
        std::printf("entries %zu  answer text %.1f MiB  host peak rose %.1f MiB  ratio %.2f\n", listing.size(), mib(text),
            mib(grown), grown / text);
        client.stop();
        // Removed only after stop(), because the host keeps its output files and HOME in this
        // folder while it runs.
        fs::remove_all(home);
    } catch (std::exception const& error) {
        std::cerr << "listing bench failed: " << error.what() << "\n";
        return 1;
    }
    return 0;
}
