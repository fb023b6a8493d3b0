/*
 * Starts a private D-Bus session with a keyring through a shell script, then works on that keyring
 * with command line tools. The constructor reads the bus address and the bus process id from the
 * script's first two output lines. The other methods put that address in front of the shell
 * commands they run and judge the outcome from the printed text, so they depend on the wording of
 * the tools. The destructor ends the bus by its process id.
 */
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
    // If a line is missing, its member keeps its initial value (empty, or -1), and the check below
    // turns that into an exception.
    if (fgets(line, sizeof line, pipe.get()))
        m_address = std::string(line).substr(0, std::string(line).find('\n'));
    if (fgets(line, sizeof line, pipe.get()))
        m_bus_pid = static_cast<pid_t>(std::stol(line));
    if (m_address.empty() || m_bus_pid <= 0)
        throw std::runtime_error("the test keyring did not start (are dbus and gnome-keyring installed?)");
}

namespace {

// Runs a command on the keyring's bus; answers its output and exit status.
std::pair<std::string, int> on_bus(std::string const& address, std::string const& command)
{
    // Error output is folded into the answer, so the exceptions thrown by the callers carry the
    // tool's own message.
    std::string line = "DBUS_SESSION_BUS_ADDRESS='" + address + "' " + command + " 2>&1";
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(line.c_str(), "r"), pclose);
    if (!pipe)
        throw std::runtime_error("cannot run " + command);
    std::string output;
    char buffer[1024];
    while (auto n = fread(buffer, 1, sizeof buffer, pipe.get()))
        output.append(buffer, n);
    // release() gives up the stream, so the deleter does not close it a second time. The raw wait
    // status is 0 only for an exit with code 0.
    int status = pclose(pipe.release());
    return { output, status };
}

}

void KeyringSession::lock() const
{
    auto [output, status] = on_bus(m_address,
        "gdbus call --session --dest org.freedesktop.secrets --object-path /org/freedesktop/secrets "
        "--method org.freedesktop.Secret.Service.Lock \"['/org/freedesktop/secrets/collection/login']\"");
    // The call can succeed without locking anything, so the reply must also name the collection.
    if (status != 0 || output.find("collection/login") == std::string::npos)
        throw std::runtime_error("the test keyring did not lock: " + output);
}

bool KeyringSession::holds_site(std::string const& site_id) const
{
    // The exit status is ignored: a search that finds nothing lacks the attribute line, which
    // answers false.
    auto output = on_bus(m_address, "secret-tool search --all site_id '" + site_id + "'").first;
    return output.find("attribute.site_id = " + site_id) != std::string::npos;
}

pid_t KeyringSession::daemon_pid() const
{
    auto [output, status] = on_bus(m_address,
        "gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus "
        "--method org.freedesktop.DBus.GetConnectionUnixProcessID org.freedesktop.secrets");
    // "(uint32 1234,)"
    auto digits = output.find_first_of("0123456789", output.find("uint32"));
    if (status != 0 || digits == std::string::npos)
        throw std::runtime_error("the keyring daemon's process is unknown: " + output);
    return static_cast<pid_t>(std::stol(output.substr(digits)));
}

KeyringSession::~KeyringSession()
{
    if (m_bus_pid > 0)
        kill(m_bus_pid, SIGTERM);
}

}
