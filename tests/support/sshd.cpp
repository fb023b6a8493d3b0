/*
 * Drives a real sshd through the testenv scripts and supplies the keys, files and client
 * environment that tests use with it. The constructor keeps the key=value report of sshd-start,
 * and the accessors read the server's folder, account, keys and port from that map. SshTest shares
 * one server among the tests of a suite: each SetUp calls begin_test() for a new root and log
 * position, then makes a ClientHome that redirects HOME until TearDown. A script or tool that
 * exits with a non-zero status becomes an exception carrying its stderr, except when the server is
 * stopped at destruction.
 */
#include "support/sshd.hpp"
#include "platform/random.hpp"
#include "support/programs.hpp"
#include "support/temp_dir.hpp"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <csignal>
#include <pwd.h>
#include <random>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace tamsel::test {

namespace {

// Gathers six bits per character and emits a byte whenever eight are waiting. "TWE=" gives "Ma": T
// and W make 12 bits, so one byte goes out and 4 bits stay; E makes 10, so the second goes out and
// 2 are dropped. The first character outside the alphabet, be it padding, a space or a newline,
// ends the decoding without an error.
std::string base64_decode(std::string_view text)
{
    static constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::uint32_t bits = 0;
    int count = 0;
    for (char c : text) {
        auto at = alphabet.find(c);
        if (at == std::string_view::npos)
            break;
        bits = (bits << 6) | static_cast<std::uint32_t>(at);
        count += 6;
        if (count >= 8) {
            count -= 8;
            out.push_back(static_cast<char>((bits >> count) & 0xff));
        }
    }
    return out;
}

// The second field of a public key file.
std::string key_blob(std::filesystem::path const& public_key)
{
    std::istringstream fields(read_file(public_key));
    std::string type, blob;
    fields >> type >> blob;
    return blob;
}

}

SshServer::SshServer(int max_sessions, Login login)
{
    char const* mode = login == Login::Password ? "password" : login == Login::QuestionPassword ? "kbd-password" : "kbd-oath";
    // env sets both variables for the script alone, so this process's own environment stays as it
    // was.
    auto run = run_program({ "/usr/bin/env", "SSHD_MAX_SESSIONS=" + std::to_string(max_sessions),
        std::string("SSHD_LOGIN=") + mode, std::string(TAMSEL_SOURCE_DIR) + "/scripts/testenv/sshd-start" });
    if (run.status != 0)
        throw std::runtime_error("scripts/testenv/sshd-start failed: " + run.err);
    m_values = parse_key_values(run.out);
    m_dir = value("dir");
    m_root = value("root");
    m_port = static_cast<std::uint16_t>(std::stoi(value("port")));
}

SshServer::~SshServer()
{
    if (!m_dir.empty())
        (void)run_testenv_script("sshd-stop", { m_dir.string() });
}

// m_dir is kept, so up() finds the same folder and the destructor still runs sshd-stop on a server
// that is down.
void SshServer::down()
{
    auto run = run_testenv_script("sshd-down", { m_dir.string() });
    if (run.status != 0)
        throw std::runtime_error("scripts/testenv/sshd-down failed: " + run.err);
}

void SshServer::up()
{
    auto run = run_testenv_script("sshd-up", { m_dir.string() });
    if (run.status != 0)
        throw std::runtime_error("scripts/testenv/sshd-up failed: " + run.err);
}

void SshServer::signal_sessions(int signal) const
{
    auto listener = read_file(m_dir / "sshd.pid");
    if (listener.empty())
        return;
    // The whole tree is collected before anything is signalled, because killing a parent first
    // would give its children a new parent and hide them from children_of(). The listener's own
    // pid never enters the list.
    std::vector<pid_t> pids = children_of(static_cast<pid_t>(std::stol(listener)));
    // The list grows while it is walked, which needs an index, as push_back can invalidate
    // iterators. If the listener has child 200 and that has child 201, the list goes from {200} to
    // {200, 201}, and the walk then looks below 201 too.
    for (std::size_t i = 0; i < pids.size(); ++i) {
        for (pid_t child : children_of(pids[i]))
            pids.push_back(child);
    }
    for (pid_t pid : pids)
        ::kill(pid, signal);
}

