#pragma once

#include "protocols/trust_policy.hpp"

#include <curl/curl.h>

#include <cstdint>
#include <optional>
#include <string>

namespace tamsel {

// What the TLS handshakes of one libcurl handle saw of the server's certificate, and the one
// certificate it accepts beyond the system's roots. Installed on every TLS context libcurl makes
// for the handle (control and data connections alike) through CURLOPT_SSL_CTX_FUNCTION; the
// callbacks run on the thread that runs the transfer, as does everything else of the handle.
//
// Verification stays on throughout: a certificate the roots do not vouch for passes only when
// its SHA-256 fingerprint is the accepted one, and then every other certificate is refused, also
// one the roots would vouch for (the host-name check is off for that handle, so the fingerprint
// must decide alone).
class TlsCheck {
public:
    // Forgets what the last handshake saw.
    void reset();
    // The fingerprint ("SHA256:" + base64) of the only certificate to accept; none: the system's
    // roots and the host name decide.
    void accept_only(std::optional<std::string> fingerprint) { m_accepted = std::move(fingerprint); }
    [[nodiscard]] std::optional<std::string> const& accepted() const { return m_accepted; }

    // The server certificate of the last handshake (DER), empty when none came.
    [[nodiscard]] std::string const& certificate() const { return m_certificate; }
    // OpenSSL's first complaint about the chain (X509_V_OK when it had none).
    [[nodiscard]] long chain_error() const { return m_chain_error; }

    // The CURLOPT_SSL_CTX_FUNCTION; CURLOPT_SSL_CTX_DATA is the TlsCheck.
    static CURLcode on_ssl_context(CURL*, void* ssl_context, void* self);
    // What OpenSSL's verify callback (tls_certificate.cpp) asks for each certificate of a chain.
    static int on_verify(int preverified, void* store);

private:

    std::optional<std::string> m_accepted;
    std::string m_certificate;
    long m_chain_error { 0 };
};

// The certificate described for the user: names, dates, fingerprint and what is wrong with it
// for this host (the chain's fault, expiry, a name that does not match).
[[nodiscard]] CertificateFacts describe_certificate(std::string const& der, long chain_error, std::string const& host,
    std::uint16_t port);

}
