#pragma once

#include "store/store_error.hpp"

#include <sqlite3.h>

#include <atomic>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

namespace tamsel {

// The one SQLite connection of the process behind a mutex. A holder that fails (throws) while
// holding it leaves the lock broken; later users get "poisoned lock: another task failed inside".
class Database {
public:
    // Opens (creating when missing) with the read-write, create, URI and no-mutex flags, extended
    // result codes and a 5 s busy time-out. The error is SQLite's message.
    [[nodiscard]] static std::expected<std::unique_ptr<Database>, std::string> open(std::filesystem::path const&);
    ~Database();
    Database(Database const&) = delete;
    Database& operator=(Database const&) = delete;

    // The schema script, migrations, history clean-up and unique index; before sharing.
    [[nodiscard]] std::expected<void, std::string> init();

    class Lock {
    public:
        Lock(Lock&&) noexcept;
        Lock(Lock const&) = delete;
        ~Lock();
        [[nodiscard]] sqlite3* handle() const { return m_db->m_handle; }

    private:
        friend class Database;
        explicit Lock(Database&);
        Database* m_db;
        std::unique_lock<std::mutex> m_lock;
        int m_exceptions_at_start;
    };

    [[nodiscard]] std::expected<Lock, StoreError> lock();
    [[nodiscard]] bool poisoned() const { return m_poisoned.load(); }

private:
    explicit Database(sqlite3* handle)
        : m_handle(handle)
    {
    }
    sqlite3* m_handle;
    std::mutex m_mutex;
    std::atomic<bool> m_poisoned { false };
};

}
