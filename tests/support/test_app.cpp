/*
 * Builds the application state for tests in this process, with a database file, an in-memory
 * secret store and a small runtime, and runs commands on it by name. Each command goes through
 * call() to the dispatcher; ok() and error() wrap it and check which way it ended.
 */
#include "support/test_app.hpp"
#include "app/open_url.hpp"
#include "app/prompt_broker.hpp"
#include "protocols/connection_registry.hpp"
#include "protocols/session_log.hpp"
#include "store/database.hpp"
#include "store/secret_store.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace tamsel::test {

TestApp::TestApp()
{
    auto db = Database::open(database_path());
    if (!db)
        throw std::runtime_error(db.error());
    // The database is initialized before it is moved into the shared state; a failure in either
    // step throws, so no TestApp exists without a usable database.
    if (auto ready = (*db)->init(); !ready)
        throw std::runtime_error(ready.error());
    m_app.db = std::shared_ptr<Database>(std::move(*db));
    m_app.connections = std::make_shared<ConnectionRegistry>();
    m_app.max_concurrent = std::make_shared<std::atomic<std::uint32_t>>(2);
    m_app.preserve_times = std::make_shared<std::atomic<bool>>(true);
    m_app.auto_clear_secs = std::make_shared<std::atomic<std::uint32_t>>(0);
    m_app.secrets = SecretStore::in_memory();
    m_app.open_urls = std::make_shared<OpenUrlInbox>();
    m_app.prompts = std::make_shared<PromptBroker>();
    m_app.session_logs = std::make_shared<SessionLogs>();
    m_runtime = std::make_unique<Runtime>(1, 2);
    // A plain pointer: m_runtime keeps the ownership.
    m_app.runtime = m_runtime.get();
}

TestApp::~TestApp()
{
    m_app.prompts->close();
    m_app.session_logs->close();
    m_runtime->stop();
}

Database& TestApp::db()
{
    return *m_app.db;
}

CommandOutcome TestApp::call(std::string_view name, Json const& args)
{
    return m_dispatcher.call_here(name, args);
}

// A failed expectation does not end the test, so an unexpected error is reported and the caller
// goes on with a null value.
Json TestApp::ok(std::string_view name, Json const& args)
{
    auto outcome = call(name, args);
    EXPECT_TRUE(outcome.has_value()) << name << " failed: " << (outcome ? "" : error_value(outcome.error()).dump());
    return outcome ? outcome->value() : Json();
}

Json TestApp::error(std::string_view name, Json const& args)
{
    auto outcome = call(name, args);
    EXPECT_FALSE(outcome.has_value()) << name << " answered " << (outcome ? outcome->value().dump() : "");
    return outcome ? Json() : error_value(outcome.error());
}

// Keeps the records' order and any duplicates.
std::vector<std::string> names_of(Json const& records)
{
    std::vector<std::string> names;
    for (auto const& record : records)
        names.push_back(record["name"]);
    return names;
}

}
