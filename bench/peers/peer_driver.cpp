// Drives one whole `tamsel --serve` process through one transfer, as the interface would, and
// times it from the process start to the last task's "completed".
//
//   tamsel_peer_driver --tamsel BIN --home DIR --protocol sftp|ftp --host H --port P --user U
//       [--key FILE] [--known-hosts FILE] --concurrency N --job upload|download|probe
//       --local PATH --remote PATH [--file [--total-bytes N]] [--folder-jobs on|off] [--timeout SECONDS]
//
// The FTP password comes from TAMSEL_BENCH_PASSWORD. --home must not exist; it is made, holds
// Tamsel's HOME and XDG folders, and is left for the caller to remove.
//
// upload / download: a folder (or with --file one file) from --local to --remote or back. The
// target must not exist. With --folder-jobs on the folder is one enqueue_transfer; with off (what
// works today) the driver makes the folders (remote_mkdir / local_mkdir, a level at a time) and
// enqueues every file as soon as its folder exists; a file's task carries its size as the
// interface's would (--total-bytes for a single download). Prints "seconds=S tasks=N
// host_peak_kib=K", K the Tamsel process's peak resident memory (VmHWM) once the last task ended.
//
// probe: whether enqueue_transfer takes a folder as one job. --local and --remote each hold a
// small tree "src"; it is sent to "up" and fetched to "down" (the folder's contents land in the
// target folder, as a file task's target is the file itself). Prints "upload=yes download=yes",
// each "no (why)" when that direction did not make a whole copy as one task.

#include "serve_client.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace tamsel::bench;
using namespace std::chrono_literals;

namespace {

struct Options {
    fs::path tamsel;
    fs::path home;
    std::string protocol;
    std::string host;
    std::uint16_t port { 0 };
    std::string user;
    std::string key;
    std::string known_hosts;
    std::uint32_t concurrency { 4 };
    std::string job;
    std::string local;
    std::string remote;
    bool file { false };
    std::uint64_t total_bytes { 0 };
    bool folder_jobs { false };
    std::chrono::seconds timeout { 3600 };
};

Options parse(int argc, char** argv)
{
    Options options;
    std::map<std::string, std::string> values;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--file") {
            options.file = true;
            continue;
        }
        if (!arg.starts_with("--") || i + 1 >= argc)
            throw std::runtime_error("unexpected argument " + arg);
        values[arg.substr(2)] = argv[++i];
    }
    auto take = [&](std::string const& name, bool required = true) {
        auto found = values.find(name);
        if (found == values.end()) {
            if (required)
                throw std::runtime_error("--" + name + " is required");
            return std::string();
        }
        auto value = found->second;
        values.erase(found);
        return value;
    };
    options.tamsel = take("tamsel");
    options.home = take("home");
    options.protocol = take("protocol");
    options.host = take("host");
    options.port = static_cast<std::uint16_t>(std::stoi(take("port")));
    options.user = take("user");
    options.key = take("key", false);
    options.known_hosts = take("known-hosts", false);
    options.concurrency = static_cast<std::uint32_t>(std::stoul(take("concurrency")));
    options.job = take("job");
    options.local = take("local");
    options.remote = take("remote");
    if (auto total = take("total-bytes", false); !total.empty())
        options.total_bytes = std::stoull(total);
    auto folder_jobs = take("folder-jobs", false);
    options.folder_jobs = folder_jobs == "on";
    if (!folder_jobs.empty() && folder_jobs != "on" && folder_jobs != "off")
        throw std::runtime_error("--folder-jobs is on or off");
    if (auto timeout = take("timeout", false); !timeout.empty())
        options.timeout = std::chrono::seconds(std::stol(timeout));
    if (!values.empty())
        throw std::runtime_error("unknown option --" + values.begin()->first);
    if (options.job != "upload" && options.job != "download" && options.job != "probe")
        throw std::runtime_error("--job is upload, download or probe");
    return options;
}

std::string join(std::string const& folder, std::string const& name)
{
    return folder.ends_with('/') ? folder + name : folder + "/" + name;
}

std::string base_name(std::string const& path)
{
    auto trimmed = path;
    while (trimmed.size() > 1 && trimmed.ends_with('/'))
        trimmed.pop_back();
    return trimmed.substr(trimmed.find_last_of('/') + 1);
}

