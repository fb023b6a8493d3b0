/*
 * Starts the real executable as a child process and talks to it over HTTP and WebSocket.
 * ServeProcess spawns it with a merged environment, polls its stdout file for the port and token,
 * and then connects a Page. A Page owns a loop thread that does the socket work once connected:
 * send() posts text to it, and receive() files incoming frames as answers or events under a mutex,
 * where test threads wait for them. Stopping goes the other way round: the page closes first, then
 * the child is signalled and reaped. The free functions at the end need no ServeProcess object.
 */
#include "support/serve_process.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>

#include <condition_variable>
#include <csignal>
#include <deque>
#include <fcntl.h>
#include <mutex>
#include <spawn.h>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace tamsel::test {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

namespace {

// Merging through a map leaves one entry per name, so an override replaces the inherited value
// instead of standing beside it. An override with an empty value sets the variable to empty; it
// does not remove it.
std::vector<std::string> environment_with(std::map<std::string, std::string> const& overrides)
{
    std::map<std::string, std::string> merged;
    for (char** entry = environ; *entry; ++entry) {
        std::string text(*entry);
        // Only the first '=' separates name and value: "A=b=c" becomes A with the value "b=c".
        // Entries without '=' are left out.
        auto eq = text.find('=');
        if (eq != std::string::npos)
            merged[text.substr(0, eq)] = text.substr(eq + 1);
    }
    for (auto const& [key, value] : overrides)
        merged[key] = value;
    std::vector<std::string> out;
    for (auto const& [key, value] : merged)
        out.push_back(key + "=" + value);
    return out;
}

// args must not be empty, and args[0] must be a path, since posix_spawn does not search PATH.
// Output goes to files rather than pipes, so the child cannot block on a full pipe and the test
// can read what it wrote at any time.
pid_t spawn(std::vector<std::string> const& args, std::vector<std::string> const& env, std::string const& out_path,
    std::string const& err_path)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Its own process group, so that a stop reaches everything it started.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    // Group 0 means a new group whose id is the child's own pid; the kill(-pid) in
    // wait_with_deadline relies on that.
    posix_spawnattr_setpgroup(&attributes, 0);
    // The pointers borrow from args and env, which therefore have to stay unchanged until
    // posix_spawn returns. Both arrays end with a null pointer, as the call requires.
    std::vector<char*> argv;
    for (auto const& arg : args)
        argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto const& entry : env)
        envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);
    pid_t pid = -1;
    // The result is an error number, not -1 with errno. It is kept until both attribute objects
    // are destroyed, so the throw does not leak them.
    int rc = posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (rc != 0)
        throw std::runtime_error("cannot start " + args[0]);
    return pid;
}

