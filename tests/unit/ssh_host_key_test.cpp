// Host keys as OpenSSH shows them, and known_hosts entries removed as `ssh-keygen -R` removes
// them: each compared with what OpenSSH's own ssh-keygen prints or writes for the same input.
#include "protocols/ssh_host_key.hpp"
#include "support/programs.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sstream>

namespace tamsel {
namespace {

using test::read_file;
using test::write_file;

// The key blob of a public key file ("type BASE64 comment").
std::string blob_of(std::filesystem::path const& public_key)
{
    // Splitting at white space makes the key data the second field; the comment after it is left
    // unread.
    std::istringstream line(read_file(public_key));
    std::string type, base64;
    line >> type >> base64;
    auto blob = base64_decode(base64);
    EXPECT_TRUE(blob) << base64;
    // A field that does not decode has already failed the test; the fallback lets the caller go on
    // without reading an absent value.
    return blob.value_or("");
}

TEST(SshHostKey, FingerprintAndRandomartAreOpenSshs)
{
    test::TempDir dir;
    struct Case {
        std::vector<std::string> type; // ssh-keygen's -t and -b
        char const* name;
        unsigned bits;
    };
    Case const cases[] = {
        { { "-t", "ed25519" }, "ssh-ed25519", 256 },
        { { "-t", "rsa", "-b", "3072" }, "ssh-rsa", 3072 },
        { { "-t", "ecdsa", "-b", "384" }, "ecdsa-sha2-nistp384", 384 },
        { { "-t", "ecdsa", "-b", "521" }, "ecdsa-sha2-nistp521", 521 },
    };
    int n = 0;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // A new name for each key, since ssh-keygen stops to ask before it overwrites an existing
        // file.
        auto key = dir / ("key" + std::to_string(n++));
        // -N gives the passphrase on the command line, so ssh-keygen does not wait for someone to
        // type it.
        std::vector<std::string> make { "/usr/bin/ssh-keygen", "-q", "-N", "", "-f", key.string() };
        make.insert(make.end(), c.type.begin(), c.type.end());
        ASSERT_EQ(test::run_program(make).status, 0);
        // -l prints the line with the fingerprint and -v adds the randomart below it.
        auto shown = test::run_program({ "/usr/bin/ssh-keygen", "-lv", "-E", "sha256", "-f", key.string() + ".pub" });
        ASSERT_EQ(shown.status, 0) << shown.err;
        // The first line starts with the bits and the fingerprint; everything after its newline is
        // the picture.
        auto head_end = shown.out.find('\n');
        std::istringstream head(shown.out.substr(0, head_end));
        std::string bits, fingerprint;
        head >> bits >> fingerprint;
        std::string art = shown.out.substr(head_end + 1);
        // randomart() returns its last line without a newline, while ssh-keygen ends it with one.
        while (art.ends_with('\n'))
            art.pop_back();

        auto blob = blob_of(key.string() + ".pub");
        auto description = describe_key(blob);
        EXPECT_EQ(description.name, c.name);
        EXPECT_EQ(description.bits, c.bits);
        EXPECT_EQ(openssh_fingerprint_of(blob), fingerprint);
        // randomart() takes the digest itself, as libssh2 hands it over.
        auto digest = base64_decode(fingerprint.substr(7));
        // The cut at 7 drops "SHA256:". The 43 characters left are base64 without padding for a
        // digest of 32 bytes, so base64_decode() has to accept the unpadded form.
        ASSERT_TRUE(digest);
        // The span only borrows the bytes, so digest has to outlive the call to randomart().
        std::span<unsigned char const> bytes(reinterpret_cast<unsigned char const*>(digest->data()), digest->size());
        EXPECT_EQ(randomart(bytes, description), art);
    }
}

TEST(SshHostKey, RemovingAHostMatchesSshKeygenR)
{
    test::TempDir dir;
    std::string const key = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOMqqnkVzrm0SdG6UOoqKLsabgH5C9okWi0dh2l9GKJl";
    auto hashed_source = dir / "hashed";
    write_file(hashed_source, "[files.example.org]:2222 " + key + "\nother.example.org " + key + "\n");
    // -H rewrites the file in place with a salted hash for each host name. Such an entry cannot be
    // found by comparing text: the wanted name has to be hashed with the salt of that entry.
    ASSERT_EQ(test::run_program({ "/usr/bin/ssh-keygen", "-H", "-f", hashed_source.string() }).status, 0);
    // Comments, an empty line and a last line without a newline are here as well, because the
    // lines that stay must come out exactly as ssh-keygen writes them.
    std::string const file = "# my servers\n"
                             "\n"
                             "[files.example.org]:2222 "
        + key + " plain\n" + "files.example.org " + key + " port 22 stays\n" + "[FILES.example.org]:2222 " + key
        + " case\n" + "build.example.org,[files.example.org]:2222 " + key + " in a list\n" + "[*.example.org]:2222 " + key
        + " wildcard\n" + "[*.example.org]:2222,![files.example.org]:2222 " + key + " negated\n"
        + "@cert-authority [files.example.org]:2222 " + key + " marker\n" + "@revoked [files.example.org]:2222 " + key + "\n"
        + "[files.example.org]:22222 " + key + " another port\n" + read_file(hashed_source)
        + "last.example.org " + key;

    // One name with a port, one without, and one that matches no entry and so takes the else
    // branch below.
    for (std::string const name : { "[files.example.org]:2222", "files.example.org", "nowhere.example.org" }) {
        SCOPED_TRACE(name);
        auto ours = dir / ("ours-" + name);
        auto theirs = dir / ("theirs-" + name);
        write_file(ours, file);
        // Both sides edit their file in place, so each gets its own copy of the same bytes.
        write_file(theirs, file);
        auto removed = remove_known_host(ours, name);
        ASSERT_TRUE(removed) << removed.error();
        auto keygen = test::run_program({ "/usr/bin/ssh-keygen", "-R", name, "-f", theirs.string() });
        ASSERT_EQ(keygen.status, 0) << keygen.err;
        EXPECT_EQ(read_file(ours), read_file(theirs));
        // A removal leaves the former content in a ".old" file; when nothing matches, the file is
        // unchanged and no backup appears.
        if (*removed > 0) {
            EXPECT_EQ(read_file(ours.string() + ".old"), file);
        } else {
            EXPECT_EQ(read_file(ours), file);
            EXPECT_FALSE(std::filesystem::exists(ours.string() + ".old"));
        }
    }
    // "[files.example.org]:2222" goes from five lines: plain, other case, in a list, the
    // wildcard and the hashed one.
    auto again = dir / "count";
    write_file(again, file);
    // The negated entry stays because its "!" pattern overrules the wildcard beside it. The two
    // marker lines, the name without a port and port 22222 stay too.
    EXPECT_EQ(remove_known_host(again, "[files.example.org]:2222"), 5u);
    // A missing file counts as nothing removed, not as an error.
    EXPECT_EQ(remove_known_host(dir / "missing", "files.example.org"), 0u);
}

TEST(SshHostKey, KnownHostsNamesCarryThePortUnless22)
{
    EXPECT_EQ(known_hosts_name("files.example.org", 22), "files.example.org");
    EXPECT_EQ(known_hosts_name("files.example.org", 2222), "[files.example.org]:2222");
    // The brackets keep the port apart from the colons of an IPv6 address.
    EXPECT_EQ(known_hosts_name("::1", 2222), "[::1]:2222");
}

}
}
