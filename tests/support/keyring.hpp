#pragma once

#include "support/temp_dir.hpp"

#include <string>
#include <sys/types.h>

namespace tamsel::test {

// A private session bus with an unlocked test keyring (scripts/testenv/keyring-start), ended
// at destruction. Hand `address()` to a process as DBUS_SESSION_BUS_ADDRESS.
class KeyringSession {
public:
    KeyringSession();
    ~KeyringSession();
    KeyringSession(KeyringSession const&) = delete;
    KeyringSession& operator=(KeyringSession const&) = delete;

    [[nodiscard]] std::string const& address() const { return m_address; }

    // Locks the collection saved passwords go to, through the Secret Service's own Lock method.
    // Nothing can unlock it again here: its prompt has no display, so an unlock is refused.
    void lock() const;
    // Whether the keyring holds an item with this site_id, locked or not (its attributes stay
    // readable while it is locked).
    [[nodiscard]] bool holds_site(std::string const& site_id) const;
    // The keyring daemon's process (to stop it for a while: a keyring that does not answer).
    [[nodiscard]] pid_t daemon_pid() const;

private:
    TempDir m_temp;
    std::string m_address;
    pid_t m_bus_pid { -1 };
};

}
