/*
 * Starts a `--serve` host as a child process and talks to it over a WebSocket, as its web page
 * would. The constructor forks the host with its output going to files, and attach() must follow,
 * since it polls those files for the port and token, connects and starts the loop thread. After
 * that, callers queue requests from their own threads, while the loop thread does the socket's
 * reads and writes and files incoming frames as answers or events. The mutex guards those two
 * stores, the id counter and the closed flag, and the condition variable wakes waiting callers.
 */
#include "serve_client.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <sys/prctl.h>
#include <sstream>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace tamsel::bench {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

namespace {

std::string read_text(std::filesystem::path const& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// This process's environment with the given variables replaced.
std::vector<std::string> environment_with(std::map<std::string, std::string> const& overrides)
{
    std::vector<std::string> out;
    for (char** entry = environ; *entry; ++entry) {
        std::string text(*entry);
        // Inherited entries that are about to be overridden are dropped, so that no variable
        // appears twice in the result.
        if (!overrides.contains(text.substr(0, text.find('='))))
            out.push_back(std::move(text));
    }
    for (auto const& [key, value] : overrides)
        out.push_back(key + "=" + value);
    return out;
}

}

// Launches the host with HOME and the XDG folders inside `home`, which must already exist because
// the output files are created there. It returns right after the fork: a failed exec shows up only
// later, when attach() finds that the child has ended.
ServeClient::ServeClient(std::filesystem::path const& binary, std::filesystem::path const& home)
    : m_home(home)
    , m_out_path(home / "serve.out")
    , m_err_path(home / "serve.err")
{
    auto env = environment_with({
        { "HOME", home.string() },
        { "XDG_DATA_HOME", (home / ".local/share").string() },
        { "XDG_CONFIG_HOME", (home / ".config").string() },
        { "XDG_CACHE_HOME", (home / ".cache").string() },
        { "NO_COLOR", "1" },
    });
    std::vector<std::string> args = { binary.string(), "--serve" };

    // The pointer arrays borrow the strings in `args` and `env`, so neither may change before
    // execve. They are built before the fork, which leaves the child with little but system calls
    // to make.
    std::vector<char*> argv;
    for (auto& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& entry : env)
        envp.push_back(entry.data());
    envp.push_back(nullptr);
    // Close-on-exec keeps these descriptors out of the host. The dup2 copies on 0, 1 and 2 do not
    // inherit that flag and stay open.
    int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    int out = ::open(m_out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    int err = ::open(m_err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (in < 0 || out < 0 || err < 0)
        throw std::runtime_error("cannot open the output files in " + home.string());
    pid_t parent = ::getpid();
    // Taken before the fork, so times measured from it include process creation.
    m_started_at = Clock::now();
    m_pid = ::fork();
    if (m_pid == 0) {
        // A driver that dies, however, takes the host with it: no process outlives a run.
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        // The parent may have died before prctl took effect, and then no signal would ever come. A
        // changed parent id reveals that case.
        if (::getppid() != parent)
            ::_exit(127);
        ::dup2(in, 0);
        ::dup2(out, 1);
        ::dup2(err, 2);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(in);
    ::close(out);
    ::close(err);
    if (m_pid < 0)
        throw std::runtime_error("cannot start " + binary.string());
}

ServeClient::~ServeClient()
{
    stop();
}

// Waits for the serving line, opens the WebSocket with the token from it and starts the loop
// thread. Throws if the host exits first or the line does not come in time.
void ServeClient::attach(std::chrono::seconds timeout)
{
    std::string const marker = "serving http://127.0.0.1:";
    auto deadline = Clock::now() + timeout;
    std::uint16_t port = 0;
    std::string token;
    for (;;) {
        auto output = read_text(m_out_path);
        auto at = output.find(marker);
        // The line counts only once its newline is there, because the file may be read while the
        // host is halfway through writing it.
        auto end = at == std::string::npos ? std::string::npos : output.find('\n', at);
        if (end != std::string::npos) {
            auto line = output.substr(at, end - at);
            // stoi stops at the first character that is not a digit, so a rest of "41234/" gives
            // port 41234.
            port = static_cast<std::uint16_t>(std::stoi(line.substr(marker.size())));
            token = line.substr(line.find("token=") + 6);
            break;
        }
        int status = 0;
        if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
            // The child has been reaped here, so its id is forgotten and stop() will not signal a
            // process that may have reused it.
            m_pid = -1;
            throw std::runtime_error("tamsel --serve ended early: " + read_text(m_err_path));
        }
        if (Clock::now() > deadline)
            throw std::runtime_error("tamsel --serve printed no serving line");
        // Start-up takes tens of milliseconds: a short poll keeps it out of the figures.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }

    m_ws.emplace(m_io);
    tcp::resolver resolver(m_io);
    net::connect(m_ws->next_layer(), resolver.resolve("127.0.0.1", std::to_string(port)));
    m_ws->set_option(websocket::stream_base::decorator([port](websocket::request_type& request) {
        request.set(http::field::origin, "http://127.0.0.1:" + std::to_string(port));
    }));
    // Large listings arrive as a single message, and one above this 256 MiB limit makes the read
    // fail, which closes the client.
    m_ws->read_message_max(256 * 1024 * 1024);
    m_ws->handshake("127.0.0.1:" + std::to_string(port), "/ipc?token=" + token);
    m_ws->text(true);
    // From here on the stream is used on the loop thread only.
    read_next();
    // The first read is already pending at this point. Without it run() would find no work and
    // return at once.
    m_loop = std::thread([this] { m_io.run(); });
}

std::int64_t ServeClient::send(std::string const& cmd, Json args)
{
    std::int64_t id = 0;
    {
        std::lock_guard lock(m_mutex);
        id = m_next_id++;
    }
    Json request = { { "id", id }, { "cmd", cmd }, { "args", std::move(args) } };
    // The outbox has no lock because only handlers on the loop thread touch it. A size of 1 after
    // the push means no write is running, so one is started; otherwise the running write goes on
    // to this entry when it completes.
    net::post(m_io, [this, text = request.dump()] {
        m_outbox.push_back(text);
        if (m_outbox.size() == 1)
            write_next();
    });
    return id;
}

// Hands out the frame for `id` once and removes it, so a second call with the same id waits in
// vain. Answers may arrive in any order, and one that came before the connection closed is still
// returned.
Json ServeClient::answer(std::int64_t id, std::chrono::milliseconds timeout)
{
    std::unique_lock lock(m_mutex);
    m_changed.wait_for(lock, timeout, [&] { return m_answers.contains(id) || m_closed; });
    auto found = m_answers.find(id);
    if (found == m_answers.end())
        throw std::runtime_error(m_closed ? "the page was closed" : "no answer in time");
    auto frame = std::move(found->second);
    m_answers.erase(found);
    return frame;
}

Json ServeClient::ok(std::string const& cmd, Json args, std::chrono::milliseconds timeout)
{
    auto frame = answer(send(cmd, std::move(args)), timeout);
    if (!frame.contains("ok"))
        throw std::runtime_error(cmd + " answered " + frame.dump());
    return frame["ok"];
}

// Returns copies of the stored events from index `from` on, waiting if there are none yet. With 5
// stored and `from` 3 it returns events 3 and 4, and the caller goes on with 5. A timeout gives an
// empty list; a closed connection throws only when nothing is left to return.
std::vector<Event> ServeClient::events_from(std::size_t from, std::chrono::milliseconds timeout)
{
    std::unique_lock lock(m_mutex);
    m_changed.wait_for(lock, timeout, [&] { return m_events.size() > from || m_closed; });
    if (m_events.size() <= from) {
        if (m_closed)
            throw std::runtime_error("the page was closed");
        return {};
    }
    return { m_events.begin() + static_cast<std::ptrdiff_t>(from), m_events.end() };
}

void ServeClient::write_next()
{
    // The stream allows one write at a time, and the buffer points into the front string, so that
    // entry is popped only on completion.
    m_ws->async_write(net::buffer(m_outbox.front()), [this](beast::error_code error, std::size_t) {
        if (error) {
            m_outbox.clear();
            return;
        }
        m_outbox.pop_front();
        if (!m_outbox.empty())
            write_next();
    });
}

void ServeClient::read_next()
{
    m_ws->async_read(m_buffer, [this](beast::error_code error, std::size_t) {
        // The time is taken before the lock and the parsing, so neither delays an event's
        // timestamp.
        auto now = Clock::now();
        {
            std::lock_guard lock(m_mutex);
            if (error) {
                // No further read is started after an error, which lets the loop thread run out of
                // work and end.
                m_closed = true;
                m_changed.notify_all();
                return;
            }
            // Parsing without exceptions turns bad JSON into a discarded value that contains no
            // keys, so such a frame is dropped and reading continues.
            auto frame = Json::parse(beast::buffers_to_string(m_buffer.data()), nullptr, false);
            m_buffer.consume(m_buffer.size());
            if (frame.contains("event"))
                m_events.push_back({ now, frame["event"].get<std::string>(), frame.value("payload", Json()) });
            else if (frame.contains("id") && frame["id"].is_number_integer()) {
                // The id is copied out first because the frame is moved into the map on the next
                // line.
                auto id = frame["id"].get<std::int64_t>();
                m_answers[id] = std::move(frame);
            }
            m_changed.notify_all();
        }
        read_next();
    });
}

// Ends the connection, then the host, and returns its exit code, or -1 if there is no child left
// to stop. Calling it again is harmless, which the destructor relies on.
int ServeClient::stop()
{
    if (m_loop.joinable()) {
        // Shutting the socket down on the loop thread makes the pending read fail, so run()
        // returns and the join can finish.
        net::post(m_io, [this] {
            beast::error_code ignored;
            m_ws->next_layer().shutdown(tcp::socket::shutdown_both, ignored);
        });
        m_loop.join();
    }
    // kill() with 0 or -1 would signal a whole group of processes, so this check has to come
    // first.
    if (m_pid <= 0)
        return -1;
    kill(m_pid, SIGTERM);
    int status = 0;
    auto deadline = Clock::now() + std::chrono::seconds(20);
    for (;;) {
        if (waitpid(m_pid, &status, WNOHANG) == m_pid)
            break;
        // A host that ignores SIGTERM for 20 seconds is killed, and the blocking wait then reaps
        // it.
        if (Clock::now() > deadline) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    m_pid = -1;
    // Death by signal is reported as a shell does it: SIGTERM, 15, gives 143.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}
