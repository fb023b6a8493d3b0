#include "protocols/sftp_login.hpp"
#include "platform/paths.hpp"
#include "protocols/sftp_errors.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <memory>
#include <vector>

namespace tamsel {

namespace {

struct AgentDeleter {
    void operator()(LIBSSH2_AGENT* agent) const
    {
        libssh2_agent_disconnect(agent);
        libssh2_agent_free(agent);
    }
};

bool authenticated(LIBSSH2_SESSION* session)
{
    return libssh2_userauth_authenticated(session) != 0;
}

bool authenticate_with_agent(LIBSSH2_SESSION* session, std::string const& username, SftpClock::time_point deadline)
{
    std::unique_ptr<LIBSSH2_AGENT, AgentDeleter> agent(libssh2_agent_init(session));
    if (!agent || libssh2_agent_connect(agent.get()) != 0 || libssh2_agent_list_identities(agent.get()) != 0)
        return false;
    libssh2_agent_publickey* identity = nullptr;
    libssh2_agent_publickey* previous = nullptr;
    // Every identity in the agent's order: the first is often not the one this server knows.
    while (libssh2_agent_get_identity(agent.get(), &identity, previous) == 0) {
        limit_next_call(session, deadline);
        if (libssh2_agent_userauth(agent.get(), username.c_str(), identity) == 0 && authenticated(session))
            return true;
        previous = identity;
    }
    return false;
}

SessionResult<void> authenticate_without_secret(LIBSSH2_SESSION* session, std::string const& username,
    SftpClock::time_point deadline)
{
    std::vector<std::string> tried { "ssh-agent" };
    if (authenticate_with_agent(session, username, deadline))
        return {};
    auto home = home_dir();
    if (home.empty())
        return std::unexpected("Cannot resolve home directory");
    for (char const* name : { "id_ed25519", "id_ecdsa", "id_rsa" }) {
        auto key_file = std::filesystem::path(home) / ".ssh" / name;
        std::error_code error;
        if (!std::filesystem::is_regular_file(key_file, error))
            continue;
        limit_next_call(session, deadline);
        if (libssh2_userauth_publickey_fromfile_ex(session, username.data(), static_cast<unsigned>(username.size()),
                nullptr, key_file.c_str(), nullptr)
                == 0
            && authenticated(session))
            return {};
        tried.push_back(fmt::format("~/.ssh/{}", name));
    }
    return std::unexpected(sftp_failure(fmt::format("SSH auth failed: no password given, and none of [{}] were accepted. "
                                                    "Pick a key file manually or enter a password.",
                                            fmt::join(tried, ", ")),
        read_fault(session)));
}

}

SessionResult<void> authenticate(LIBSSH2_SESSION* session, std::string const& username,
    std::optional<std::string> const& password, std::optional<std::string> const& key_path, SftpClock::time_point deadline)
{
    limit_next_call(session, deadline);
    if (key_path) {
        // The password, when given, is the key's passphrase; password login is not tried.
        if (libssh2_userauth_publickey_fromfile_ex(session, username.data(), static_cast<unsigned>(username.size()),
                nullptr, key_path->c_str(), password ? password->c_str() : nullptr)
            != 0)
            return std::unexpected(sftp_failure(fmt::format("SSH key auth failed ({})", *key_path), read_fault(session)));
        return {};
    }
    if (password) {
        if (libssh2_userauth_password_ex(session, username.data(), static_cast<unsigned>(username.size()),
                password->data(), static_cast<unsigned>(password->size()), nullptr)
            != 0)
            return std::unexpected(sftp_failure("SSH password auth failed", read_fault(session)));
        return {};
    }
    return authenticate_without_secret(session, username, deadline);
}

}
