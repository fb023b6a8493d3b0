/*
 * Records the server certificate and first chain error of a TLS handshake, enforces an accepted
 * fingerprint, and turns the recorded certificate into facts to show a user. on_ssl_context ties a
 * TlsCheck to libcurl's SSL_CTX through an ex-data slot, and on_verify finds it again there for
 * each verification call. What on_verify stored, the DER bytes and the error code, is later the
 * input of describe_certificate, which parses the bytes afresh and so needs no live connection.
 */
#include "protocols/tls_certificate.hpp"
#include "protocols/ssh_host_key.hpp"

#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <ctime>
#include <memory>

namespace tamsel {

namespace {

struct X509Deleter {
    void operator()(X509* certificate) const { X509_free(certificate); }
};
struct BioDeleter {
    void operator()(BIO* bio) const { BIO_free(bio); }
};

int check_index()
{
    // The slot is allocated once and shared by on_ssl_context and on_verify; a new index per call
    // would make the lookup miss the stored pointer.
    static int const index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

std::string der_of(X509* certificate)
{
    // The first call with no buffer only measures. The second writes and moves its pointer past
    // the end, so it gets a copy of the pointer.
    int length = i2d_X509(certificate, nullptr);
    if (length <= 0)
        return {};
    std::string der(static_cast<std::size_t>(length), '\0');
    auto* out = reinterpret_cast<unsigned char*>(der.data());
    i2d_X509(certificate, &out);
    return der;
}

std::string name_text(X509_NAME const* name)
{
    std::unique_ptr<BIO, BioDeleter> bio(BIO_new(BIO_s_mem()));
    if (!bio || !name)
        return {};
    // Clearing ESC_MSB keeps non-ASCII letters readable as UTF-8: "ü" stays "ü" instead of
    // becoming "\C3\BC".
    X509_NAME_print_ex(bio.get(), name, 0, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB);
    char* data = nullptr;
    long length = BIO_get_mem_data(bio.get(), &data);
    return length > 0 ? std::string(data, static_cast<std::size_t>(length)) : std::string();
}

std::string time_text(ASN1_TIME const* time)
{
    std::tm parts {};
    // The null test must come first, because ASN1_TIME_to_tm takes null to mean the current time.
    if (!time || ASN1_TIME_to_tm(time, &parts) != 1)
        return {};
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
    return text;
}

int verify_callback(int preverified, X509_STORE_CTX* store)
{
    return TlsCheck::on_verify(preverified, store);
}

bool names_host(X509* certificate, std::string const& host)
{
    // An IPv6 literal loses its brackets, "[::1]" becoming "::1", before it is compared. Both
    // OpenSSL checks may return negative codes, for instance when the text is no IP address, so
    // only exactly 1 counts as a match.
    std::string bare = host.starts_with('[') && host.ends_with(']') ? host.substr(1, host.size() - 2) : host;
    if (X509_check_ip_asc(certificate, bare.c_str(), 0) == 1)
        return true;
    return X509_check_host(certificate, bare.data(), bare.size(), 0, nullptr) == 1;
}

}

// Call this before a new handshake: on_verify fills these two only while they are empty, so old
// values would otherwise stay. The accepted fingerprint is kept.
void TlsCheck::reset()
{
    m_certificate.clear();
    m_chain_error = X509_V_OK;
}

CURLcode TlsCheck::on_ssl_context(CURL*, void* ssl_context, void* self)
{
    auto* context = static_cast<SSL_CTX*>(ssl_context);
    // Only the pointer is stored, so the TlsCheck must outlive the context and stay at its
    // address.
    SSL_CTX_set_ex_data(context, check_index(), self);
    // libcurl chose the mode (fail the handshake or look at the result afterwards); only the
    // callback is ours.
    SSL_CTX_set_verify(context, SSL_CTX_get_verify_mode(context), verify_callback);
    return CURLE_OK;
}

int TlsCheck::on_verify(int preverified, void* raw_store)
{
    auto* store = static_cast<X509_STORE_CTX*>(raw_store);
    auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    auto* self = ssl ? static_cast<TlsCheck*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), check_index())) : nullptr;
    if (!self)
        return preverified;
    // This is the server's own certificate in every call, even when the call concerns an issuer
    // further up the chain.
    X509* leaf = X509_STORE_CTX_get0_cert(store);
    if (leaf && self->m_certificate.empty())
        self->m_certificate = der_of(leaf);
    if (!preverified && self->m_chain_error == X509_V_OK)
        self->m_chain_error = X509_STORE_CTX_get_error(store);
    if (!self->m_accepted)
        return preverified;
    // Only the accepted certificate passes, whatever the roots say of it or of any other.
    if (leaf && openssh_fingerprint_of(der_of(leaf)) == *self->m_accepted) {
        // The stored error is cleared as well, since libcurl may judge by the verify result after
        // the handshake. m_chain_error keeps the original complaint.
        X509_STORE_CTX_set_error(store, X509_V_OK);
        return 1;
    }
    // A certificate that passed the roots carries no error yet, so the refusal needs a code of its
    // own; a failed one already has one.
    if (preverified)
        X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_REJECTED);
    return 0;
}

CertificateFacts describe_certificate(std::string const& der, long chain_error, std::string const& host,
    std::uint16_t port)
{
    CertificateFacts facts;
    facts.host = host;
    facts.port = port;
    facts.fingerprint = openssh_fingerprint_of(der);
    auto const* bytes = reinterpret_cast<unsigned char const*>(der.data());
    // d2i_X509 advances the pointer it is given, hence the separate variable.
    std::unique_ptr<X509, X509Deleter> certificate(d2i_X509(nullptr, &bytes, static_cast<long>(der.size())));
    // The chain error is noted before the parse result is looked at, so it is reported even for
    // bytes that cannot be read.
    if (chain_error != X509_V_OK)
        facts.problems.emplace_back(X509_verify_cert_error_string(chain_error));
    if (!certificate) {
        if (facts.problems.empty())
            facts.problems.emplace_back("the server's certificate cannot be read");
        return facts;
    }
    facts.subject = name_text(X509_get_subject_name(certificate.get()));
    facts.issuer = name_text(X509_get_issuer_name(certificate.get()));
    facts.valid_from = time_text(X509_get0_notBefore(certificate.get()));
    facts.valid_until = time_text(X509_get0_notAfter(certificate.get()));
    // Skips a text already listed: if the chain error was the expiry, the date check below yields
    // the same OpenSSL wording and adds nothing.
    auto add = [&](std::string problem) {
        if (std::ranges::find(facts.problems, problem) == facts.problems.end())
            facts.problems.push_back(std::move(problem));
    };
    // OpenSSL names only the first fault of a chain; these two are checked whatever it named.
    if (X509_cmp_current_time(X509_get0_notAfter(certificate.get())) < 0)
        add(X509_verify_cert_error_string(X509_V_ERR_CERT_HAS_EXPIRED));
    else if (X509_cmp_current_time(X509_get0_notBefore(certificate.get())) > 0)
        add(X509_verify_cert_error_string(X509_V_ERR_CERT_NOT_YET_VALID));
    if (!names_host(certificate.get(), host))
        add(fmt::format("the certificate is not issued for {}", host));
    return facts;
}

}