// Tamsel with one open connection, ready for transfers.
class Host {
public:
    explicit Host(Options const& options)
        : m_options(options)
        , m_client(options.tamsel, prepared_home(options))
    {
        m_client.attach(30s);
        Json params = {
            { "id", "bench" },
            { "label", "bench" },
            { "protocol", options.protocol },
            { "host", options.host },
            { "port", options.port },
            { "username", options.user },
        };
        if (char const* password = std::getenv("TAMSEL_BENCH_PASSWORD"))
            params["password"] = password;
        if (!options.key.empty())
            params["keyPath"] = options.key;
        m_connection = m_client.ok("connect", { { "params", params } }).get<std::string>();
        m_client.ok("set_max_concurrent", { { "n", options.concurrency } });
    }

    ServeClient& client() { return m_client; }
    std::string const& connection() const { return m_connection; }

    // Sends all requests at once (they run as the host schedules them); answers the "ok" values
    // in order, or throws with the first error.
    std::vector<Json> ok_all(std::string const& cmd, std::vector<Json> const& args)
    {
        std::vector<std::int64_t> ids;
        for (auto const& one : args)
            ids.push_back(m_client.send(cmd, one));
        std::vector<Json> results;
        for (std::size_t i = 0; i < ids.size(); ++i) {
            auto frame = m_client.answer(ids[i], 600s);
            if (!frame.contains("ok"))
                throw std::runtime_error(cmd + " " + args[i].dump() + " answered " + frame.dump());
            results.push_back(frame["ok"]);
        }
        return results;
    }

    // Enqueues transfers (all at once); answers their task ids.
    std::vector<std::string> enqueue(std::string const& kind, std::vector<std::array<std::string, 3>> const& files,
        std::vector<std::uint64_t> const& sizes)
    {
        std::vector<Json> args;
        for (std::size_t i = 0; i < files.size(); ++i) {
            args.push_back({ { "kind", kind }, { "connectionId", m_connection }, { "localPath", files[i][0] },
                { "remotePath", files[i][1] }, { "fileName", files[i][2] }, { "totalBytes", sizes[i] } });
        }
        std::vector<std::string> ids;
        for (auto const& id : ok_all("enqueue_transfer", args))
            ids.push_back(id.get<std::string>());
        return ids;
    }

    // Follows "transfer-state-changed" until every task of `ids` is in a final state. Answers
    // when the last of them completed; throws when one did not.
    Clock::time_point wait_completed(std::vector<std::string> const& ids, bool allow_failure = false)
    {
        std::set<std::string> pending(ids.begin(), ids.end());
        auto deadline = Clock::now() + m_options.timeout;
        Clock::time_point last = m_client.started_at();
        while (!pending.empty()) {
            for (auto const& event : m_client.events_from(m_seen, 1s)) {
                ++m_seen;
                if (event.name != "transfer-state-changed")
                    continue;
                auto id = event.payload.value("id", std::string());
                auto const& state = event.payload["state"];
                m_states[id] = state;
                if (state == "completed")
                    m_completed_at[id] = event.at;
            }
            for (auto it = pending.begin(); it != pending.end();) {
                auto state = m_states.find(*it);
                bool done = state != m_states.end()
                    && (state->second == "completed" || state->second == "cancelled" || state->second.contains("failed"));
                if (done && state->second != "completed" && !allow_failure)
                    throw std::runtime_error("task " + *it + " ended " + state->second.dump());
                if (done) {
                    if (state->second == "completed")
                        last = std::max(last, m_completed_at[*it]);
                    it = pending.erase(it);
                } else {
                    ++it;
                }
            }
            if (Clock::now() > deadline)
                throw std::runtime_error(std::to_string(pending.size()) + " tasks did not finish in time");
        }
        return last;
    }

    [[nodiscard]] Json state_of(std::string const& id) const
    {
        auto found = m_states.find(id);
        return found == m_states.end() ? Json() : found->second;
    }

private:
    static fs::path prepared_home(Options const& options)
    {
        if (!fs::create_directories(options.home))
            throw std::runtime_error(options.home.string() + " exists already");
        fs::permissions(options.home, fs::perms::owner_all, fs::perm_options::replace);
        if (!options.known_hosts.empty()) {
            fs::create_directories(options.home / ".ssh");
            fs::copy_file(options.known_hosts, options.home / ".ssh" / "known_hosts");
        }
        return options.home;
    }

