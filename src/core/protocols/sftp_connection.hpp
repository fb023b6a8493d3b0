#pragma once

// The parts of the SFTP session its files share: the logged-in connection with its lock, one
// operation's channel and handles, and the frame every operation runs in.

#include "model/progress.hpp"
#include "platform/fifo_lock.hpp"
#include "platform/unique_fd.hpp"
#include "protocols/interruption.hpp"
#include "protocols/remote_session.hpp"
#include "protocols/sftp_errors.hpp"
#include "protocols/stall_limit.hpp"

#include <fmt/format.h>
#include <libssh2.h>
#include <libssh2_sftp.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <utility>

namespace tamsel {

// libssh2 keeps about four request buffers of reads in flight and sends as many 30,000-byte
// write packets as the buffer holds, so the buffer size sets the pipeline depth.
inline constexpr std::size_t k_sftp_request_size = 70 * 30'000;
// A download's first read, before the file's size is known: libssh2 asks for four times this,
// which passes the end of a small file (so its end arrives in the same round trip) without
// flooding the server with requests beyond it.
inline constexpr std::size_t k_sftp_first_read = 256 * 1024;
// The progress callback runs after every piece of at most this many bytes.
inline constexpr std::size_t k_sftp_progress_chunk = 65'536;

inline constexpr char const* k_subsystem_failed = "SFTP subsystem failed";

struct SessionDeleter {
    void operator()(LIBSSH2_SESSION* session) const { libssh2_session_free(session); }
};
using SessionHandle = std::unique_ptr<LIBSSH2_SESSION, SessionDeleter>;

class SftpChannel;

// Whether a libssh2 call failed: a negative number or a null handle. Other results (a window
// size, nothing) never do.
template<typename R>
[[nodiscard]] bool libssh2_failed(R const& result)
{
    if constexpr (std::is_pointer_v<R>)
        return result == nullptr;
    else if constexpr (std::is_signed_v<R>)
        return result < 0;
    else
        return false;
}

// The logged-in SSH session: its socket, the libssh2 session and the lock that every libssh2
// call on the session, its channels and handles takes.
//
// Every call that waits on the server gives up after the stall limit (libssh2's session time-out,
// set once the login is done), and an interrupt shuts the socket down under any waiting call.
// Either leaves libssh2 in the middle of an exchange, so the connection counts as lost from then
// on: the socket is shut down and every later call fails at once, with the reason.
class SshConnection {
public:
    // Defined below SftpChannel: the spare channel's owner needs the whole type. `stop` watches
    // the socket already (a new one is made when none is given).
    SshConnection(UniqueFd socket, SessionHandle session, std::shared_ptr<Interruption> stop = {});
    ~SshConnection();
    SshConnection(SshConnection const&) = delete;
    SshConnection& operator=(SshConnection const&) = delete;

    // The SFTP channel the last operation left open, if any: the next one starts without the
    // round trips of a new channel.
    [[nodiscard]] std::unique_ptr<SftpChannel> take_spare_channel();
    // Keeps the channel for the next operation; one spare at most, a further one shuts down.
    void keep_spare_channel(std::unique_ptr<SftpChannel>);

    // A call that does not talk to the server.
    template<typename F>
    decltype(auto) locked(F&& call)
    {
        std::lock_guard guard(m_lock);
        return call(m_session.get());
    }

    // A call that talks to the server. When it fails, `on_failure` reads what libssh2 said
    // before the lock goes to another call, and learns why the connection is lost, if it is
    // (empty otherwise). On a lost connection nothing is sent: the call fails at once.
    template<typename F, typename OnFailure>
    auto exchange(F&& call, OnFailure&& on_failure)
    {
        using Result = decltype(call(m_session.get()));
        std::lock_guard guard(m_lock);
        if constexpr (std::is_pointer_v<Result> || std::is_signed_v<Result>) {
            if (m_lost.load()) {
                on_failure(m_session.get(), m_lost_reason);
                if constexpr (std::is_pointer_v<Result>)
                    return Result(nullptr);
                else
                    return Result(LIBSSH2_ERROR_SOCKET_DISCONNECT);
            }
        }
        auto result = call(m_session.get());
        if (libssh2_failed(result)) {
            note_failure();
            on_failure(m_session.get(), m_lost_reason);
        } else {
            m_last_used = Clock::now().time_since_epoch().count();
        }
        return result;
    }

