#include "support/ftp_servers.hpp"

#include <cstdio>
#include <map>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace tamsel::test {

namespace {

std::string shell_quoted(std::string_view text)
{
    std::string out = "'";
    for (char c : text) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

struct ScriptRun {
    int status { -1 };
    std::string output;
};

// Runs a script with its error output folded into the answer.
ScriptRun run_script(std::string const& name, std::vector<std::string> const& args)
{
    std::string command = shell_quoted(std::string(TAMSEL_SOURCE_DIR) + "/scripts/testenv/" + name);
    for (auto const& arg : args)
        command += " " + shell_quoted(arg);
    command += " 2>&1";
    ScriptRun run;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe)
        return run;
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe))
        run.output.append(buffer, n);
    int status = ::pclose(pipe);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

// "ready key=value key=value ..." into a map.
std::map<std::string, std::string> ready_fields(std::string const& output)
{
    std::map<std::string, std::string> fields;
    std::istringstream lines(output);
    std::string line;
    while (std::getline(lines, line)) {
        if (!line.starts_with("ready "))
            continue;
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
    static TempDir folder;
    static std::filesystem::path dir = folder / "ca";
    return dir;
}

FtpServer::FtpServer(FtpServerFamily family, FtpServerOptions options)
    : m_family(family)
{
    std::vector<std::string> args { m_work.str(), "--owner", std::to_string(::getpid()) };
    if (family == FtpServerFamily::Vsftpd) {
        if (options.tls) {
            args.insert(args.end(), { "--tls", "--ca-dir", options.ca_dir.empty() ? test_ca_dir().string() : options.ca_dir });
            if (!options.cert_name.empty())
                args.insert(args.end(), { "--cert-name", options.cert_name });
        }
        if (options.anonymous)
            args.emplace_back("--anonymous");
        if (options.max_rate)
            args.insert(args.end(), { "--max-rate", std::to_string(options.max_rate) });
    } else if (!options.masquerade.empty()) {
        args.insert(args.end(), { "--masquerade", options.masquerade });
    }
    std::string prefix = script_prefix(family);
    auto run = run_script(prefix + "-start", args);
    if (run.status == 77)
        throw FtpServerUnavailable(run.output);
    auto fields = ready_fields(run.output);
    if (run.status != 0 || !fields.contains("port"))
        throw std::runtime_error(prefix + "-start failed: " + run.output);
    m_port = static_cast<std::uint16_t>(std::stoul(fields["port"]));
    m_user = fields["user"];
    m_password = fields["password"];
    m_root = fields["root"];
    m_log = fields["log"];
    m_uid = static_cast<unsigned>(std::stoul(fields["uid"]));
    m_gid = static_cast<unsigned>(std::stoul(fields["gid"]));
}

FtpServer::~FtpServer()
{
    (void)run_script(std::string(script_prefix(m_family)) + "-stop", { m_work.str() });
}

std::string FtpServer::protocol_log() const { return read_file(m_log); }

std::filesystem::path FtpServer::local(std::string_view remote_path) const
{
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
    std::filesystem::create_directories(path);
    give_to_login(path);
}

}