void SshServer::begin_test()
{
    // Built from the reported root and not from m_root, which still names the previous test's
    // folder; so test-1 and test-2 lie side by side instead of nesting.
    m_root = std::filesystem::path(value("root")) / ("test-" + std::to_string(++m_tests));
    std::filesystem::create_directory(m_root);
    ::chmod(m_root.c_str(), 0755);
    give_to_user(m_root);
    std::error_code error;
    // The log is one growing file for all tests on this server; log() skips the bytes that were
    // there at this point.
    m_log_start = std::filesystem::file_size(m_dir / "sshd.log", error);
}

std::string SshServer::log() const
{
    return read_file(m_dir / "sshd.log").substr(m_log_start);
}

Json SshServer::connect_params() const
{
    return Json { { "id", uuid_v4() }, { "label", "test" }, { "protocol", "sftp" }, { "host", "127.0.0.1" },
        { "port", port() }, { "username", user() }, { "password", password() }, { "keyPath", nullptr } };
}

// The reference points into m_values, which is filled once in the constructor, so it stays valid
// as long as the server object.
std::string const& SshServer::value(std::string const& key) const
{
    auto it = m_values.find(key);
    if (it == m_values.end())
        throw std::runtime_error("sshd-start did not report " + key);
    return it->second;
}

std::string SshServer::one_time_code(int n) const
{
    auto run = run_program({ "/usr/bin/oathtool", "--hotp", "-c", std::to_string(n), value("oath_secret") });
    if (run.status != 0)
        throw std::runtime_error("oathtool failed: " + run.err);
    auto code = run.out;
    // oathtool ends its output with a newline, which is not part of the code to be typed.
    while (!code.empty() && (code.back() == '\n' || code.back() == '\r'))
        code.pop_back();
    return code;
}

std::string SshServer::host_key_base64() const
{
    return key_blob(host_key());
}

void trust_server(std::filesystem::path const& home, SshServer const& server)
{
    std::filesystem::create_directories(home / ".ssh");
    std::ofstream known_hosts(home / ".ssh" / "known_hosts", std::ios::app);
    known_hosts << "[127.0.0.1]:" << server.port() << " ssh-ed25519 " << server.host_key_base64() << "\n";
}

std::string SshServer::host_key_fingerprint() const
{
    // ssh-keygen's own SHA-256 of the key, decoded from its base64 form.
    auto run = run_program({ "/usr/bin/ssh-keygen", "-l", "-E", "sha256", "-f", host_key().string() });
    auto at = run.out.find("SHA256:");
    if (run.status != 0 || at == std::string::npos)
        throw std::runtime_error("ssh-keygen -l failed: " + run.err);
    // The 7 skips "SHA256:". What follows the digest on ssh-keygen's line needs no cutting off,
    // since base64_decode() stops at the space.
    auto digest = base64_decode(std::string_view(run.out).substr(at + 7));
    std::string text;
    // Room for two hex digits and the terminating zero.
    char byte[4];
    for (std::size_t i = 0; i < digest.size(); ++i) {
        // Without the cast to unsigned char, a byte such as 0xab could be sign-extended and print
        // as ffffffab.
        std::snprintf(byte, sizeof byte, "%02x", static_cast<unsigned char>(digest[i]));
        if (i)
            text += ':';
        text += byte;
    }
    return text;
}

std::string SshServer::start_agent(std::vector<std::filesystem::path> const& keys)
{
    std::vector<std::string> args = { m_dir.string() };
    for (auto const& key : keys)
        args.push_back(key.string());
    auto run = run_testenv_script("sshd-agent", args);
    if (run.status != 0)
        throw std::runtime_error("scripts/testenv/sshd-agent failed: " + run.err);
    // Throws std::out_of_range when the script succeeds without reporting a socket.
    return parse_key_values(run.out).at("socket");
}

void SshServer::give_to_user(std::filesystem::path const& path) const
{
    passwd* account = ::getpwnam(user().c_str());
    if (!account)
        throw std::runtime_error("no account " + user());
    // lchown changes a symbolic link itself, never the file it points to.
    auto give = [&](std::filesystem::path const& one) {
        if (::lchown(one.c_str(), account->pw_uid, account->pw_gid) != 0)
            throw std::runtime_error("chown failed for " + one.string());
    };
    give(path);
    std::error_code error;
    // symlink_status keeps a link to a folder from counting as a folder, so nothing behind it
    // changes owner; the recursive iterator does not follow such links either.
    if (std::filesystem::is_directory(std::filesystem::symlink_status(path, error))) {
        for (auto const& entry : std::filesystem::recursive_directory_iterator(path))
            give(entry.path());
    }
}