    // A close of a channel or handle: made even on a lost connection, where it fails at once on
    // the shut socket, because it is also what frees libssh2's memory for it. `on_failure` as in
    // exchange(), for a close whose outcome matters.
    template<typename F, typename OnFailure = std::nullptr_t>
    int release(F&& call, OnFailure&& on_failure = nullptr)
    {
        std::lock_guard guard(m_lock);
        int result = call(m_session.get());
        if (result < 0) {
            note_failure();
            if constexpr (!std::is_null_pointer_v<std::remove_cvref_t<OnFailure>>)
                on_failure(m_session.get(), m_lost_reason);
        }
        return result;
    }

    // A call that only sends: made in non-blocking mode until what it sends has left (libssh2
    // refuses a second request while one is half sent), waiting for the socket to take data at
    // most the stall limit; an interrupt shuts the socket down under the wait. Answers
    // LIBSSH2_ERROR_EAGAIN when the request went out and its answer is due; failures are noted
    // as in exchange().
    template<typename F, typename OnFailure>
    int send_only(F&& call, OnFailure&& on_failure)
    {
        std::lock_guard guard(m_lock);
        LIBSSH2_SESSION* session = m_session.get();
        if (m_lost.load()) {
            on_failure(session, m_lost_reason);
            return LIBSSH2_ERROR_SOCKET_DISCONNECT;
        }
        auto limit = static_cast<int>(std::chrono::milliseconds(stall_limit()).count());
        libssh2_session_set_blocking(session, 0);
        int result = call(session);
        while (result == LIBSSH2_ERROR_EAGAIN
            && (libssh2_session_block_directions(session) & LIBSSH2_SESSION_BLOCK_OUTBOUND)) {
            pollfd writable { m_socket.get(), POLLOUT, 0 };
            int ready = ::poll(&writable, 1, limit);
            if (ready < 0 && errno == EINTR)
                continue;
            if (ready == 0) {
                lose(no_intake_text());
                result = LIBSSH2_ERROR_TIMEOUT;
                break;
            }
            result = call(session);
        }
        libssh2_session_set_blocking(session, 1);
        if (result < 0 && result != LIBSSH2_ERROR_EAGAIN) {
            note_failure();
            on_failure(session, m_lost_reason);
        } else {
            m_last_used = Clock::now().time_since_epoch().count();
        }
        return result;
    }

    // Opening runs on one thread before the connection is shared, without the lock.
    [[nodiscard]] LIBSSH2_SESSION* unshared() const { return m_session.get(); }
    [[nodiscard]] int socket() const { return m_socket.get(); }

    void interrupt() { m_stop->interrupt(); }
    [[nodiscard]] bool lost() const { return m_lost.load() || m_stop->interrupted(); }
    // How long since a call last went through.
    [[nodiscard]] std::chrono::steady_clock::duration idle_for() const
    {
        return Clock::now() - Clock::time_point(Clock::duration(m_last_used.load()));
    }

    // Whether one more upload may use a second channel while fewer than `limit` do.
    bool take_second_channel(int limit)
    {
        int taken = m_second_channels.load();
        while (taken < limit) {
            if (m_second_channels.compare_exchange_weak(taken, taken + 1))
                return true;
        }
        return false;
    }
    void give_back_second_channel() { --m_second_channels; }

private:
    using Clock = std::chrono::steady_clock;

