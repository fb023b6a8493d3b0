#pragma once

#include "protocols/remote_session.hpp"

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

namespace tamsel {

// Open sessions by connection id. The mutex covers single map accesses only; a session found
// here stays alive for as long as its finder holds the reference.
class ConnectionRegistry {
public:
    void register_session(std::string const& id, std::shared_ptr<RemoteSession> session);
    [[nodiscard]] std::shared_ptr<RemoteSession> find_session(std::string const& id) const;
    void remove_session(std::string const& id);

private:
    mutable std::mutex m_mutex;
    std::map<std::string, std::shared_ptr<RemoteSession>, std::less<>> m_sessions;
};

}
