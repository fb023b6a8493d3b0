// One whole process doing what one curl command does, for bench/ftp/run: open an FTP or FTPS
// session, run one operation, exit. The password comes from $TAMSEL_FTP_PASSWORD.
//
//   tamsel_ftp_client ftp|ftps HOST PORT USER list PATH
//   tamsel_ftp_client ftp|ftps HOST PORT USER download REMOTE LOCAL
//   tamsel_ftp_client ftp|ftps HOST PORT USER upload LOCAL REMOTE
#include "protocols/ftp_session.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>

using namespace tamsel;

int main(int argc, char** argv)
{
    if (argc < 7) {
        std::fprintf(stderr, "usage: %s ftp|ftps HOST PORT USER list PATH | download REMOTE LOCAL | upload LOCAL REMOTE\n", argv[0]);
        return 2;
    }
    std::string const protocol = argv[1], host = argv[2], user = argv[4], operation = argv[5];
    auto port = static_cast<std::uint16_t>(std::stoul(argv[3]));
    char const* password = std::getenv("TAMSEL_FTP_PASSWORD");
    auto session = FtpSession::open(protocol == "ftps" ? Protocol::Ftps : Protocol::Ftp, host, port, user,
        password ? password : "");
    if (!session) {
        std::fprintf(stderr, "%s\n", session.error().c_str());
        return 1;
    }
    // The transfer worker always passes a callback; so does this.
    std::uint64_t moved = 0;
    auto progress = [&](std::uint64_t total) {
        moved = total;
        return ProgressControl::Continue;
    };
    SessionResult<void> done;
    if (operation == "list") {
        auto entries = (*session)->list_dir(argv[6]);
        if (!entries) {
            std::fprintf(stderr, "%s\n", entries.error().c_str());
            return 1;
        }
        std::printf("%zu entries\n", entries->size());
        return 0;
    }
    if (argc < 8) {
        std::fprintf(stderr, "%s needs two paths\n", operation.c_str());
        return 2;
    }
    if (operation == "download")
        done = (*session)->download(argv[6], argv[7], progress);
    else if (operation == "upload")
        done = (*session)->upload(argv[6], argv[7], progress);
    else
        return 2;
    if (!done) {
        std::fprintf(stderr, "%s\n", done.error().c_str());
        return 1;
    }
    std::printf("%llu bytes\n", static_cast<unsigned long long>(moved));
    return 0;
}