    // After a failed call, under the lock: whether it lost the connection, and why.
    void note_failure()
    {
        if (m_lost.load())
            return;
        int error = libssh2_session_last_errno(m_session.get());
        std::string reason;
        if (m_stop->interrupted())
            reason = k_connection_closed;
        else if (error == LIBSSH2_ERROR_TIMEOUT)
            reason = no_data_text();
        else if (error == LIBSSH2_ERROR_SOCKET_DISCONNECT || error == LIBSSH2_ERROR_SOCKET_RECV
            || error == LIBSSH2_ERROR_SOCKET_SEND || error == LIBSSH2_ERROR_SOCKET_TIMEOUT
            || error == LIBSSH2_ERROR_BAD_SOCKET)
            reason = k_server_closed;
        else
            return;
        lose(std::move(reason));
    }

    // Under the lock: the connection is lost for every later call.
    void lose(std::string reason)
    {
        if (m_lost.load())
            return;
        m_lost_reason = std::move(reason);
        m_lost = true;
        // The closes that follow must not wait on the server once more.
        ::shutdown(m_socket.get(), SHUT_RDWR);
    }

    // Declared first so it closes after the session is freed.
    UniqueFd m_socket;
    SessionHandle m_session;
    std::shared_ptr<Interruption> m_stop;
    FifoLock m_lock;
    std::atomic<bool> m_lost { false };
    std::string m_lost_reason; // under m_lock
    std::atomic<Clock::rep> m_last_used { Clock::now().time_since_epoch().count() };
    std::atomic<int> m_second_channels { 0 };
    // Declared last: shut down while the session and the lock are still there.
    std::mutex m_spare_mutex;
    std::unique_ptr<SftpChannel> m_spare;
};

// One operation's SFTP channel, shut down when the operation ends. Used by one thread at a time.
class SftpChannel {
public:
    explicit SftpChannel(SshConnection& connection)
        : m_connection(connection)
        , m_sftp(connection.exchange([](LIBSSH2_SESSION* session) { return libssh2_sftp_init(session); },
              [this](LIBSSH2_SESSION* session, std::string const& lost) { note(session, nullptr, lost); }))
    {
    }
    ~SftpChannel()
    {
        if (m_sftp)
        {
            finish_close();
            m_connection.release([this](LIBSSH2_SESSION*) { return libssh2_sftp_shutdown(m_sftp); });
        }
    }
    SftpChannel(SftpChannel const&) = delete;
    SftpChannel& operator=(SftpChannel const&) = delete;

    explicit operator bool() const { return m_sftp != nullptr; }

    // One call under the session lock; when it fails, what libssh2 and the server said is kept
    // before the lock goes to another operation.
    template<typename F>
    auto call(F&& call)
    {
        auto result = m_connection.exchange([&](LIBSSH2_SESSION*) { return call(m_sftp); },
            [this](LIBSSH2_SESSION* session, std::string const& lost) { note(session, m_sftp, lost); });
        // The close sent at the end of the last operation was answered in this call's round
        // trip (the server answers in order); collecting it costs no wait.
        finish_close();
        return result;
    }

    // Starts a request without waiting for its answer (see SshConnection::send_only). The same
    // call made again later, as usual, collects the answer; requests sent meanwhile share its
    // round trip. Answers the call's result: LIBSSH2_ERROR_EAGAIN while the answer is due.
    template<typename F>
    int send_only(F&& call)
    {
        return m_connection.send_only([&](LIBSSH2_SESSION*) { return call(m_sftp); },
            [this](LIBSSH2_SESSION* session, std::string const& lost) { note(session, m_sftp, lost); });
    }

    void close(LIBSSH2_SFTP_HANDLE* handle)
    {
        m_connection.release([&](LIBSSH2_SESSION*) { return libssh2_sftp_close_handle(handle); });
    }

    // A close whose outcome matters: a written file's close is where a server reports data it
    // could not store. A failure keeps what the server said, as a failed call does.
    int close_checked(LIBSSH2_SFTP_HANDLE* handle)
    {
        return m_connection.release([&](LIBSSH2_SESSION*) { return libssh2_sftp_close_handle(handle); },
            [this](LIBSSH2_SESSION* session, std::string const& lost) { note(session, m_sftp, lost); });
    }

