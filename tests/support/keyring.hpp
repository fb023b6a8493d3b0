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

private:
    TempDir m_temp;
    std::string m_address;
    pid_t m_bus_pid { -1 };
};

}