    Options const& m_options;
    ServeClient m_client;
    std::string m_connection;
    std::size_t m_seen { 0 };
    std::map<std::string, Json> m_states;
    std::map<std::string, Clock::time_point> m_completed_at;
};

// Folders of a local tree a level at a time (relative paths, "" the top) and the files in each.
struct LocalTree {
    std::vector<std::vector<std::string>> levels;
    std::map<std::string, std::vector<std::pair<std::string, std::uint64_t>>> files; // folder -> name, size
};

LocalTree walk_local(fs::path const& top)
{
    LocalTree tree;
    tree.levels.push_back({ "" });
    for (std::size_t level = 0; level < tree.levels.size(); ++level) {
        std::vector<std::string> next;
        for (auto const& folder : tree.levels[level]) {
            auto& files = tree.files[folder];
            for (auto const& entry : fs::directory_iterator(top / folder)) {
                auto relative = folder.empty() ? entry.path().filename().string() : folder + "/" + entry.path().filename().string();
                if (entry.is_symlink())
                    continue;
                if (entry.is_directory())
                    next.push_back(relative);
                else if (entry.is_regular_file())
                    files.emplace_back(entry.path().filename().string(), entry.file_size());
            }
            std::sort(files.begin(), files.end());
        }
        std::sort(next.begin(), next.end());
        if (!next.empty())
            tree.levels.push_back(std::move(next));
    }
    return tree;
}

std::vector<std::string> upload_files(Host& host, std::string const& local, std::string const& remote, LocalTree const& tree)
{
    std::vector<std::string> ids;
    for (auto const& level : tree.levels) {
        std::vector<Json> made;
        for (auto const& folder : level)
            made.push_back({ { "connectionId", host.connection() }, { "path", folder.empty() ? remote : join(remote, folder) } });
        host.ok_all("remote_mkdir", made);
        std::vector<std::array<std::string, 3>> files;
        std::vector<std::uint64_t> sizes;
        for (auto const& folder : level) {
            auto local_folder = folder.empty() ? local : join(local, folder);
            auto remote_folder = folder.empty() ? remote : join(remote, folder);
            for (auto const& [name, size] : tree.files.at(folder)) {
                files.push_back({ join(local_folder, name), join(remote_folder, name), name });
                sizes.push_back(size);
            }
        }
        auto queued = host.enqueue("upload", files, sizes);
        ids.insert(ids.end(), queued.begin(), queued.end());
    }
    return ids;
}

// Lists the remote tree a level at a time (all listings of a level at once), making each local
// folder and enqueueing its files as soon as its listing arrives.
std::vector<std::string> download_files(Host& host, std::string const& remote, std::string const& local)
{
    std::vector<std::string> ids;
    host.client().ok("local_mkdir", { { "path", local } });
    std::vector<std::pair<std::string, std::string>> level = { { remote, local } };
    while (!level.empty()) {
        std::vector<Json> listings;
        for (auto const& [remote_folder, local_folder] : level)
            listings.push_back({ { "connectionId", host.connection() }, { "path", remote_folder } });
        auto answers = host.ok_all("remote_list", listings);
        std::vector<std::pair<std::string, std::string>> next;
        std::vector<std::array<std::string, 3>> files;
        std::vector<std::uint64_t> sizes;
        for (std::size_t i = 0; i < answers.size(); ++i) {
            for (auto const& entry : answers[i]) {
                auto name = entry["name"].get<std::string>();
                auto kind = entry["kind"].get<std::string>();
                auto local_path = join(level[i].second, name);
                if (kind == "dir") {
                    host.client().ok("local_mkdir", { { "path", local_path } });
                    next.emplace_back(entry["path"].get<std::string>(), local_path);
                } else if (kind == "file") {
                    files.push_back({ local_path, entry["path"].get<std::string>(), name });
                    sizes.push_back(entry["size"].is_number() ? entry["size"].get<std::uint64_t>() : 0);
                }
            }
        }
        auto queued = host.enqueue("download", files, sizes);
        ids.insert(ids.end(), queued.begin(), queued.end());
        level = std::move(next);
    }
    return ids;
}

