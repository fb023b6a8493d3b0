// Arbitrary bytes as a request {"cmd", "args"}: reading the arguments of any command must answer
// (null, or a bridge error naming the command) and never crash or hang. Bodies never run.
#include "app/app_state.hpp"
#include "app/dispatcher.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace {

tamsel::AppState& fuzz_app()
{
    static tamsel::AppState app;
    return app;
}

}

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    using tamsel::Json;
    auto request = Json::parse(data, data + size, nullptr, false);
    if (request.is_discarded())
        return 0;
    tamsel::Dispatcher dispatcher(fuzz_app());
    auto run = [&](std::string const& name, Json const& args) {
        auto outcome = dispatcher.check_arguments(name, args);
        if (outcome && !outcome->value().is_null())
            std::abort();
        if (!outcome) {
            auto value = tamsel::error_value(outcome.error());
            if (!value.is_string() || value.get<std::string>().find(name) == std::string::npos)
                std::abort();
        }
    };
    if (request.is_object() && request.contains("cmd") && request["cmd"].is_string()) {
        run(request["cmd"].get<std::string>(), request.value("args", Json::object()));
        return 0;
    }
    // Otherwise the whole value is the arguments of every command in turn.
    for (auto const& command : tamsel::command_table())
        run(std::string(command.name), request);
    return 0;
}
