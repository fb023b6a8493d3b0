/*
 * Turns the command line into one of three outcomes: a short answer printed at once, the interface
 * served over HTTP, or the window shell. Arguments are read left to right in a single pass, and
 * the first one that asks for help or the version, or is invalid, ends the program there. Links
 * are gathered as plain strings and acted on only after the pass, so their place relative to
 * --serve does not matter. Serving parses them here and queues the results on the host before its
 * shell runs, while the window shell receives them unparsed.
 */
#include "app/dispatcher.hpp"
#include "app/host.hpp"
#include "app/open_url.hpp"
#include "serve/serve_shell.hpp"
#ifdef TAMSEL_HAVE_GTK
#    include "gtk/gtk_shell.hpp"
#endif

#include <charconv>
#include <cstring>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

namespace {

// Ends the process with status 101, which sets startup failures apart from the 2 returned for bad
// arguments. Because it never returns, callers may dereference a result right after the check that
// calls it.
[[noreturn]] void fail(std::string_view message, std::string_view cause)
{
    std::cerr << message << ": " << cause << std::endl;
    std::exit(101);
}

void usage()
{
    std::cout << "usage: tamsel [URL...]\n"
                 "       tamsel --serve [--port N] [URL...]\n"
                 "\n"
                 "Opens a window, or hands the URLs to the Tamsel already running.\n"
                 "\n"
                 "  URL          sftp://, ftp:// or ftps:// link to a server folder, for example\n"
                 "               sftp://user@host:2222/some/folder; opens a connection tab there\n"
                 "  --serve      serve the interface on http://127.0.0.1 instead of opening a window\n"
                 "  --port N     the port for --serve (default: any free port)\n"
                 "  --version    print the version and exit\n"
                 "  -h, --help   print this help and exit\n";
}

}

int main(int argc, char** argv)
{
    // Hidden: the command table as JSON, for checking the interface's command client against it.
    if (argc == 2 && std::string_view(argv[1]) == "--list-commands") {
        // Answers only when it is the sole argument; beside others it reaches the loop below and
        // is rejected as unknown.
        std::cout << tamsel::describe_commands().dump() << '\n';
        return 0;
    }

    bool serve = false;
    tamsel::ServeOptions serve_options;
    std::vector<std::string> urls;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (arg == "--serve") {
            serve = true;
        } else if (arg == "--port" && i + 1 < argc) {
            // Advancing i consumes the value, so the next pass does not take it for a link. A
            // trailing --port with no value misses this branch and ends as an unknown argument.
            std::string_view value = argv[++i];
            auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), serve_options.port);
            // Parsing stops at the first non-digit without an error, so the end check is what
            // rejects a value such as 80x.
            if (error != std::errc {} || end != value.data() + value.size()) {
                std::cerr << "tamsel: --port takes a number from 0 to 65535\n";
                return 2;
            }
        } else if (arg == "--help" || arg == "-h") {
            usage();
            return 0;
        } else if (arg == "--version") {
            // The pieces are joined as adjacent literals, so TAMSEL_VERSION must expand to a
            // string literal.
            std::cout << "tamsel " TAMSEL_VERSION "\n";
            return 0;
        } else if (arg == "--") {
            urls.insert(urls.end(), argv + i + 1, argv + argc);
            break;
        } else if (arg.starts_with('-')) {
            std::cerr << "tamsel: unknown argument " << arg << "\n";
            usage();
            return 2;
        } else {
            // Copy first: arg views the same bytes that the masking below overwrites.
            urls.emplace_back(arg);
            // Other users see a process's command line: a password in a link is masked there
            // once it has been read.
            if (auto span = tamsel::password_span(arg))
                std::memset(argv[i] + span->first, '*', span->second);
        }
    }

    if (serve) {
        auto host = tamsel::Host::start();
        if (!host)
            fail(host.error().message, host.error().cause);
        for (auto const& url : urls) {
            // A failed parse is queued too, in its place among the others, and does not stop the
            // remaining links.
            auto request = tamsel::parse_open_url(url);
            // The page shows the same sentence; the link itself is never repeated.
            if (!request)
                std::cerr << "tamsel: cannot open the link: " << request.error() << std::endl;
            (*host)->app().open_urls->put(std::move(request));
        }
        if (auto served = tamsel::run_serve_shell(**host, serve_options); !served)
            fail("failed to start Tamsel", served.error());
        return 0;
    }
#ifdef TAMSEL_HAVE_GTK
    auto status = tamsel::run_gtk_shell(argv[0], urls);
    if (!status)
        fail(status.error().message, status.error().cause);
    return *status;
#else
    fail("failed to start Tamsel", "this build has no window shell; start it with --serve");
#endif
}
