/*
 * Keeps one certificate fingerprint per host and port in the pinned_certificates table, with the
 * time it was pinned. Both functions take the database lock first and hold it until they return,
 * then prepare a statement on the lock's handle, bind and step. A lock error passes through
 * unchanged, while SQLite's messages are wrapped in a StoreError.
 */
#include "store/pinned_certificates.hpp"
#include "store/database.hpp"
#include "store/sqlite.hpp"

namespace tamsel {

StoreResult<std::optional<std::string>> load_pinned_certificate(Database& db, std::string const& host,
    std::uint16_t port)
{
    auto lock = db.lock();
    if (!lock)
        return std::unexpected(lock.error());
    auto stmt = Statement::prepare(lock->handle(),
        "SELECT fingerprint FROM pinned_certificates WHERE host = ?1 AND port = ?2");
    if (!stmt)
        return std::unexpected(StoreError { stmt.error() });
    stmt->bind(1, host);
    stmt->bind(2, std::int64_t { port });
    auto step = stmt->step();
    if (!step)
        return std::unexpected(StoreError { step.error() });
    if (*step != Statement::Step::Row)
        return std::optional<std::string>();
    auto fingerprint = stmt->text(0);
    // A fingerprint column that does not hold TEXT reads as "no pin", the same answer as a missing
    // row.
    if (!fingerprint)
        return std::optional<std::string>();
    return std::optional<std::string>(std::move(*fingerprint));
}

StoreResult<void> pin_certificate(Database& db, std::string const& host, std::uint16_t port,
    std::string const& fingerprint)
{
    auto lock = db.lock();
    if (!lock)
        return std::unexpected(lock.error());
    // The upsert needs a unique key over (host, port). Pinning the same pair again overwrites the
    // fingerprint and renews pinned_at.
    auto stmt = Statement::prepare(lock->handle(),
        "INSERT INTO pinned_certificates (host, port, fingerprint, pinned_at) VALUES (?1, ?2, ?3, datetime('now')) "
        "ON CONFLICT(host, port) DO UPDATE SET fingerprint = excluded.fingerprint, pinned_at = excluded.pinned_at");
    if (!stmt)
        return std::unexpected(StoreError { stmt.error() });
    stmt->bind(1, host);
    stmt->bind(2, std::int64_t { port });
    stmt->bind(3, fingerprint);
    if (auto done = stmt->run(); !done)
        return std::unexpected(StoreError { done.error() });
    return {};
}

}
