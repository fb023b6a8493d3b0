#pragma once

// The parts of the SFTP session its files share: the logged-in connection with its lock, one
// operation's channel and handles, and the frame every operation runs in.

#include "model/progress.hpp"
#include "platform/fifo_lock.hpp"
#include "platform/unique_fd.hpp"
#include "protocols/remote_session.hpp"
#include "protocols/sftp_errors.hpp"

#include <fmt/format.h>
#include <libssh2.h>
#include <libssh2_sftp.h>

#include <atomic>
#include <cstddef>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>

namespace tamsel {

// libssh2 keeps about four request buffers of reads in flight and sends as many 30,000-byte
// write packets as the buffer holds, so the buffer size sets the pipeline depth.
inline constexpr std::size_t k_sftp_request_size = 70 * 30'000;
// The progress callback runs after every piece of at most this many bytes.
inline constexpr std::size_t k_sftp_progress_chunk = 65'536;
// Closing a handle or a channel waits at most this long: after a failed write libssh2 may have
// left part of a packet on the channel, and the server never answers a close sent behind it.
inline constexpr long k_sftp_close_limit_ms = 30'000;

inline constexpr char const* k_subsystem_failed = "SFTP subsystem failed";

struct SessionDeleter {
    void operator()(LIBSSH2_SESSION* session) const { libssh2_session_free(session); }
};
using SessionHandle = std::unique_ptr<LIBSSH2_SESSION, SessionDeleter>;

// The logged-in SSH session: its socket, the libssh2 session and the lock that every libssh2
// call on the session, its channels and handles takes.
class SshConnection {
public:
    SshConnection(UniqueFd socket, SessionHandle session)
        : m_socket(std::move(socket))
        , m_session(std::move(session))
    {
    }

    template<typename F>
    decltype(auto) locked(F&& call)
    {
        std::lock_guard guard(m_lock);
        return call(m_session.get());
    }

    // The same with a time limit for this one call; other calls keep waiting without one.
    template<typename F>
    int locked_with_limit(long limit_ms, F&& call)
    {
        std::lock_guard guard(m_lock);
        libssh2_session_set_timeout(m_session.get(), limit_ms);
        int result = call(m_session.get());
        libssh2_session_set_timeout(m_session.get(), 0);
        return result;
    }

    // Opening runs on one thread before the connection is shared, without the lock.
    [[nodiscard]] LIBSSH2_SESSION* unshared() const { return m_session.get(); }
    [[nodiscard]] int socket() const { return m_socket.get(); }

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
    // Declared first so it closes after the session is freed.
    UniqueFd m_socket;
    SessionHandle m_session;
    FifoLock m_lock;
    std::atomic<int> m_second_channels { 0 };
};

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

// One operation's SFTP channel, shut down when the operation ends. Used by one thread at a time.
class SftpChannel {
public:
    explicit SftpChannel(SshConnection& connection)
        : m_connection(connection)
        , m_sftp(connection.locked([this](LIBSSH2_SESSION* session) {
            auto* sftp = libssh2_sftp_init(session);
            if (!sftp)
                m_fault = read_fault(session);
            return sftp;
        }))
    {
    }
    ~SftpChannel()
    {
        if (m_sftp)
            m_connection.locked_with_limit(k_sftp_close_limit_ms,
                [this](LIBSSH2_SESSION*) { return libssh2_sftp_shutdown(m_sftp); });
    }
    SftpChannel(SftpChannel const&) = delete;
    SftpChannel& operator=(SftpChannel const&) = delete;

    explicit operator bool() const { return m_sftp != nullptr; }

    // One call under the session lock; when it fails, what libssh2 and the server said is kept
    // before the lock goes to another operation.
    template<typename F>
    auto call(F&& call)
    {
        return m_connection.locked([&](LIBSSH2_SESSION* session) {
            auto result = call(m_sftp);
            if (libssh2_failed(result))
                m_fault = read_fault(session, m_sftp);
            return result;
        });
    }

    void close(LIBSSH2_SFTP_HANDLE* handle)
    {
        m_connection.locked_with_limit(k_sftp_close_limit_ms,
            [&](LIBSSH2_SESSION*) { return libssh2_sftp_close_handle(handle); });
    }

    // The failed step's message, after the last failed call of this channel (or its start).
    [[nodiscard]] std::string failure(std::string_view message) const { return sftp_failure(message, m_fault); }

private:
    SshConnection& m_connection;
    SftpFault m_fault;
    LIBSSH2_SFTP* m_sftp;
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