// The peak resident memory of a running process, in KiB; 0 when it cannot be read.
std::uint64_t peak_kib(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0)
            return std::stoull(line.substr(6));
    }
    return 0;
}

int transfer(Options const& options)
{
    bool upload = options.job == "upload";
    // The local walk stands in for a folder job's own walk, so it runs inside the timed span.
    Host host(options);
    std::vector<std::string> ids;
    if (options.file || options.folder_jobs) {
        std::uint64_t size = options.file && upload ? fs::file_size(options.local) : options.total_bytes;
        auto name = base_name(upload ? options.local : options.remote);
        ids = host.enqueue(options.job, { { options.local, options.remote, name } }, { size });
    } else if (upload) {
        ids = upload_files(host, options.local, options.remote, walk_local(options.local));
    } else {
        ids = download_files(host, options.remote, options.local);
    }
    auto last = host.wait_completed(ids);
    double seconds = std::chrono::duration<double>(last - host.client().started_at()).count();
    std::printf("seconds=%.3f tasks=%zu host_peak_kib=%ju\n", seconds, ids.size(),
        static_cast<std::uintmax_t>(peak_kib(host.client().pid())));
    return 0;
}

// The names below a remote folder, recursively, as "path size" lines relative to it.
std::set<std::string> remote_names(Host& host, std::string const& top, std::string const& prefix = "")
{
    std::set<std::string> names;
    // Held by name: a range-for over a member of a temporary would read a destroyed vector.
    auto listing = host.ok_all("remote_list", { { { "connectionId", host.connection() }, { "path", top } } });
    for (auto const& entry : listing[0]) {
        auto name = prefix + entry["name"].get<std::string>();
        if (entry["kind"] == "dir") {
            names.insert(name + "/");
            names.merge(remote_names(host, entry["path"].get<std::string>(), name + "/"));
        } else {
            names.insert(name + " " + entry["size"].dump());
        }
    }
    return names;
}

std::set<std::string> local_names(fs::path const& top)
{
    std::set<std::string> names;
    for (auto const& entry : fs::recursive_directory_iterator(top)) {
        auto name = fs::relative(entry.path(), top).string();
        names.insert(entry.is_directory() ? name + "/" : name + " " + std::to_string(entry.file_size()));
    }
    return names;
}

// One folder sent each way as a single task; a direction counts only when its copy is whole.
int probe(Options const& options)
{
    Host host(options);
    auto expected = local_names(fs::path(options.local) / "src");
    // Answers "yes" or "no (why)".
    auto try_job = [&](std::string const& kind, std::string const& local, std::string const& remote,
                       auto const& copied) -> std::string {
        auto frame = host.client().answer(host.client().send("enqueue_transfer",
                                              { { "kind", kind }, { "connectionId", host.connection() }, { "localPath", local },
                                                  { "remotePath", remote }, { "fileName", "src" }, { "totalBytes", 0 } }),
            60s);
        if (!frame.contains("ok"))
            return "no (refused: " + frame.value("error", Json()).dump() + ")";
        auto id = frame["ok"].get<std::string>();
        host.wait_completed({ id }, true);
        if (auto state = host.state_of(id); state != "completed")
            return "no (ended " + state.dump() + ")";
        return copied() == expected ? std::string("yes") : std::string("no (the copy differs)");
    };
    auto up = try_job("upload", join(options.local, "src"), join(options.remote, "up"),
        [&] { return remote_names(host, join(options.remote, "up")); });
    auto down = try_job("download", join(options.local, "down"), join(options.remote, "src"), [&] {
        auto top = join(options.local, "down");
        return fs::is_directory(top) ? local_names(top) : std::set<std::string>();
    });
    std::printf("upload=%s download=%s\n", up.c_str(), down.c_str());
    return 0;
}

}

int main(int argc, char** argv)
{
    try {
        auto options = parse(argc, argv);
        return options.job == "probe" ? probe(options) : transfer(options);
    } catch (std::exception const& error) {
        std::fprintf(stderr, "tamsel_peer_driver: %s\n", error.what());
        return 1;
    }
}
