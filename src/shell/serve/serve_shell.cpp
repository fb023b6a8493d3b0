/*
 * Serves the interface over loopback HTTP and carries each page's requests, answers and events
 * over a WebSocket. The acceptor hands every socket to an HttpConnection, which answers with
 * assets or, for /ipc, gives the socket up to a PageSession. A page's frame is parsed and passed
 * to the host's dispatcher; the answer returns through the loop to that page's outbox, while
 * events are posted to the loop and copied to the open pages. The page set and the outboxes are
 * touched only on the loop thread, so they need no lock.
 */
#include "serve/serve_shell.hpp"
#include "app/bridge_frames.hpp"
#include "app/checks.hpp"
#include "app/prompt_broker.hpp"
#include "assets/assets.hpp"
#include "platform/random.hpp"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <spdlog/spdlog.h>

#include <deque>
#include <iostream>
#include <memory>
#include <set>

namespace tamsel {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

namespace {

// A connection must bring its whole request within this time, from its first moment or from the
// previous answer: a half-sent header, a silent or an idle keep-alive connection ends there. The
// clients are on this machine, so a real one never comes near it.
constexpr auto k_request_deadline = std::chrono::seconds(5);
// An open page that has said nothing for this long is pinged at half of it and closed when even
// the ping goes unanswered.
constexpr auto k_page_idle_limit = std::chrono::seconds(60);
// After a failed accept (out of file descriptors, most often) the connection stays queued; the
// next try waits this long so that the loop does not spin while nothing can be accepted.
constexpr auto k_accept_pause = std::chrono::milliseconds(200);

class ServeShell;

// One page's WebSocket. Lives on the loop thread only; answers from pool threads are posted here.
class PageSession : public std::enable_shared_from_this<PageSession> {
public:
    PageSession(ServeShell& shell, tcp::socket socket)
        : m_shell(shell)
        , m_ws(beast::tcp_stream(std::move(socket)))
    {
    }

    void accept(http::request<http::string_body> request);
    void send(std::string frame);
    void close();

private:
    void read_next();
    void on_frame(std::string const& text);
    void write_next();

    // Sessions hold a plain reference, so the shell must outlive every handler the loop still
    // runs.
    ServeShell& m_shell;
    websocket::stream<beast::tcp_stream> m_ws;
    beast::flat_buffer m_buffer;
    // The front frame is the one being written and must stay in place until its write completes;
    // the others wait behind it in order.
    std::deque<std::string> m_outbox;
    // True from a completed handshake until a read fails or close() is called; outside that span
    // send() drops frames.
    bool m_open { false };
};

class ServeShell final : public Shell {
public:
    ServeShell(Host& host, net::io_context& io)
        : m_host(host)
        , m_io(io)
        , m_acceptor(io)
        , m_accept_pause(io)
        , m_token(random_hex(16))
    {
    }

    // Each call overwrites the error code, so a step runs only while the previous ones succeeded
    // and the first failure is the one returned. Pages can connect as soon as the loop runs.
    std::expected<std::uint16_t, std::string> listen(std::uint16_t port)
    {
        beast::error_code error;
        tcp::endpoint endpoint(net::ip::make_address("127.0.0.1"), port);
        m_acceptor.open(endpoint.protocol(), error);
        if (!error)
            m_acceptor.set_option(net::socket_base::reuse_address(true), error);
        if (!error)
            m_acceptor.bind(endpoint, error);
        if (!error)
            m_acceptor.listen(net::socket_base::max_listen_connections, error);
        if (error)
            return std::unexpected(error.message());
        // Port 0 lets the system choose, so the real number is read back from the socket. The
        // printed address and the Origin check both depend on it.
        m_port = m_acceptor.local_endpoint().port();
        accept_next();
        return m_port;
    }

    [[nodiscard]] std::string const& token() const { return m_token; }
    [[nodiscard]] Host& host() { return m_host; }
    [[nodiscard]] net::io_context& io() { return m_io; }

    // May be called from any thread. The frame is built on the caller's thread, so neither
    // argument has to outlive the call; only the walk over the pages is posted to the loop.
    void emit(std::string_view event, Json payload) override
    {
        net::post(m_io, [this, text = event_frame(event, payload)] {
            for (auto const& page : m_pages)
                page->send(text);
        });
    }