// Waits for the child with a deadline; kills it when the deadline passes.
int wait_with_deadline(pid_t pid, std::chrono::milliseconds timeout)
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int status = 0;
        // WNOHANG makes this a poll, which returns 0 while the child is still running. An exit
        // gives its own code and a signal gives 128 plus its number, so death by SIGTERM (15)
        // reads as 143; -1 is left to mean that the deadline passed.
        pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        if (std::chrono::steady_clock::now() > deadline) {
            // The negative pid kills the whole process group. The blocking waitpid after it
            // collects the child, so no zombie stays behind.
            kill(-pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

}

// The handlers capture this, so the object has to outlive the loop thread; ~Page joins the thread
// before the members go.
struct ServeProcess::Page::Socket {
    explicit Socket(Page& page)
        : page(page)
        , ws(io)
    {
    }

    void read_next()
    {
        // One read is pending at a time, and each finished read starts the next. The pending read
        // also keeps io.run() from returning while the connection lives.
        ws.async_read(buffer, [this](beast::error_code error, std::size_t) {
            if (error) {
                page.receive(std::nullopt);
                return;
            }
            // Parsing without exceptions turns malformed text into a discarded value, which
            // receive() ignores because it contains neither key. A throw here would leave the loop
            // thread and end the test program.
            page.receive(Json::parse(beast::buffers_to_string(buffer.data()), nullptr, false));
            buffer.consume(buffer.size());
            read_next();
        });
    }

    void write_next()
    {
        // Only one write may be in flight, so the front string stays in the queue until its write
        // completes. Pushing at the back of a deque does not move it, which keeps the buffer valid
        // meanwhile.
        ws.async_write(net::buffer(outbox.front()), [this](beast::error_code error, std::size_t) {
            if (error) {
                outbox.clear();
                return;
            }
            outbox.pop_front();
            if (!outbox.empty())
                write_next();
        });
    }

    Page& page;
    net::io_context io;
    websocket::stream<tcp::socket> ws;
    beast::flat_buffer buffer;
    std::deque<std::string> outbox;
    std::thread loop;
};

// Connecting and the handshake block and throw on failure. At that point the thread has not been
// started, so unwinding has nothing to join.
ServeProcess::Page::Page(std::uint16_t port, std::string const& token)
    : m_socket(std::make_unique<Socket>(*this))
{
    auto& ws = m_socket->ws;
    tcp::resolver resolver(m_socket->io);
    net::connect(ws.next_layer(), resolver.resolve("127.0.0.1", std::to_string(port)));
    // The decorator has to be set before the handshake, because it edits the upgrade request that
    // the handshake sends.
    ws.set_option(websocket::stream_base::decorator([port](websocket::request_type& request) {
        request.set(http::field::origin, "http://127.0.0.1:" + std::to_string(port));
    }));
    // Raises Beast's default limit of 16 MiB to 256 MiB. A larger message fails the read, and the
    // page then counts as closed.
    ws.read_message_max(256 * 1024 * 1024);
    ws.handshake("127.0.0.1:" + std::to_string(port), "/ipc?token=" + token);
    ws.text(true);
    // From here on the stream is used on the loop thread only: a WebSocket stream is not safe to
    // read and write from two threads.
    m_socket->read_next();
    m_socket->loop = std::thread([this] { m_socket->io.run(); });
}

ServeProcess::Page::~Page()
{
    // The shutdown ends the pending read (and any write), after which the loop runs out of work.
    auto& socket = *m_socket;
    net::post(socket.io, [&socket] {
        beast::error_code ignored;
        socket.ws.next_layer().shutdown(tcp::socket::shutdown_both, ignored);
    });
    // If the connection has already ended, run() has returned and the posted shutdown is not
    // executed, but the join still succeeds. After the join this thread is the stream's only user
    // and may close it directly.
    if (socket.loop.joinable())
        socket.loop.join();
    beast::error_code ignored;
    socket.ws.next_layer().close(ignored);
}

void ServeProcess::Page::send(std::string const& text)
{
    auto& socket = *m_socket;
    // The text is copied into the handler because the caller's string may be gone by the time it
    // runs. A size of 1 after the push means that no write was in flight; otherwise the running
    // write's handler picks up the new entry.
    net::post(socket.io, [&socket, text] {
        socket.outbox.push_back(text);
        if (socket.outbox.size() == 1)
            socket.write_next();
    });
}

// On the loop thread: a frame that arrived, or none when the connection has ended.
void ServeProcess::Page::receive(std::optional<Json> frame)
{
    std::lock_guard lock(m_mutex);
    // A frame with "event" counts as an event even if it also has an id. A frame with neither an
    // event nor an integer id is dropped, though the waiters are still woken.
    if (!frame)
        m_closed = true;
    else if (frame->contains("event"))
        m_events.push_back(std::move(*frame));
    else if (frame->contains("id") && (*frame)["id"].is_number_integer()) {
        // The id is read first: the assignment's right side, moved into Json's by-value
        // parameter, is evaluated before the left.
        auto id = (*frame)["id"].get<std::int64_t>();
        m_answers[id] = std::move(*frame);
    }
    m_changed.notify_all();
}

std::optional<Json> ServeProcess::Page::answer_for(std::int64_t id, std::chrono::milliseconds timeout)
{
    std::unique_lock lock(m_mutex);
    // A closed connection ends the wait early, since no answer can follow. An answer stored before
    // the close is still returned, which is why the map is checked again.
    bool got = m_changed.wait_for(lock, timeout, [&] { return m_answers.contains(id) || m_closed; });
    if (!got || !m_answers.contains(id))
        return std::nullopt;
    auto answer = std::move(m_answers[id]);
    // An answer is handed out once; asking for the same id again waits for a new frame.
    m_answers.erase(id);
    return answer;
}

std::vector<Json> ServeProcess::Page::events()
{
    std::lock_guard lock(m_mutex);
    return m_events;
}

// The search starts at the first stored event, so one that arrived before the call matches too,
// and a repeated call can return the same event again. The predicate runs with m_mutex held and
// must not call back into this page, or it deadlocks.
std::optional<Json> ServeProcess::Page::wait_for_event(std::function<bool(Json const&)> const& match,
    std::chrono::milliseconds timeout)
{
    std::unique_lock lock(m_mutex);
    std::size_t seen = 0;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        for (; seen < m_events.size(); ++seen) {
            if (match(m_events[seen]))
                return m_events[seen];
        }
        // Waiting releases the lock, so an event can be stored just as the deadline passes. The
        // second scan catches it; seen keeps already tested events from being tested twice.
        if (m_closed || m_changed.wait_until(lock, deadline) == std::cv_status::timeout) {
            for (; seen < m_events.size(); ++seen) {
                if (match(m_events[seen]))
                    return m_events[seen];
            }
            return std::nullopt;
        }
    }
}

