// Our side of the SFTP benchmark: one whole process that opens a session the way "connect" does
// and runs one operation, so that bench/sftp/run can time it against OpenSSH's sftp client.
//
// Usage: tamsel_sftp_client HOST PORT USER KEY_FILE put LOCAL REMOTE
//                                                   get REMOTE LOCAL
//                                                   ls REMOTE
// Prints one line: cipher=... mac=... cpu_s=... (and entries=N for ls, bytes=N for transfers).

#include "protocols/sftp_session.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <cstdio>
#include <string>
#include <sys/resource.h>

namespace {

double cpu_seconds()
{
    rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](timeval const& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

int fail(std::string const& message)
{
    std::fprintf(stderr, "%s\n", message.c_str());
    return 1;
}

}

int main(int argc, char** argv)
{
    if (argc < 7) {
        std::fprintf(stderr, "usage: %s HOST PORT USER KEY_FILE put LOCAL REMOTE | get REMOTE LOCAL | ls REMOTE\n", argv[0]);
        return 2;
    }
    spdlog::set_level(spdlog::level::warn);
    std::string const host = argv[1];
    auto const port = static_cast<std::uint16_t>(std::stoi(argv[2]));
    std::string const operation = argv[5];

    auto session = tamsel::SftpSession::open(host, port, argv[3], std::nullopt, std::string(argv[4]));
    if (!session)
        return fail(session.error());
    std::string detail;
    std::uint64_t moved = 0;
    auto count = [&](std::uint64_t total) {
        moved = total;
        return tamsel::ProgressControl::Continue;
    };
    if (operation == "put" && argc == 8) {
        if (auto done = (*session)->upload(argv[6], argv[7], count); !done)
            return fail(done.error());
        detail = fmt::format("bytes={}", moved);
    } else if (operation == "get" && argc == 8) {
        if (auto done = (*session)->download(argv[6], argv[7], count); !done)
            return fail(done.error());
        detail = fmt::format("bytes={}", moved);
    } else if (operation == "ls" && argc == 7) {
        auto entries = (*session)->list_dir(argv[6]);
        if (!entries)
            return fail(entries.error());
        detail = fmt::format("entries={}", entries->size());
    } else {
        return fail("unknown operation " + operation);
    }
    auto methods = (*session)->negotiated_methods();
    session->reset();
    std::printf("cipher=%s mac=%s cpu_s=%.3f %s\n", methods.cipher.c_str(), methods.mac.c_str(), cpu_seconds(),
        detail.c_str());
    return 0;
}