    // Sends the close of a handle that was only read from, and leaves its answer for the
    // channel's next call: the close of one download shares the round trip of the next open.
    // Nothing the server could answer would change what was read.
    void close_later(LIBSSH2_SFTP_HANDLE* handle)
    {
        int result = send_only([&](LIBSSH2_SFTP*) { return libssh2_sftp_close_handle(handle); });
        if (result == LIBSSH2_ERROR_EAGAIN)
            m_closing = handle;
    }

    // The failed step's message, after the last failed call of this channel (or its start).
    [[nodiscard]] std::string failure(std::string_view message) const { return sftp_failure(message, m_fault); }
    // What the last failed call of this channel found.
    [[nodiscard]] SftpFault const& fault() const { return m_fault; }

private:
    void note(LIBSSH2_SESSION* session, LIBSSH2_SFTP* sftp, std::string const& lost)
    {
        m_fault = read_fault(session, sftp);
        m_fault.lost = lost;
    }

    // Collects the answer to a close sent earlier. Made like any close, even on a lost
    // connection, since it frees libssh2's memory for the handle; a close that stalls loses the
    // connection for the calls after it.
    void finish_close()
    {
        if (auto* handle = std::exchange(m_closing, nullptr))
            m_connection.release([handle](LIBSSH2_SESSION*) { return libssh2_sftp_close_handle(handle); });
    }

    SshConnection& m_connection;
    SftpFault m_fault;
    LIBSSH2_SFTP* m_sftp;
    LIBSSH2_SFTP_HANDLE* m_closing { nullptr };
};

inline SshConnection::~SshConnection()
{
    // Nothing more is said to the server: the spare channel's shutdown and the session's release
    // must not wait on a server that has gone silent.
    if (m_socket) {
        m_stop->forget(m_socket.get());
        ::shutdown(m_socket.get(), SHUT_RDWR);
    }
}

inline SshConnection::SshConnection(UniqueFd socket, SessionHandle session, std::shared_ptr<Interruption> stop)
    : m_socket(std::move(socket))
    , m_session(std::move(session))
    , m_stop(stop ? std::move(stop) : Interruption::make())
{
    if (m_socket && !m_stop->watch(m_socket.get()))
        ::shutdown(m_socket.get(), SHUT_RDWR);
}

inline std::unique_ptr<SftpChannel> SshConnection::take_spare_channel()
{
    std::lock_guard lock(m_spare_mutex);
    return std::move(m_spare);
}

inline void SshConnection::keep_spare_channel(std::unique_ptr<SftpChannel> channel)
{
    {
        std::lock_guard lock(m_spare_mutex);
        if (!m_spare) {
            m_spare = std::move(channel);
            return;
        }
    }
    // Shut down outside the spare's lock: it takes the session's.
    channel.reset();
}

// One operation's SFTP channel: the connection's spare one when there is one, a new one
// otherwise. After an operation that went well (keep()) it stays for the next; after a failure
// or a stop it shuts down, since libssh2 may have left a request half sent on it.
class OperationChannel {
public:
    explicit OperationChannel(SshConnection& connection)
        : m_connection(connection)
        , m_channel(connection.take_spare_channel())
    {
        if (!m_channel)
            m_channel = std::make_unique<SftpChannel>(connection);
    }
    ~OperationChannel()
    {
        if (m_keep && *m_channel)
            m_connection.keep_spare_channel(std::move(m_channel));
    }
    OperationChannel(OperationChannel const&) = delete;
    OperationChannel& operator=(OperationChannel const&) = delete;

    [[nodiscard]] SftpChannel& operator*() const { return *m_channel; }
    [[nodiscard]] SftpChannel* operator->() const { return m_channel.get(); }
    explicit operator bool() const { return static_cast<bool>(*m_channel); }