ServeProcess::ServeProcess()
    : ServeProcess(Options {})
{
}

ServeProcess::ServeProcess(Options options)
{
    m_home = options.home.value_or(m_temp.path() / "home");
    std::filesystem::create_directories(m_home);
    std::map<std::string, std::string> env = {
        { "HOME", m_home.string() },
        { "XDG_DATA_HOME", (m_home / "data").string() },
        { "NO_COLOR", "1" },
    };
    // The caller's variables go in last and win over these defaults, which in turn win over the
    // inherited environment.
    for (auto const& [key, value] : options.env)
        env[key] = value;
    m_out_path = m_temp.path() / "stdout.txt";
    auto out_path = m_out_path.string();
    m_pid = spawn({ TAMSEL_BINARY, "--serve" }, environment_with(env), out_path, (m_temp.path() / "stderr.txt").string());

    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    std::string const marker = "serving http://127.0.0.1:";
    for (;;) {
        auto output = read_file(out_path);
        auto at = output.find(marker);
        // The newline has to be there as well, or a half-written line could yield a cut-off port
        // or token.
        if (at != std::string::npos && output.find('\n', at) != std::string::npos) {
            auto line = output.substr(at, output.find('\n', at) - at);
            // The marker is 25 characters long. If "4711/?token=abc" follows it, the slash is
            // found at 29, the port is characters 25 to 28, and the token is what follows
            // "token=". Searching from port_start skips the slashes of the scheme.
            auto port_start = marker.size();
            auto slash = line.find('/', port_start);
            m_port = static_cast<std::uint16_t>(std::stoi(line.substr(port_start, slash - port_start)));
            m_token = line.substr(line.find("token=") + 6);
            break;
        }
        int status = 0;
        // Notices a host that dies at startup without waiting out the 30 seconds, and puts its
        // stderr into the exception.
        if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
            m_pid = -1;
            throw std::runtime_error("tamsel --serve ended early: " + read_file(m_temp.path() / "stderr.txt"));
        }
        if (std::chrono::steady_clock::now() > deadline)
            throw std::runtime_error("tamsel --serve printed no serving line: " + output);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    m_page = std::make_unique<Page>(m_port, m_token);
}

std::string ServeProcess::output() const
{
    return read_file(m_out_path);
}

ServeProcess::~ServeProcess()
{
    stop();
}

// May be called again, as the destructor does: once m_pid is -1 it returns -1 and signals nothing.
// The guard matters because kill() with 0 or -1 would reach far more than the child. Requests need
// the page and are not possible afterwards.
int ServeProcess::stop()
{
    m_page.reset();
    if (m_pid <= 0)
        return -1;
    kill(m_pid, SIGTERM);
    int status = wait_with_deadline(m_pid, std::chrono::seconds(20));
    m_pid = -1;
    // What the host said on its way out (a sanitizer's report, for one) belongs in the test's log.
    if (status != 0)
        std::cerr << "tamsel --serve ended with status " << status << ":\n" << read_file(m_temp.path() / "stderr.txt");
    return status;
}