    std::expected<void, std::string> open_window(std::string const&) override
    {
        return std::unexpected("windows are not available in this mode");
    }

    // The pages and their sessions belong to the loop thread.
    [[nodiscard]] bool on_loop_thread() const { return m_io.get_executor().running_in_this_thread(); }
    // The set shares ownership of the session, and from here on emit() reaches it.
    void page_opened(std::shared_ptr<PageSession> page)
    {
        TAMSEL_ASSERT(on_loop_thread());
        m_pages.insert(std::move(page));
    }
    void page_closed(std::shared_ptr<PageSession> const& page)
    {
        TAMSEL_ASSERT(on_loop_thread());
        m_pages.erase(page);
        // Nobody is left to answer a question a connection waits for.
        if (m_pages.empty())
            m_host.app().prompts->abandon_all();
    }

    // Closing the acceptor and cancelling the timer keep accept_next() from being armed again.
    // Closing a page does not change the set during the walk, because the aborted reads complete
    // later, through the loop.
    void stop()
    {
        beast::error_code ignored;
        m_acceptor.close(ignored);
        m_accept_pause.cancel();
        for (auto const& page : m_pages)
            page->close();
        m_pages.clear();
    }

private:
    // Keeps one accept pending at a time: the handler arms the next one itself, at once after a
    // success or after the pause when accepting failed.
    void accept_next()
    {
        m_acceptor.async_accept([this](beast::error_code error, tcp::socket socket) {
            if (!m_acceptor.is_open())
                return;
            if (error) {
                // Logs only the change of state: three failures followed by a success give one
                // warning and one "accepting again".
                if (!std::exchange(m_accept_failing, true))
                    spdlog::warn("could not accept a connection: {}; trying again", error.message());
                m_accept_pause.expires_after(k_accept_pause);
                m_accept_pause.async_wait([this](beast::error_code waited) {
                    if (!waited)
                        accept_next();
                });
                return;
            }
            if (std::exchange(m_accept_failing, false))
                spdlog::info("accepting connections again");
            serve_http(std::move(socket));
            accept_next();
        });
    }

    void serve_http(tcp::socket socket);
    bool allowed_websocket(http::request<http::string_body> const&) const;

    Host& m_host;
    net::io_context& m_io;
    tcp::acceptor m_acceptor;
    net::steady_timer m_accept_pause;
    bool m_accept_failing { false };
    std::string m_token;
    std::uint16_t m_port { 0 };
    std::set<std::shared_ptr<PageSession>> m_pages;
};

// One plain HTTP connection: static files, or the upgrade to a page's WebSocket.
class HttpConnection : public std::enable_shared_from_this<HttpConnection> {
public:
    // The upgrade check comes in as a function because ServeShell keeps it private.
    HttpConnection(ServeShell& shell, tcp::socket socket, std::function<bool(http::request<http::string_body> const&)> allowed)
        : m_shell(shell)
        , m_stream(std::move(socket))
        , m_allowed(std::move(allowed))
    {
    }

    void start() { read_request(); }

private:
    void read_request()
    {
        // The same object receives every request of a keep-alive connection, so it starts empty
        // each time. The buffer is kept, since it may already hold the beginning of the next
        // request.
        m_request = {};
        m_stream.expires_after(k_request_deadline);
        http::async_read(m_stream, m_buffer, m_request, [self = shared_from_this()](beast::error_code error, std::size_t) {
            // Covers a closed peer, a malformed request and the expired deadline alike. Returning
            // releases the last reference to the connection, which closes its socket.
            if (error)
                return;
            self->handle();
        });
    }

