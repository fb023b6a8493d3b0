#pragma once

#include <curl/curl.h>

namespace tamsel {

struct SftpFault;

// Failures of the way to the server rather than of the request: the connection could not be
// made, was reset or closed, or went silent past the stall limit. Another attempt over a new
// connection may succeed where this one failed; a refusal (login, missing file, permission, a
// full disk) would only be refused again.

// An errno of a socket call.
[[nodiscard]] bool network_errno(int);
// What libssh2 (or the server's SFTP status, or the OS) said about a failed step.
[[nodiscard]] bool network_fault(SftpFault const&);
// A libcurl result.
[[nodiscard]] bool network_failure(CURLcode);

// Notes, for the length of a scope on this thread, whether a session failed for the network's
// sake: each back end's one translation of its failures reports there (note_network_fault), so
// that a caller running a whole operation can tell afterwards without reading any message.
// Scopes nest; a report reaches the innermost one only.
class NetworkFaultWatch {
public:
    NetworkFaultWatch();
    ~NetworkFaultWatch();
    NetworkFaultWatch(NetworkFaultWatch const&) = delete;
    NetworkFaultWatch& operator=(NetworkFaultWatch const&) = delete;

    [[nodiscard]] bool seen() const { return m_seen; }
    void reset() { m_seen = false; }

private:
    friend void note_network_fault();
    NetworkFaultWatch* m_outer;
    bool m_seen { false };
};

// Does nothing outside every watch.
void note_network_fault();

}
