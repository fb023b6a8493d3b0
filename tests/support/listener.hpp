#pragma once

#include <cstdint>

namespace tamsel::test {

// A TCP port on 127.0.0.1 that takes connections into its backlog and never says a word: a
// server that hangs, or, with anyone_connected(), a port that notices a client.
class SilentListener {
public:
    SilentListener();
    ~SilentListener();
    SilentListener(SilentListener const&) = delete;
    SilentListener& operator=(SilentListener const&) = delete;

    [[nodiscard]] std::uint16_t port() const { return m_port; }
    // Whether a client has connected so far (takes one connection from the backlog).
    [[nodiscard]] bool anyone_connected() const;

private:
    int m_fd { -1 };
    std::uint16_t m_port { 0 };
};

// A loopback port where nothing listens (a listener's, closed again).
[[nodiscard]] std::uint16_t closed_port();

}
