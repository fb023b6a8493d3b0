#include "app/dispatcher.hpp"
#include "app/host.hpp"
#include "serve/serve_shell.hpp"
#ifdef TAMSEL_HAVE_GTK
#    include "gtk/gtk_shell.hpp"
#endif

#include <charconv>
#include <cstring>
#include <iostream>
#include <string_view>

namespace {

[[noreturn]] void fail(std::string_view message, std::string_view cause)
{
    std::cerr << message << ": " << cause << std::endl;
    std::exit(101);
}

void usage()
{
    std::cout << "usage: tamsel [--serve [--port N]]\n"
                 "  --serve     serve the interface on http://127.0.0.1 instead of opening a window\n"
                 "  --port N    the port for --serve (default: any free port)\n";
}

}

int main(int argc, char** argv)
{
    // Hidden: the command table as JSON, for checking the interface's command client against it.
    if (argc == 2 && std::string_view(argv[1]) == "--list-commands") {
        std::cout << tamsel::describe_commands().dump() << '\n';
        return 0;
    }

    bool serve = false;
    tamsel::ServeOptions serve_options;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (arg == "--serve") {
            serve = true;
        } else if (arg == "--port" && i + 1 < argc) {
            std::string_view value = argv[++i];
            auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), serve_options.port);
            if (error != std::errc {} || end != value.data() + value.size()) {
                std::cerr << "tamsel: --port takes a number from 0 to 65535\n";
                return 2;
            }
        } else if (arg == "--help" || arg == "-h") {
            usage();
            return 0;
        } else {
            std::cerr << "tamsel: unknown argument " << arg << "\n";
            usage();
            return 2;
        }
    }

    auto host = tamsel::Host::start();
    if (!host)
        fail(host.error().message, host.error().cause);

    if (serve) {
        if (auto served = tamsel::run_serve_shell(**host, serve_options); !served)
            fail("failed to start Tamsel", served.error());
        return 0;
    }
#ifdef TAMSEL_HAVE_GTK
    if (auto shown = tamsel::run_gtk_shell(**host, argc, argv); !shown)
        fail("failed to start Tamsel", shown.error());
    return 0;
#else
    fail("failed to start Tamsel", "this build has no window shell; start it with --serve");
#endif
}
