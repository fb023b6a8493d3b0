#pragma once

#include "app/app_state.hpp"
#include "app/dispatcher.hpp"
#include "app/runtime.hpp"
#include "support/temp_dir.hpp"

#include <memory>
#include <string>
#include <vector>

namespace tamsel::test {

// A real AppState on a fresh database in a temporary folder, with passwords in memory, for
// running commands in-process through the dispatcher (on the calling thread).
class TestApp {
public:
    TestApp();
    ~TestApp();

    [[nodiscard]] AppState& app() { return m_app; }
    [[nodiscard]] Database& db();
    [[nodiscard]] TempDir const& temp() const { return m_temp; }
    [[nodiscard]] std::filesystem::path database_path() const { return m_temp / "tamsel.db"; }

    [[nodiscard]] CommandOutcome call(std::string_view name, Json const& args = Json::object());
    // The result of a call that must succeed; the error value of one that must fail.
    Json ok(std::string_view name, Json const& args = Json::object());
    Json error(std::string_view name, Json const& args = Json::object());

private:
    TempDir m_temp;
    std::unique_ptr<Runtime> m_runtime;
    AppState m_app;
    Dispatcher m_dispatcher { m_app };
};

// The "name" of each record of a listed array, in order.
std::vector<std::string> names_of(Json const& records);

}