    void handle()
    {
        std::string_view target(m_request.target().data(), m_request.target().size());
        // Without a "?" find() gives npos and substr() keeps the whole target; "/a.js?v=1" becomes
        // "/a.js".
        std::string_view path = target.substr(0, target.find('?'));
        if (path == "/ipc") {
            if (!websocket::is_upgrade(m_request) || !m_allowed(m_request)) {
                respond(http::status::forbidden, "text/plain; charset=utf-8", "forbidden", false);
                return;
            }
            // The request deadline ends here and the WebSocket's own timeouts take over. With the
            // socket released and no operation pending, this connection is freed once the handler
            // returns, while the page lives on through its accept handler.
            m_stream.expires_never();
            auto page = std::make_shared<PageSession>(m_shell, m_stream.release_socket());
            page->accept(std::move(m_request));
            return;
        }
        if (m_request.method() != http::verb::get && m_request.method() != http::verb::head) {
            respond(http::status::method_not_allowed, "text/plain; charset=utf-8", "method not allowed", true);
            return;
        }
        auto asset = find_asset(path);
        if (!asset) {
            respond(http::status::not_found, "text/plain; charset=utf-8", "not found", true);
            return;
        }
        respond(http::status::ok, content_type_for(path), *asset, true);
    }

    void respond(http::status status, std::string_view type, std::string_view body, bool keep_alive)
    {
        // The write refers to the response until it completes, so the handler shares ownership of
        // it.
        auto response = std::make_shared<http::response<http::string_body>>(status, m_request.version());
        response->set(http::field::content_type, beast::string_view(type.data(), type.size()));
        response->set(http::field::cache_control, "no-store");
        response->set("X-Content-Type-Options", "nosniff");
        response->keep_alive(keep_alive && m_request.keep_alive());
        if (m_request.method() != http::verb::head)
            response->body() = std::string(body);
        // Derives Content-Length from the body, which is empty for HEAD. The real size is
        // therefore set afterwards: HEAD on a 500-byte asset reports 500 and sends no body.
        response->prepare_payload();
        if (m_request.method() == http::verb::head)
            response->content_length(body.size());
        m_stream.expires_after(k_request_deadline);
        http::async_write(m_stream, *response, [self = shared_from_this(), response](beast::error_code error, std::size_t) {
            if (error || !response->keep_alive()) {
                beast::error_code ignored;
                self->m_stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
                return;
            }
            // The next request is read only after this answer has gone out, so answers keep the
            // order of the requests.
            self->read_request();
        });
    }