std::string foreign_host_key_base64()
{
    // Both key files vanish with this folder on return; only the public key's text is left.
    TempDir temp;
    auto key = temp / "foreign";
    auto run = run_program({ "/usr/bin/ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", key.string() });
    if (run.status != 0)
        throw std::runtime_error("ssh-keygen failed: " + run.err);
    return key_blob(key.string() + ".pub");
}

void write_random_file(std::filesystem::path const& path, std::uint64_t size, std::uint64_t seed)
{
    std::mt19937_64 random(seed);
    std::ofstream out(path, std::ios::binary);
    // 65536 words of 8 bytes, 512 KiB. A size of 600000 is written as 524288 and then 75712 bytes;
    // size 0 leaves an empty file.
    std::vector<std::uint64_t> block(1 << 16);
    for (std::uint64_t left = size; left > 0;) {
        for (auto& word : block)
            word = random();
        auto bytes = std::min<std::uint64_t>(left, block.size() * sizeof(std::uint64_t));
        out.write(reinterpret_cast<char const*>(block.data()), static_cast<std::streamsize>(bytes));
        left -= bytes;
    }
}

bool same_content(std::filesystem::path const& a, std::filesystem::path const& b)
{
    if (std::filesystem::file_size(a) != std::filesystem::file_size(b))
        return false;
    std::ifstream in_a(a, std::ios::binary), in_b(b, std::ios::binary);
    std::vector<char> block_a(1 << 20), block_b(1 << 20);
    // The last read of a file usually comes up short and puts the stream in a failed state, yet
    // its bytes are still compared, as the loop tests the state only before the next read.
    while (in_a && in_b) {
        in_a.read(block_a.data(), static_cast<std::streamsize>(block_a.size()));
        in_b.read(block_b.data(), static_cast<std::streamsize>(block_b.size()));
        if (in_a.gcount() != in_b.gcount()
            || !std::equal(block_a.begin(), block_a.begin() + in_a.gcount(), block_b.begin()))
            return false;
    }
    return true;
}

namespace {

// Tells an unset variable from one set to nothing, so restore_env() can bring back either. The
// value is copied because a later setenv may invalidate getenv's pointer.
std::optional<std::string> env_value(char const* name)
{
    char const* value = std::getenv(name);
    return value ? std::optional<std::string>(value) : std::nullopt;
}

void restore_env(char const* name, std::optional<std::string> const& value)
{
    if (value)
        ::setenv(name, value->c_str(), 1);
    else
        ::unsetenv(name);
}

}

ClientHome::ClientHome()
    : m_path(m_temp / "home")
    , m_old_home(env_value("HOME"))
    , m_old_agent(env_value("SSH_AUTH_SOCK"))
{
    std::filesystem::create_directories(ssh_dir());
    ::setenv("HOME", m_path.c_str(), 1);
    ::unsetenv("SSH_AUTH_SOCK");
}

ClientHome::~ClientHome()
{
    restore_env("HOME", m_old_home);
    restore_env("SSH_AUTH_SOCK", m_old_agent);
}

void ClientHome::add_key(std::filesystem::path const& key, std::string const& name) const
{
    auto target = ssh_dir() / name;
    // copy_file brings the source's mode along, so the permissions are narrowed after the copy.
    std::filesystem::copy_file(key, target, std::filesystem::copy_options::overwrite_existing);
    std::filesystem::permissions(target, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

void ClientHome::use_agent(std::string const& socket) const
{
    ::setenv("SSH_AUTH_SOCK", socket.c_str(), 1);
}

std::unique_ptr<SshServer> SshTest::s_server;
std::string SshTest::s_failure;

void SshTest::SetUpTestSuite()
{
    try {
        s_server = std::make_unique<SshServer>();
    } catch (std::exception const& error) {
        // The error is kept as text so that SetUp() can fail each test of the suite with the
        // reason.
        s_failure = error.what();
    }
}

void SshTest::TearDownTestSuite()
{
    s_server.reset();
    // The statics belong to SshTest and are shared by every suite derived from it; a leftover
    // message must not reach the next one.
    s_failure.clear();
}

void SshTest::SetUp()
{
    // On failure this returns before m_home exists; TearDown() still runs, and resetting an empty
    // pointer does nothing.
    ASSERT_TRUE(s_server) << s_failure;
    s_server->begin_test();
    m_home = std::make_unique<ClientHome>();
}

void SshTest::TearDown()
{
    m_home.reset();
}

}
