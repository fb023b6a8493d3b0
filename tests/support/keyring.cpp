#include "support/keyring.hpp"

#include <csignal>
#include <cstdio>
#include <memory>
#include <stdexcept>

namespace tamsel::test {

KeyringSession::KeyringSession()
{
    std::string command = std::string(TAMSEL_SOURCE_DIR) + "/scripts/testenv/keyring-start '" + m_temp.str() + "'";
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
    if (!pipe)
        throw std::runtime_error("cannot run keyring-start");
    char line[1024];
    if (fgets(line, sizeof line, pipe.get()))
        m_address = std::string(line).substr(0, std::string(line).find('\n'));
    if (fgets(line, sizeof line, pipe.get()))
        m_bus_pid = static_cast<pid_t>(std::stol(line));
    if (m_address.empty() || m_bus_pid <= 0)
        throw std::runtime_error("the test keyring did not start (are dbus and gnome-keyring installed?)");
}

KeyringSession::~KeyringSession()
{
    if (m_bus_pid > 0)
        kill(m_bus_pid, SIGTERM);
}

}
