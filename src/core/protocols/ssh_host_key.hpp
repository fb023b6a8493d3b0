#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tamsel {

// "SHA256:" and the unpadded base64 of a SHA-256 digest, as OpenSSH prints fingerprints.
[[nodiscard]] std::string openssh_fingerprint(std::span<unsigned char const> digest);
// The same for the SHA-256 of a key blob or certificate.
[[nodiscard]] std::string openssh_fingerprint_of(std::string_view bytes);

// What an SSH public key blob says of itself.
struct KeyDescription {
    std::string name;  // "ssh-ed25519", "ssh-rsa", "ecdsa-sha2-nistp256"
    std::string label; // "ED25519", "RSA", "ECDSA", "DSA", as OpenSSH's randomart title names it
    unsigned bits { 0 };
};
[[nodiscard]] KeyDescription describe_key(std::string_view blob);

// OpenSSH's "randomart" of a SHA-256 digest (what `ssh-keygen -lv` draws): nine rows of
// seventeen cells in a frame, lines joined with "\n", no line break at the end.
[[nodiscard]] std::string randomart(std::span<unsigned char const> digest, KeyDescription const&);

[[nodiscard]] std::optional<std::string> base64_decode(std::string_view);

// The known_hosts name of a host on a port, as OpenSSH writes it: "host" on 22, "[host]:port" else.
[[nodiscard]] std::string known_hosts_name(std::string const& host, std::uint16_t port);

// Removes the lines that name `name` the way `ssh-keygen -R name` does: hashed and plain names
// and patterns alike; comments, marker lines and lines for other hosts stay. The previous file is
// kept as "known_hosts.old" beside it and the new one replaces it in one rename. Answers how many
// lines went; a missing file removes nothing.
[[nodiscard]] std::expected<std::size_t, std::string> remove_known_host(std::filesystem::path const& file,
    std::string const& name);

}
