/*
 * Runs real FTP servers for tests by calling start and stop scripts and parsing the "ready" line
 * they print. The constructor turns options into script arguments and keeps the reported port,
 * login, folders and process id, which the other methods build on: file helpers work directly on
 * the served folder, session helpers walk the children of the server process. begin_test() must
 * run before each test that reuses a server, since it empties that folder and marks where the log
 * starts. FtpTest does this for the servers a suite shares.
 */
#include "support/ftp_servers.hpp"
#include "platform/random.hpp"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <fstream>
#include <cstdlib>
#include <sstream>
#include <thread>
#include <unistd.h>
#include <vector>

namespace tamsel::test {

namespace {

// "ready key=value key=value ..." into a map.
std::map<std::string, std::string> ready_fields(std::string const& output)
{
    std::map<std::string, std::string> fields;
    std::istringstream lines(output);
    std::string line;
    while (std::getline(lines, line)) {
        if (!line.starts_with("ready "))
            continue;
        // The 6 is the length of "ready ". Values end at whitespace and split at the first '=', so
        // "ready port=2121 password=a=b" gives port "2121" and password "a=b".
        std::istringstream words(line.substr(6));
        std::string word;
        while (words >> word) {
            auto equals = word.find('=');
            if (equals != std::string::npos)
                fields[word.substr(0, equals)] = word.substr(equals + 1);
        }
    }
    return fields;
}

char const* script_prefix(FtpServerFamily family) { return family == FtpServerFamily::Vsftpd ? "vsftpd" : "pyftpdlib"; }

}

std::filesystem::path const& FtpServer::test_ca_dir()
{
    // Runs once per process, so every server without its own CA shares one folder. The temporary
    // folder is static too, because it has to outlive this lambda for the returned path to stay
    // usable.
    static std::filesystem::path const dir = [] {
        if (char const* given = std::getenv("TAMSEL_TEST_CA_DIR"); given && *given)
            return std::filesystem::path(given);
        static TempDir folder;
        return folder / "ca";
    }();
    return dir;
}

void FtpServer::trust_test_ca() { ::setenv("SSL_CERT_FILE", (test_ca_dir() / "ca.pem").c_str(), 1); }

FtpServer::FtpServer(FtpServerFamily family, FtpServerOptions options)
    : m_family(family)
{
    std::vector<std::string> args { m_work.str(), "--owner", std::to_string(::getpid()) };
    // Options meant for the other family are ignored without an error: max_rate has no effect on
    // pyftpdlib, nor masquerade on vsftpd.
    if (family == FtpServerFamily::Vsftpd) {
        if (options.tls) {
            args.insert(args.end(), { "--tls", "--ca-dir", options.ca_dir.empty() ? test_ca_dir().string() : options.ca_dir });
            if (!options.cert_name.empty())
                args.insert(args.end(), { "--cert-name", options.cert_name });
            if (options.self_signed)
                args.emplace_back("--self-signed");
        }
        if (options.anonymous)
            args.emplace_back("--anonymous");
        if (options.max_rate)
            args.insert(args.end(), { "--max-rate", std::to_string(options.max_rate) });
        if (options.max_per_ip)
            args.insert(args.end(), { "--max-per-ip", std::to_string(options.max_per_ip) });
    } else {
        if (!options.masquerade.empty())
            args.insert(args.end(), { "--masquerade", options.masquerade });
        if (!options.start_folder.empty())
            args.insert(args.end(), { "--start-folder", options.start_folder });
        if (options.listing_hours_ahead)
            args.insert(args.end(), { "--listing-hours-ahead", std::to_string(options.listing_hours_ahead) });
    }
    std::string prefix = script_prefix(family);
    auto run = run_testenv_script(prefix + "-start", args);
    // Tested ahead of the general failure below, so that the macros can tell a missing program,
    // which may skip the test, from a server that failed to start.
    if (run.status == 77)
        throw FtpServerUnavailable(run.err);
    auto fields = ready_fields(run.out);
    if (run.status != 0 || !fields.contains("port"))
        throw std::runtime_error(prefix + "-start failed: " + run.out + run.err);
    m_port = static_cast<std::uint16_t>(std::stoul(fields["port"]));
    m_user = fields["user"];
    m_password = fields["password"];
    m_root = fields["root"];
    m_log = fields["log"];
    m_uid = static_cast<unsigned>(std::stoul(fields["uid"]));
    m_gid = static_cast<unsigned>(std::stoul(fields["gid"]));
    m_pid = static_cast<pid_t>(std::stol(fields["pid"]));
}

// The script's result is dropped because a destructor must not throw. m_work still exists here, as
// members are destroyed after this body.
FtpServer::~FtpServer()
{
    (void)run_testenv_script(std::string(script_prefix(m_family)) + "-stop", { m_work.str() });
}

void FtpServer::begin_test()
{
    // Deletes the entries but keeps the root folder itself, which the running server is serving.
    for (auto const& entry : std::filesystem::directory_iterator(m_root))
        std::filesystem::remove_all(entry.path());
    std::error_code error;
    m_log_start = std::filesystem::file_size(m_log, error);
}

bool FtpServer::wait_for_sessions_to_end() const
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!children_of(m_pid).empty()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

namespace {

// When the process started, in clock ticks since boot; 0 once it is gone.
unsigned long long start_time_of(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    // The command name stands in parentheses and may itself hold spaces or ')', so fields are
    // counted from the last ')'. Skipping two characters then lands on the state field. A process
    // that is gone leaves the line empty and ends in the 0 below.
    auto close = line.rfind(')');
    if (close == std::string::npos)
        return 0;
    std::istringstream rest(line.substr(close + 2));
    std::string field;
    // The fields after the command: state is the 3rd of the line, starttime the 22nd.
    for (int i = 3; i <= 22 && rest >> field; ++i) {
        if (i == 22)
            return std::stoull(field);
    }
    return 0;
}

}

std::vector<pid_t> FtpServer::sessions() const
{
    auto pids = children_of(m_pid);
    std::vector<std::pair<unsigned long long, pid_t>> started;
    for (pid_t pid : pids)
        started.emplace_back(start_time_of(pid), pid);
    // Pairs compare by start time, then by pid when two started in the same tick: (500, 41) and
    // (300, 57) come out as 57, 41. A session that ended meanwhile has time 0 and sorts first.
    std::sort(started.begin(), started.end());
    std::vector<pid_t> ordered;
    for (auto const& [time, pid] : started)
        ordered.push_back(pid);
    return ordered;
}

void FtpServer::kill_session(pid_t session) const
{
    // The session's helpers first, so none outlives it holding the connection.
    for (pid_t child : children_of(session))
        kill_session(child);
    ::kill(session, SIGKILL);
}

Json FtpServer::connect_params(std::string_view protocol) const
{
    return Json { { "id", uuid_v4() }, { "label", "test" }, { "protocol", protocol }, { "host", host() },
        { "port", port() }, { "username", user() }, { "password", password() }, { "keyPath", nullptr } };
}

void FtpServer::signal_sessions(int signal) const
{
    std::vector<pid_t> pids = children_of(m_pid);
    // The list grows while it is walked, which reaches helpers of helpers too. An index stays
    // valid when push_back reallocates, where an iterator would not. The server process itself is
    // not in the list and gets no signal.
    for (std::size_t i = 0; i < pids.size(); ++i) {
        for (pid_t child : children_of(pids[i]))
            pids.push_back(child);
    }
    for (pid_t pid : pids)
        ::kill(pid, signal);
}

void FtpServer::down()
{
    auto run = run_testenv_script(std::string(script_prefix(m_family)) + "-stop", { m_work.str() });
    if (run.status != 0)
        throw std::runtime_error("stopping the server failed: " + run.out + run.err);
}

void FtpServer::up()
{
    if (m_family != FtpServerFamily::Vsftpd)
        throw std::runtime_error("only vsftpd starts again");
    auto run = run_testenv_script("vsftpd-up", { m_work.str(), "--owner", std::to_string(::getpid()) });
    auto fields = ready_fields(run.out);
    if (run.status != 0 || !fields.contains("pid"))
        throw std::runtime_error("vsftpd-up failed: " + run.out + run.err);
    // A restarted server is a new process, and the session methods look up children of m_pid.
    // Port, login and paths keep the values read by the constructor.
    m_pid = static_cast<pid_t>(std::stol(fields["pid"]));
}

std::string FtpServer::protocol_log() const { return read_file(m_log).substr(m_log_start); }

std::filesystem::path FtpServer::local(std::string_view remote_path) const
{
    // Joining a path with an absolute one discards the left side, so "/a/b" would otherwise point
    // at the machine's own /a/b instead of below m_root.
    while (remote_path.starts_with('/'))
        remote_path.remove_prefix(1);
    return m_root / std::filesystem::path(std::string(remote_path));
}

void FtpServer::give_to_login(std::filesystem::path const& path) const
{
    if (::chown(path.c_str(), m_uid, m_gid) != 0)
        throw std::runtime_error("chown failed for " + path.string());
}

void FtpServer::put_file(std::string_view remote_path, std::string_view content) const
{
    auto path = local(remote_path);
    write_file(path, content);
    give_to_login(path);
}

void FtpServer::put_dir(std::string_view remote_path) const
{
    auto path = local(remote_path);
    // Missing parents are created as well, but only the last folder is handed to the login: after
    // put_dir("/a/b"), a new "a" still belongs to the user running the tests.
    std::filesystem::create_directories(path);
    give_to_login(path);
}

std::map<std::pair<FtpServerFamily, bool>, std::unique_ptr<FtpServer>> FtpTest::s_servers;

void FtpTest::TearDownTestSuite() { s_servers.clear(); }

void FtpTest::SetUp()
{
    // Resets every server the suite has started so far, not just the one this test will use. A
    // fixture that overrides SetUp() has to call this one.
    for (auto& [kind, server] : s_servers)
        server->begin_test();
}

FtpServer& FtpTest::suite_server(FtpServerFamily family, bool tls)
{
    auto& server = s_servers[{ family, tls }];
    if (!server) {
        server = std::make_unique<FtpServer>(family, FtpServerOptions { .tls = tls });
        // This server did not exist when SetUp() ran for the current test, so its first reset
        // happens here.
        server->begin_test();
    }
    return *server;
}

}