    void keep() { m_keep = true; }

private:
    SshConnection& m_connection;
    std::unique_ptr<SftpChannel> m_channel;
    bool m_keep { false };
};

// An open remote file or directory, closed when it goes out of scope.
class SftpHandle {
public:
    SftpHandle(SftpChannel& channel, std::string const& path, unsigned long flags, long mode, int kind)
        : m_channel(channel)
        , m_handle(channel.call([&](LIBSSH2_SFTP* sftp) {
            return libssh2_sftp_open_ex(sftp, path.data(), static_cast<unsigned>(path.size()), flags, mode, kind);
        }))
    {
    }
    ~SftpHandle()
    {
        if (m_handle)
            m_channel.close(m_handle);
    }
    SftpHandle(SftpHandle const&) = delete;
    SftpHandle& operator=(SftpHandle const&) = delete;

    explicit operator bool() const { return m_handle != nullptr; }

    template<typename F>
    auto call(F&& call)
    {
        return m_channel.call([&](LIBSSH2_SFTP*) { return call(m_handle); });
    }

    template<typename F>
    int send_only(F&& call)
    {
        return m_channel.send_only([&](LIBSSH2_SFTP*) { return call(m_handle); });
    }

    // Closes without waiting for the server's answer (see SftpChannel::close_later).
    void close_later() { m_channel.close_later(std::exchange(m_handle, nullptr)); }

    // Closes a written file, first giving it `times` when set. Both requests leave before either
    // answer is awaited (the server answers in order) while the channel's window (`window`, in
    // bytes) takes both whole; otherwise one after the other, so that they leave in order.
    // Answers whether the close went well; a time the server refuses leaves the file as it is.
    bool finish(LIBSSH2_SFTP_ATTRIBUTES* times, unsigned long window)
    {
        auto set_times = [&](LIBSSH2_SFTP_HANDLE* handle) { return libssh2_sftp_fsetstat(handle, times); };
        bool together = window >= k_small_requests_window;
        int timed = times && together ? send_only(set_times) : 0;
        int closed = together ? send_only([](LIBSSH2_SFTP_HANDLE* handle) { return libssh2_sftp_close_handle(handle); })
                              : LIBSSH2_ERROR_EAGAIN;
        if (times && (!together || timed == LIBSSH2_ERROR_EAGAIN))
            call(set_times);
        auto* handle = std::exchange(m_handle, nullptr);
        if (closed != 0)
            closed = m_channel.close_checked(handle);
        return closed == 0;
    }
    // Room for a time and a close request, with their handles, in a channel's window.
    static constexpr unsigned long k_small_requests_window = 2048;

private:
    SftpChannel& m_channel;
    LIBSSH2_SFTP_HANDLE* m_handle;
};

template<typename T = void>
[[nodiscard]] SessionResult<T> sftp_fails(std::string message)
{
    return std::unexpected(std::move(message));
}

// The stop check after a piece of a transfer: a pause or cancel request ends it with its text.
template<typename T>
[[nodiscard]] SessionResult<T> stop_check(ProgressCallback const& progress, std::uint64_t total)
{
    if (!progress)
        return {};
    switch (progress(total)) {
    case ProgressControl::Continue: return {};
    case ProgressControl::Cancel: return sftp_fails<T>(std::string(k_cancelled_message));
    case ProgressControl::Pause: return sftp_fails<T>(std::string(k_paused_message));
    }
    return {};
}

// A job that dies by an exception still answers, with the operation's own head.
template<typename T, typename Body>
[[nodiscard]] SessionResult<T> run_job(char const* operation, Body&& body)
{
    try {
        return body();
    } catch (std::exception const& error) {
        return sftp_fails<T>(fmt::format("SFTP {} task failed: {}", operation, error.what()));
    } catch (...) {
        return sftp_fails<T>(fmt::format("SFTP {} task failed: unknown failure", operation));
    }
}

}