    ServeShell& m_shell;
    beast::tcp_stream m_stream;
    beast::flat_buffer m_buffer;
    http::request<http::string_body> m_request;
    std::function<bool(http::request<http::string_body> const&)> m_allowed;
};

// The pending read's handler keeps the connection alive after this returns. start() needs
// shared_from_this(), so it cannot be called from the constructor.
void ServeShell::serve_http(tcp::socket socket)
{
    auto connection = std::make_shared<HttpConnection>(*this, std::move(socket),
        [this](http::request<http::string_body> const& request) { return allowed_websocket(request); });
    connection->start();
}

// Requires the token in the query and, when an Origin header is present, this server's own origin.
bool ServeShell::allowed_websocket(http::request<http::string_body> const& request) const
{
    std::string_view target(request.target().data(), request.target().size());
    auto query_start = target.find('?');
    if (query_start == std::string_view::npos)
        return false;
    bool token_ok = false;
    std::string_view query = target.substr(query_start + 1);
    // Walks the pairs between "&": "a=1&token=x" gives "a=1", then "token=x", then an empty rest
    // that ends the loop. Pairs are compared whole and without percent-decoding, and one match is
    // enough.
    while (!query.empty()) {
        auto amp = query.find('&');
        std::string_view pair = query.substr(0, amp);
        if (pair == "token=" + m_token)
            token_ok = true;
        query = amp == std::string_view::npos ? std::string_view {} : query.substr(amp + 1);
    }
    if (!token_ok)
        return false;
    auto origin = request.find(http::field::origin);
    if (origin != request.end()) {
        std::string expected = "http://127.0.0.1:" + std::to_string(m_port);
        if (std::string_view(origin->value().data(), origin->value().size()) != expected)
            return false;
    }
    return true;
}

void PageSession::accept(http::request<http::string_body> request)
{
    // 64 MiB for one message; a larger one fails the read, which ends the session.
    m_ws.read_message_max(64 * 1024 * 1024);
    websocket::stream_base::timeout limits {};
    limits.handshake_timeout = k_request_deadline;
    limits.idle_timeout = k_page_idle_limit;
    limits.keep_alive_pings = true;
    m_ws.set_option(limits);
    m_ws.async_accept(request, [self = shared_from_this()](beast::error_code error) {
        if (error)
            return;
        self->m_open = true;
        // Registered before the first read, because a failed read is what unregisters the page.
        self->m_shell.page_opened(self);
        self->read_next();
    });
}

// Keeps one read pending at a time. Its failure is the single place where a session reports itself
// closed, whichever side ended it.
void PageSession::read_next()
{
    m_ws.async_read(m_buffer, [self = shared_from_this()](beast::error_code error, std::size_t) {
        if (error) {
            self->m_open = false;
            self->m_shell.page_closed(self);
            return;
        }
        std::string text = beast::buffers_to_string(self->m_buffer.data());
        // Reads append to the buffer, so a handled message must be removed or the next one would
        // arrive joined to it.
        self->m_buffer.consume(self->m_buffer.size());
        self->on_frame(text);
        self->read_next();
    });
}

// Every request with an id gets its answer through the same function, whether it was malformed,
// refused here or run by the dispatcher.
void PageSession::on_frame(std::string const& text)
{
    auto request = parse_request(text);
    auto const id = request ? request->id : request.error().id;
    if (!id) {
        spdlog::warn("ignored a request without an id from a page");
        return;
    }
    // Holds the page weakly, so a long command does not keep a closed page alive and its late
    // answer is dropped. The loop is captured by itself because the session may be gone by then.
    auto answer = [weak = weak_from_this(), &io = m_shell.io(), id](CommandOutcome outcome) {
        // Inline when answered on the loop thread: a task's first event, posted by the worker
        // meanwhile, then cannot overtake the answer that names the task.
        net::dispatch(io, [weak, text = answer_frame(id, std::move(outcome))]() mutable {
            if (auto page = weak.lock())
                page->send(std::move(text));
        });
    };
    if (!request) {
        answer(std::unexpected(CommandError { std::move(request.error().error) }));
        return;
    }
    if (request->command == k_dialog_open_command) {
        answer(std::unexpected(CommandError { BridgeError { "no dialog" } }));
        return;
    }
    m_shell.host().dispatcher().call(request->command, std::move(request->args), std::move(answer));
}

void PageSession::send(std::string frame)
{
    TAMSEL_ASSERT(m_shell.on_loop_thread());
    if (!m_open)
        return;
    // A WebSocket stream allows one write at a time. A size of 1 after the push means none is
    // running, so this frame starts one; a second frame makes the size 2 and waits for
    // write_next() to reach it.
    m_outbox.push_back(std::move(frame));
    if (m_outbox.size() == 1)
        write_next();
}

void PageSession::write_next()
{
    m_ws.text(true);
    // The buffer points into the front string. Appending to a deque leaves its elements where they
    // are, so send() may add frames during the write.
    m_ws.async_write(net::buffer(m_outbox.front()), [self = shared_from_this()](beast::error_code error, std::size_t) {
        if (error) {
            self->m_outbox.clear();
            return;
        }
        self->m_outbox.pop_front();
        if (!self->m_outbox.empty())
            self->write_next();
    });
}

// Drops the TCP connection without a WebSocket closing handshake; pending reads and writes then
// complete with an error.
void PageSession::close()
{
    m_open = false;
    beast::error_code ignored;
    m_ws.next_layer().socket().close(ignored);
}

}

std::expected<void, std::string> run_serve_shell(Host& host, ServeOptions options)
{
    net::io_context io(1);
    ServeShell shell(host, io);
    auto port = shell.listen(options.port);
    if (!port)
        return std::unexpected(port.error());
    // Attached only after listening succeeded, so a failed start never leaves the host with a
    // shell that is about to be destroyed.
    host.attach_shell(shell);

    net::signal_set signals(io, SIGINT, SIGTERM);
    signals.async_wait([&](beast::error_code, int) {
        shell.stop();
        io.stop();
    });

    // endl flushes, so a program reading this through a pipe learns the port and token before the
    // loop blocks.
    std::cout << "serving http://127.0.0.1:" << *port << "/?token=" << shell.token() << std::endl;
    // Blocks until the signal handler stops the loop. Work posted after that stays queued and
    // never runs.
    io.run();
    // No pool thread may reach the shell once it is gone.
    host.shutdown();
    return {};
}

}