// The id ties the answer to its request, so events and other answers may arrive in between. A
// time-out and a lost connection both end in the exception.
Json ServeProcess::call(std::string const& cmd, Json args, std::chrono::milliseconds timeout)
{
    auto id = m_next_id++;
    Json request = { { "id", id }, { "cmd", cmd }, { "args", std::move(args) } };
    m_page->send(request.dump());
    auto answer = m_page->answer_for(id, timeout);
    if (!answer)
        throw std::runtime_error("no answer to " + cmd);
    return *answer;
}

Json ServeProcess::ok(std::string const& cmd, Json args)
{
    // EXPECT_TRUE records the failure without leaving the test, which goes on with a null value
    // when "ok" is absent.
    auto answer = call(cmd, std::move(args));
    EXPECT_TRUE(answer.contains("ok")) << cmd << " answered " << answer.dump();
    return answer.value("ok", Json());
}

Json ServeProcess::error(std::string const& cmd, Json args)
{
    auto answer = call(cmd, std::move(args));
    EXPECT_TRUE(answer.contains("error")) << cmd << " answered " << answer.dump();
    return answer.value("error", Json());
}

std::vector<Json> ServeProcess::events()
{
    return m_page->events();
}

std::unique_ptr<ServeProcess::Page> ServeProcess::open_page()
{
    return std::make_unique<Page>(m_port, m_token);
}

std::optional<Json> ServeProcess::wait_for_event(std::function<bool(Json const&)> const& match,
    std::chrono::milliseconds timeout)
{
    return m_page->wait_for_event(match, timeout);
}

HttpReply http_get(std::uint16_t port, std::string const& target, std::map<std::string, std::string> const& headers,
    std::chrono::seconds timeout)
{
    net::io_context io;
    beast::tcp_stream stream(io);
    http::request<http::empty_body> request(http::verb::get, target, 11);
    request.set(http::field::host, "127.0.0.1:" + std::to_string(port));
    for (auto const& [name, value] : headers)
        request.set(name, value);
    beast::flat_buffer buffer;
    http::response<http::string_body> response;
    // One deadline for the whole exchange: a host that stops answering fails the call, never hangs it.
    bool answered = false;
    // Beast applies this deadline to asynchronous operations only, hence the callbacks in a
    // function that blocks. It is set once and so spans connect, write and read.
    stream.expires_after(timeout);
    stream.async_connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port), [&](beast::error_code error) {
        if (error)
            return;
        http::async_write(stream, request, [&](beast::error_code error, std::size_t) {
            if (!error)
                http::async_read(stream, buffer, response,
                    [&](beast::error_code error, std::size_t) { answered = !error; });
        });
    });
    // Runs the chain on this thread and returns when the last step completes or one fails, so the
    // locals captured by reference outlive the handlers. Any failure leaves answered false and
    // gives status 0.
    io.run();
    if (!answered)
        return {};
    return { static_cast<int>(response.result_int()), response.body() };
}

int websocket_upgrade_status(std::uint16_t port, std::string const& target, std::map<std::string, std::string> const& headers)
{
    // The four upgrade headers replace entries of the same name from the caller. A fixed key will
    // do, because only the status is looked at and not the accept value computed from the key.
    auto request_headers = headers;
    request_headers["Connection"] = "Upgrade";
    request_headers["Upgrade"] = "websocket";
    request_headers["Sec-WebSocket-Version"] = "13";
    request_headers["Sec-WebSocket-Key"] = "dGhlIHNhbXBsZSBub25jZQ==";
    return http_get(port, target, request_headers).status;
}

RunResult run_tamsel(std::vector<std::string> const& args, std::map<std::string, std::string> const& env,
    std::chrono::seconds timeout)
{
    TempDir temp;
    std::vector<std::string> argv = { TAMSEL_BINARY };
    argv.insert(argv.end(), args.begin(), args.end());
    auto err_path = (temp.path() / "stderr.txt").string();
    pid_t pid = spawn(argv, environment_with(env), (temp.path() / "stdout.txt").string(), err_path);
    int status = wait_with_deadline(pid, timeout);
    // stderr is read while temp still exists; its folder goes when the function returns, and the
    // captured stdout with it. A status of -1 means the run was killed at the time-out.
    return { status, read_file(err_path) };
}

}
