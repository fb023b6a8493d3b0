#include "protocols/ftp_session.hpp"

#include "platform/fifo_lock.hpp"
#include "platform/local_file_writer.hpp"
#include "platform/os_error.hpp"
#include "platform/unique_fd.hpp"
#include "platform/utf8.hpp"
#include "protocols/connect_errors.hpp"
#include "protocols/ftp_listing.hpp"
#include "protocols/interruption.hpp"
#include "protocols/network_faults.hpp"
#include "protocols/session_log.hpp"
#include "protocols/stall_limit.hpp"
#include "protocols/tls_certificate.hpp"
#include "protocols/trust_policy.hpp"

#include <curl/curl.h>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <fcntl.h>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tamsel {

namespace {

void initialise_curl()
{
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct SlistDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

struct UrlDeleter {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

struct EasyDeleter {
    void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};

struct MultiDeleter {
    void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};

// The longest an operation waits for its sockets before libcurl looks at them again. libcurl's
// own loop waits up to a second, and now and then misses a data connection that connected at
// once (on a fast network): a second lost in one file of a thousand.
constexpr int k_poll_ms = 20;

// FTP can carry neither line breaks nor NUL bytes in a command: refusing them keeps a name from
// smuggling a second command onto the control connection.
bool fits_in_a_command(std::string_view text)
{
    return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

constexpr std::size_t k_receive_buffer = 512 * 1024;
constexpr std::string_view k_unsendable_path = "the path contains a line break or NUL byte, which FTP cannot send";

// The path part of a URL that libcurl decodes back to exactly `path`: every byte but the
// unreserved ones and "/" is percent-encoded, so spaces, "#", "%", "?" and non-ASCII bytes
// reach the server unchanged.
std::string url_path(std::string_view path)
{
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string encoded;
    encoded.reserve(path.size() * 3);
    for (char c : path) {
        auto byte = static_cast<unsigned char>(c);
        bool plain = (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9')
            || byte == '-' || byte == '.' || byte == '_' || byte == '~' || byte == '/';
        if (plain) {
            encoded += c;
        } else {
            encoded += '%';
            encoded += hex[byte >> 4];
            encoded += hex[byte & 0xF];
        }
    }
    return encoded;
}

int reply_code(std::string_view reply)
{
    if (reply.size() < 3)
        return 0;
    for (std::size_t i = 0; i < 3; ++i) {
        if (reply[i] < '0' || reply[i] > '9')
            return 0;
    }
    return (reply[0] - '0') * 100 + (reply[1] - '0') * 10 + (reply[2] - '0');
}

bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The size at the end of a SIZE reply ("213 1234").
std::optional<std::uint64_t> size_from_reply(std::string_view reply)
{
    while (!reply.empty() && is_space(reply.back()))
        reply.remove_suffix(1);
    std::size_t start = reply.size();
    while (start > 0 && is_digit(reply[start - 1]))
        --start;
    if (start == reply.size() || start == 0 || !is_space(reply[start - 1]))
        return std::nullopt;
    std::uint64_t value = 0;
    for (char c : reply.substr(start)) {
        unsigned digit = static_cast<unsigned>(c - '0');
        if (value > (UINT64_MAX - digit) / 10)
            return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

// The time of an MDTM reply: the first run of exactly fourteen digits standing alone as a word
// ("213 20210105133000"), read as YYYYMMDDhhmmss in UTC.
std::optional<std::int64_t> time_from_reply(std::string_view reply)
{
    auto is_word = [](char c) {
        return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    };
    std::size_t i = 0;
    while (i < reply.size()) {
        if (!is_digit(reply[i])) {
            ++i;
            continue;
        }
        std::size_t start = i;
        while (i < reply.size() && is_digit(reply[i]))
            ++i;
        bool alone = (start == 0 || !is_word(reply[start - 1])) && (i == reply.size() || !is_word(reply[i]));
        if (i - start != 14 || !alone)
            continue;
        auto number = [&](std::size_t offset, std::size_t length) {
            int value = 0;
            for (std::size_t k = 0; k < length; ++k)
                value = value * 10 + (reply[start + offset + k] - '0');
            return value;
        };
        using namespace std::chrono;
        year_month_day date { year(number(0, 4)), month(unsigned(number(4, 2))), day(unsigned(number(6, 2))) };
        int hours = number(8, 2), minutes = number(10, 2), seconds = number(12, 2);
        if (!date.ok() || hours > 23 || minutes > 59 || seconds > 60)
            return std::nullopt;
        return std::int64_t(sys_days(date).time_since_epoch().count()) * 86400 + hours * 3600 + minutes * 60 + seconds;
    }
    return std::nullopt;
}

// The last component of a remote path, or the whole path when it has none ("/", "..").
std::string last_component(std::string const& path)
{
    std::string_view trimmed = path;
    while (trimmed.size() > 1 && trimmed.ends_with('/'))
        trimmed.remove_suffix(1);
    auto slash = trimmed.rfind('/');
    std::string_view name = slash == std::string_view::npos ? trimmed : trimmed.substr(slash + 1);
    if (name.empty() || name == "..")
        return path;
    return std::string(name);
}

// "YYYYMMDDhhmmss" in UTC, as MDTM and MFMT write a time.
std::string ftp_time(std::int64_t seconds)
{
    using namespace std::chrono;
    sys_seconds at { std::chrono::seconds(seconds) };
    auto day = floor<days>(at);
    year_month_day date { day };
    hh_mm_ss time { at - day };
    return fmt::format("{:04}{:02}{:02}{:02}{:02}{:02}", static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
        static_cast<unsigned>(date.day()), time.hours().count(), time.minutes().count(), time.seconds().count());
}

std::int64_t now_seconds()
{
    using namespace std::chrono;
    return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

std::string_view stop_message(ProgressControl control)
{
    return control == ProgressControl::Pause ? k_paused_message : k_cancelled_message;
}

// The size a 150 reply gives for the data to come: "150 Opening BINARY mode data connection for
// f (1234 bytes)." (the final stop is vsftpd's).
std::optional<std::uint64_t> announced_size(std::string_view reply)
{
    constexpr std::string_view unit = " bytes)";
    if (reply.ends_with('.')) // vsftpd ends the sentence
        reply.remove_suffix(1);
    auto open = reply.rfind('(');
    if (open == std::string_view::npos || !reply.ends_with(unit))
        return std::nullopt;
    auto digits = reply.substr(open + 1, reply.size() - unit.size() - open - 1);
    std::uint64_t value = 0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (digits.empty() || error != std::errc {} || end != digits.data() + digits.size())
        return std::nullopt;
    return value;
}

// Which step of the opening a failure belongs to; follows the commands libcurl sends.
enum class OpenStep { Connect, Tls, Login };

// What the server said during one libcurl transfer.
struct Exchange {
    std::string last_reply;        // the last complete reply line
    std::string* transcript { nullptr }; // when set, receives every reply line
    bool announced { false };      // a 1xx reply opened a data transfer
    bool finished { false };       // a reply came after that 1xx: the transfer's final reply
    std::optional<std::uint64_t> announced_size; // "150 ... (1234 bytes)"
    std::optional<std::uint64_t> reported_size;  // a SIZE reply before the transfer ("213 1234")
    std::function<bool()> on_announced; // runs at the 1xx reply; false aborts the transfer
    OpenStep step { OpenStep::Connect };
    // The connection's log, when the operation runs under one.
    SessionLogWriter const* log { nullptr };
    // A command whose own reply is wanted (libcurl may send more after it), and that reply.
    std::string awaited;
    bool awaiting { false };
    std::optional<std::string> answer;
    char error_buffer[CURL_ERROR_SIZE] {};
};

std::size_t on_reply(char* data, std::size_t size, std::size_t count, void* user)
{
    auto& exchange = *static_cast<Exchange*>(user);
    std::size_t length = size * count;
    std::string_view line(data, length);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.remove_suffix(1);
    if (exchange.transcript)
        exchange.transcript->append(line).push_back('\n');
    // Only the last line of a reply ("213 ...", not "213-...") carries the verdict.
    int code = reply_code(line);
    if (code == 0 || line.size() < 4 || line[3] != ' ')
        return length;
    exchange.last_reply = line;
    if (exchange.awaiting) {
        exchange.answer = std::string(line);
        exchange.awaiting = false;
    }
    if (code == 213 && !exchange.announced)
        exchange.reported_size = size_from_reply(line);
    if (code < 200) {
        if (auto size = announced_size(line))
            exchange.announced_size = size;
        bool first = !exchange.announced;
        exchange.announced = true;
        if (first && exchange.on_announced && !exchange.on_announced())
            return 0;
    } else if (exchange.announced) {
        exchange.finished = true;
    }
    return length;
}

// Of libcurl's own remarks, those worth a line in the connection's log: where it connects and
// what TLS it agreed on.
bool worth_logging(std::string_view text)
{
    for (std::string_view head : { "Trying ", "Connected to ", "SSL connection using ", "Server certificate:", " subject:",
             " issuer:", " expire date:", "SSL certificate verify" }) {
        if (text.starts_with(head))
            return true;
    }
    return false;
}

// Each line of `data` to the log as `kind`.
template<typename Write>
void log_lines(std::string_view data, Write&& write)
{
    while (!data.empty()) {
        auto end = data.find('\n');
        auto line = data.substr(0, end);
        while (!line.empty() && (line.back() == '\r' || line.back() == '\n'))
            line.remove_suffix(1);
        if (!line.empty())
            write(line);
        if (end == std::string_view::npos)
            break;
        data.remove_prefix(end + 1);
    }
}

int on_debug(CURL*, curl_infotype type, char* data, std::size_t size, void* user)
{
    auto& exchange = *static_cast<Exchange*>(user);
    std::string_view text(data, size);
    if (exchange.log) {
        auto const& log = *exchange.log;
        switch (type) {
        case CURLINFO_HEADER_OUT:
            // Passwords never reach the log: "PASS ****".
            log_lines(text, [&](std::string_view line) { log.command(mask_ftp_command(line)); });
            break;
        case CURLINFO_HEADER_IN:
            log_lines(text, [&](std::string_view line) { log.reply(line); });
            break;
        case CURLINFO_TEXT:
            log_lines(text, [&](std::string_view line) {
                if (worth_logging(line))
                    log.info(line);
            });
            break;
        default:
            break;
        }
    }
    if (type != CURLINFO_HEADER_OUT)
        return 0;
    std::string_view sent = text;
    if (!exchange.awaited.empty() && sent.starts_with(exchange.awaited))
        exchange.awaiting = true;
    // libcurl sends AUTH TLS, then USER and PASS, then PBSZ and PROT, then PWD.
    if (sent.starts_with("AUTH ") || sent.starts_with("PBSZ ") || sent.starts_with("PROT "))
        exchange.step = OpenStep::Tls;
    else if (sent.starts_with("USER ") || sent.starts_with("PASS "))
        exchange.step = OpenStep::Login;
    return 0;
}

// libcurl's description of a failure, with the server's refusal when one came.
std::string describe(CURLcode code, Exchange const& exchange)
{
    // libcurl reports the end of the control connection with an errno left over from an earlier
    // call ("response reading failed (errno: 115)").
    if (code == CURLE_RECV_ERROR && std::string_view(exchange.error_buffer).starts_with("response reading failed"))
        return "the server closed the connection";
    std::string text = exchange.error_buffer[0] ? exchange.error_buffer : curl_easy_strerror(code);
    if (reply_code(exchange.last_reply) >= 400 && text.find(exchange.last_reply) == std::string::npos)
        text += fmt::format(" (server said: {})", exchange.last_reply);
    return to_valid_utf8(text);
}

// What a download's data callback leaves for its operation to read afterwards.
struct Receiving {
    ProgressCallback const& progress;
    bool started { false };
    std::optional<ProgressControl> stop;
    std::string local_failure;

    // libcurl hands over up to its receive buffer at once; the file takes it in pieces of at
    // most 64 KiB with a report after each, so a stop lands within 64 KiB of where it was asked.
    // False when the transfer must end.
    bool write(LocalFileWriter& file, char const* data, std::size_t size)
    {
        auto written = file.write(data, size, progress);
        if (written)
            return true;
        if (auto const* stop_asked = std::get_if<TransferStop>(&written.error()))
            stop = *stop_asked == TransferStop::Paused ? ProgressControl::Pause : ProgressControl::Cancel;
        else
            local_failure = "FTP download write failed: " + std::get<OsError>(written.error()).message();
        return false;
    }

    // A stop or a local failure: what ended the transfer before libcurl's own error counts.
    [[nodiscard]] std::optional<std::string> ended_here() const
    {
        if (stop)
            return std::string(stop_message(*stop));
        if (!local_failure.empty())
            return local_failure;
        return std::nullopt;
    }

    // The cause of a failure, headed by the step it came in.
    [[nodiscard]] std::string failed(Exchange const& exchange, std::string const& cause) const
    {
        std::string_view head = exchange.finished ? "FTP download finalize failed: "
            : started                             ? "FTP download read failed: "
                                                  : "FTP download stream failed: ";
        return fmt::format("{}{}", head, cause);
    }
};

// Why a remote path cannot be downloaded, if it cannot.
std::optional<std::string> unfit_download_path(std::string const& remote_path)
{
    if (remote_path.empty() || remote_path.ends_with('/'))
        return "FTP download stream failed: the remote path names no file";
    if (!fits_in_a_command(remote_path))
        return fmt::format("FTP download stream failed: {}", k_unsendable_path);
    return std::nullopt;
}

struct DownloadState {
    std::string const& local_path;
    std::uint64_t from;
    Receiving receiving;
    std::optional<LocalFileWriter> file;

    bool create_file()
    {
        auto created = from > 0 ? LocalFileWriter::open_at(local_path, from) : LocalFileWriter::create(local_path);
        if (!created) {
            receiving.local_failure = "cannot create local file: " + created.error().message();
            return false;
        }
        file.emplace(std::move(*created));
        return true;
    }
};

std::size_t on_download_data(char* data, std::size_t size, std::size_t count, void* user)
{
    auto& state = *static_cast<DownloadState*>(user);
    std::size_t length = size * count;
    state.receiving.started = true;
    if (!state.file && !state.create_file())
        return 0;
    return state.receiving.write(*state.file, data, length) ? length : 0;
}

// One part of a download that several sessions share: bytes from the part's offset, until
// its length.
struct PartState {
    LocalFileWriter& file;
    std::uint64_t length;
    Receiving receiving;
};

std::size_t on_part_data(char* data, std::size_t size, std::size_t count, void* user)
{
    auto& state = *static_cast<PartState*>(user);
    std::size_t length = size * count;
    state.receiving.started = true;
    auto wanted = static_cast<std::size_t>(std::min<std::uint64_t>(length, state.length - state.file.written()));
    if (!state.receiving.write(state.file, data, wanted))
        return 0;
    // What follows the part is another session's: the data connection is cut here (libcurl then
    // drops the control connection too, and the next operation logs in afresh).
    return wanted == length ? length : 0;
}

// How an upload's transfer ended, beyond its message.
struct UploadEnd {
    std::optional<ProgressControl> stop;
    bool after_refused { false };
    bool rest_refused { false };
};

struct UploadState {
    ProgressCallback const& progress;
    int file;
    std::uint64_t read_total { 0 };
    std::uint64_t reported { 0 };
    bool sending { false };
    std::optional<ProgressControl> stop;
    std::string local_failure;
};

std::size_t on_upload_data(char* buffer, std::size_t size, std::size_t count, void* user)
{
    auto& state = *static_cast<UploadState*>(user);
    state.sending = true;
    // libcurl asks for the next chunk only once the previous one has been sent, so this is the
    // point after which that chunk has reached the data connection.
    if (state.read_total > state.reported && state.progress) {
        state.reported = state.read_total;
        ProgressControl control = state.progress(state.read_total);
        if (control != ProgressControl::Continue) {
            state.stop = control;
            return CURL_READFUNC_ABORT;
        }
    }
    for (;;) {
        ssize_t n = ::read(state.file, buffer, size * count);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            state.local_failure = "FTP upload read failed: " + os_error_message(errno);
            return CURL_READFUNC_ABORT;
        }
        state.read_total += static_cast<std::uint64_t>(n);
        return static_cast<std::size_t>(n);
    }
}

std::size_t on_listing_data(char* data, std::size_t size, std::size_t count, void* user)
{
    return static_cast<ListingReader*>(user)->feed(std::string_view(data, size * count)) ? size * count : 0;
}

std::size_t discard(char*, std::size_t size, std::size_t count, void*) { return size * count; }

// The control and data connections are opened here so that an interrupt can shut them down.
curl_socket_t open_socket(void* user, curlsocktype, curl_sockaddr* address)
{
    auto& stop = *static_cast<Interruption*>(user);
    int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
    if (fd < 0)
        return CURL_SOCKET_BAD;
    if (!stop.watch(fd)) {
        ::close(fd);
        return CURL_SOCKET_BAD;
    }
    return fd;
}

int close_socket(void* user, curl_socket_t fd)
{
    static_cast<Interruption*>(user)->forget(fd);
    return ::close(fd);
}

// What libcurl's progress calls watch during one operation: an interrupt, and bytes that stop
// moving for the stall limit.
struct StallWatch {
    Interruption* stop { nullptr };
    curl_off_t moved { -1 };
    std::chrono::steady_clock::time_point since;
    bool stalled { false };
};

// Called at least once a second while data may flow, also when none does.
int watch_progress(void* user, curl_off_t, curl_off_t received, curl_off_t, curl_off_t sent)
{
    auto& watch = *static_cast<StallWatch*>(user);
    if (watch.stop->interrupted())
        return 1;
    auto now = std::chrono::steady_clock::now();
    if (received + sent != watch.moved) {
        watch.moved = received + sent;
        watch.since = now;
    } else if (now - watch.since >= stall_limit()) {
        watch.stalled = true;
        return 1;
    }
    return 0;
}

}

// The libcurl easy handle that keeps the control connection open between operations, and the
// lock that gives the operations their turns on it.
class FtpConnection {
public:
    FtpConnection(Protocol protocol, std::string base_url, std::string username, std::string password,
        std::optional<std::string> ca_file, std::chrono::milliseconds connect_limit, std::shared_ptr<Interruption> stop)
        : m_stop(stop ? std::move(stop) : Interruption::make())
        , m_sockets(m_stop->child())
        , m_multi(curl_multi_init())
        , m_easy(curl_easy_init())
        , m_protocol(protocol)
        , m_base_url(std::move(base_url))
        , m_username(std::move(username))
        , m_password(std::move(password))
        , m_ca_file(std::move(ca_file))
        , m_connect_limit(connect_limit)
    {
    }

    ~FtpConnection()
    {
        // libcurl would send QUIT and wait for its answer; the session closes without it, so a
        // silent server cannot hold up whoever releases the last reference.
        m_sockets->interrupt();
        // The last operation's callbacks and error buffer pointed into its stack frame.
        if (m_easy)
            curl_easy_reset(m_easy.get());
    }

    FtpConnection(FtpConnection const&) = delete;
    FtpConnection& operator=(FtpConnection const&) = delete;

    [[nodiscard]] bool valid() const { return m_easy != nullptr && m_multi != nullptr; }
    // Where the server put the login ("/" when it did not say); set once by log_in.
    [[nodiscard]] std::string const& entry_path() const { return m_entry_path; }
    [[nodiscard]] std::unique_lock<FifoLock> take_turn() { return std::unique_lock(m_lock); }
    // The only certificate this connection accepts beyond the system's roots (see TlsCheck).
    void accept_certificate(std::optional<std::string> fingerprint) { m_tls.accept_only(std::move(fingerprint)); }
    // After a failed log_in: the server certificate that verification refused, with OpenSSL's
    // complaint about its chain; none when the failure was something else.
    [[nodiscard]] std::optional<std::pair<std::string, long>> refused_certificate() const
    {
        if (m_last_code != CURLE_PEER_FAILED_VERIFICATION || m_tls.certificate().empty())
            return std::nullopt;
        return std::pair(m_tls.certificate(), m_tls.chain_error());
    }

    void interrupt() { m_stop->interrupt(); }
    [[nodiscard]] bool interrupted() const { return m_stop->interrupted(); }
    // How long since an operation last ended well.
    [[nodiscard]] std::chrono::steady_clock::duration idle_for() const
    {
        using Clock = std::chrono::steady_clock;
        return Clock::now() - Clock::time_point(Clock::duration(m_last_used.load()));
    }

    // Connects and logs in. On failure answers the step that failed and its cause: libcurl's
    // description, or for a server not reached, why in our words (`host` and `port` name it).
    [[nodiscard]] std::expected<void, std::pair<OpenStep, std::string>> log_in(std::string_view host, std::uint16_t port)
    {
        Exchange exchange;
        m_tls.reset();
        prepare(exchange, m_base_url);
        curl_easy_setopt(m_easy.get(), CURLOPT_NOBODY, 1L);
        // Only the commands sent (AUTH, USER, PBSZ ...) are looked at, to name the failing step.
        curl_easy_setopt(m_easy.get(), CURLOPT_DEBUGFUNCTION, on_debug);
        curl_easy_setopt(m_easy.get(), CURLOPT_DEBUGDATA, &exchange);
        curl_easy_setopt(m_easy.get(), CURLOPT_VERBOSE, 1L);
        CURLcode code = perform();
        m_last_code = code;
        if (code == CURLE_OK) {
            // libcurl asks PWD right after the login and keeps the answer.
            char* entry = nullptr;
            if (curl_easy_getinfo(m_easy.get(), CURLINFO_FTP_ENTRY_PATH, &entry) == CURLE_OK && entry && *entry == '/')
                m_entry_path = to_valid_utf8(entry);
            return {};
        }
        if (code == CURLE_COULDNT_RESOLVE_HOST)
            return std::unexpected(std::pair(OpenStep::Connect, unresolved_host_text(host)));
        if (!m_stop->interrupted() && network_failure(code))
            note_network_fault();
        long os_error = 0;
        if (code == CURLE_COULDNT_CONNECT && curl_easy_getinfo(m_easy.get(), CURLINFO_OS_ERRNO, &os_error) == CURLE_OK
            && os_error != 0)
            return std::unexpected(std::pair(OpenStep::Connect, connect_error_text(host, port, static_cast<int>(os_error))));
        return std::unexpected(std::pair(exchange.step, m_stop->interrupted() ? std::string(k_connection_closed) : describe(code, exchange)));
    }

    // Sends the commands in one go and answers the server's reply to the last one ("257 ..."),
    // whatever its code; fails only when they could not be sent or answered.
    [[nodiscard]] SessionResult<std::string> command(std::initializer_list<std::string> lines,
        std::string* transcript = nullptr)
    {
        Exchange exchange;
        prepare(exchange, m_base_url);
        exchange.transcript = transcript;
        // "*": libcurl would drop the connection after a refused command; the caller judges it.
        Slist commands;
        for (auto const& line : lines) {
            curl_slist* head = curl_slist_append(commands.get(), ("*" + line).c_str());
            if (!head)
                return std::unexpected(std::string("out of memory"));
            if (!commands)
                commands.reset(head);
        }
        curl_easy_setopt(m_easy.get(), CURLOPT_NOBODY, 1L);
        curl_easy_setopt(m_easy.get(), CURLOPT_QUOTE, commands.get());
        CURLcode code = perform();
        if (code != CURLE_OK)
            return std::unexpected(explain(code, exchange));
        if (exchange.last_reply.empty())
            return std::unexpected(std::string("the server sent no reply"));
        return to_valid_utf8(exchange.last_reply);
    }

    // The server's reply to the one command `line`, whatever libcurl sends after it (a CWD back
    // to where its path starts); fails only when it could not be sent or answered.
    [[nodiscard]] SessionResult<std::string> reply_to(std::string const& line)
    {
        Exchange exchange;
        prepare(exchange, m_base_url);
        exchange.awaited = line;
        Slist commands(curl_slist_append(nullptr, ("*" + line).c_str()));
        if (!commands)
            return std::unexpected(std::string("out of memory"));
        curl_easy_setopt(m_easy.get(), CURLOPT_NOBODY, 1L);
        curl_easy_setopt(m_easy.get(), CURLOPT_QUOTE, commands.get());
        curl_easy_setopt(m_easy.get(), CURLOPT_DEBUGFUNCTION, on_debug);
        curl_easy_setopt(m_easy.get(), CURLOPT_DEBUGDATA, &exchange);
        curl_easy_setopt(m_easy.get(), CURLOPT_VERBOSE, 1L);
        CURLcode code = perform();
        if (code != CURLE_OK)
            return std::unexpected(explain(code, exchange));
        if (!exchange.answer)
            return std::unexpected(std::string("the server sent no reply"));
        return to_valid_utf8(*exchange.answer);
    }

    // Feeds the reply of a listing command ("LIST", "LIST -a", "MLSD") for a directory to the
    // reader as it arrives. `refused` tells whether the server answered the command with a refusal
    // (rather than the reader refusing the listing, or the connection failing).
    [[nodiscard]] SessionResult<void> list(std::string const& path, char const* request, ListingReader& reader, bool& refused)
    {
        // A trailing "/" makes libcurl list the directory itself, with the path as LIST's argument.
        std::string url = m_base_url + url_path(path);
        if (!path.empty() && !path.ends_with('/'))
            url += '/';
        Exchange exchange;
        prepare(exchange, url);
        curl_easy_setopt(m_easy.get(), CURLOPT_WRITEFUNCTION, on_listing_data);
        curl_easy_setopt(m_easy.get(), CURLOPT_WRITEDATA, &reader);
        // libcurl sends this instead of LIST, followed by the path.
        curl_easy_setopt(m_easy.get(), CURLOPT_CUSTOMREQUEST, request);
        CURLcode code = perform();
        refused = false;
        if (!reader.error().empty())
            return std::unexpected(reader.error());
        if (code != CURLE_OK) {
            refused = reply_code(exchange.last_reply) >= 400 && !m_stop->interrupted();
            return std::unexpected(explain(code, exchange));
        }
        return {};
    }

    // Writes the remote file into `local_path` after its first `from` bytes (REST), reporting
    // the bytes written by this call; `size` gets the file's size as the server gave it.
    // `rest_refused` tells that the server would not start at `from`.
    [[nodiscard]] SessionResult<void> download(std::string const& remote_path, std::string const& local_path,
        std::uint64_t from, ProgressCallback const& progress, std::optional<std::uint64_t>& size, bool& rest_refused)
    {
        DownloadState state { local_path, from, Receiving { progress }, std::nullopt };
        Exchange exchange;
        // The local file is created once the server has accepted RETR, never before.
        exchange.on_announced = [&] { return state.create_file(); };
        prepare(exchange, m_base_url + url_path(remote_path));
        curl_easy_setopt(m_easy.get(), CURLOPT_WRITEFUNCTION, on_download_data);
        curl_easy_setopt(m_easy.get(), CURLOPT_WRITEDATA, &state);
        if (from > 0) {
            // libcurl sends REST only after asking the size, which it skips while told to ignore it.
            curl_easy_setopt(m_easy.get(), CURLOPT_IGNORE_CONTENT_LENGTH, 0L);
            curl_easy_setopt(m_easy.get(), CURLOPT_RESUME_FROM_LARGE, static_cast<curl_off_t>(from));
        }
        CURLcode code = perform();
        // From the start, the 150 reply's size is the file's; from an offset, only SIZE's is
        // known to be.
        size = from > 0 ? exchange.reported_size : exchange.announced_size;
        if (auto ended = state.receiving.ended_here())
            return std::unexpected(std::move(*ended));
        rest_refused = from > 0 && code != CURLE_OK && !state.receiving.started
            && (code == CURLE_FTP_COULDNT_USE_REST || code == CURLE_BAD_DOWNLOAD_RESUME || code == CURLE_RANGE_ERROR);
        if (code != CURLE_OK)
            return std::unexpected(state.receiving.failed(exchange, explain(code, exchange)));
        std::uint64_t received = from + (state.file ? state.file->written() : 0);
        if (size && received < *size)
            return std::unexpected(fmt::format("FTP download read failed: the transfer ended after {} of the {} bytes the server announced",
                received, *size));
        if (size && received > *size)
            return std::unexpected(fmt::format(
                "FTP download read failed: the file changed size during the transfer ({} bytes when it began, {} now)", *size, received));
        if (!state.file && !state.create_file())
            return std::unexpected(state.receiving.local_failure);
        if (auto closed = state.file->close(); !closed)
            return std::unexpected("FTP download write failed: " + closed.error().message());
        return {};
    }

    [[nodiscard]] SessionResult<void> download_part(std::string const& remote_path, FilePart const& part,
        LocalFileWriter& file, ProgressCallback const& progress)
    {
        if (auto unfit = unfit_download_path(remote_path))
            return std::unexpected(std::move(*unfit));
        PartState state { file, part.length, Receiving { progress } };
        Exchange exchange;
        prepare(exchange, m_base_url + url_path(remote_path));
        // libcurl sends REST only after asking the size, which it skips while told to ignore it.
        curl_easy_setopt(m_easy.get(), CURLOPT_IGNORE_CONTENT_LENGTH, 0L);
        curl_easy_setopt(m_easy.get(), CURLOPT_RESUME_FROM_LARGE, static_cast<curl_off_t>(part.offset));
        curl_easy_setopt(m_easy.get(), CURLOPT_WRITEFUNCTION, on_part_data);
        curl_easy_setopt(m_easy.get(), CURLOPT_WRITEDATA, &state);
        CURLcode code = perform();
        if (auto ended = state.receiving.ended_here())
            return std::unexpected(std::move(*ended));
        // The whole part arrived: a data connection cut after it was cut on purpose.
        if (file.written() >= part.length)
            return {};
        if (code != CURLE_OK)
            return std::unexpected(state.receiving.failed(exchange, explain(code, exchange)));
        return std::unexpected(fmt::format("FTP download read failed: the file ended after {} of the {} bytes the server reported",
            part.offset + file.written(), part.file_size));
    }

    // Sends the open local file from `from` on to `remote_path` (STOR, after REST when `from` is
    // not 0: the bytes land at their own offset, whatever the server still had to write of an
    // earlier attempt, where APPE would add them after it), then the commands `after` once the
    // server has the whole file.
    [[nodiscard]] SessionResult<void> upload(int file, std::string const& remote_path, std::uint64_t from,
        std::vector<std::string> const& after, ProgressCallback const& progress, UploadEnd& end)
    {
        if (::lseek(file, static_cast<off_t>(from), SEEK_SET) < 0)
            return std::unexpected("cannot open local file: " + os_error_message(errno));
        UploadState state { progress, file, from, from, false, std::nullopt, {} };
        Exchange exchange;
        prepare(exchange, m_base_url + url_path(remote_path));
        curl_easy_setopt(m_easy.get(), CURLOPT_UPLOAD, 1L);
        curl_easy_setopt(m_easy.get(), CURLOPT_READFUNCTION, on_upload_data);
        curl_easy_setopt(m_easy.get(), CURLOPT_READDATA, &state);
        Slist before;
        if (from > 0) {
            before.reset(curl_slist_append(nullptr, fmt::format("REST {}", from).c_str()));
            if (!before)
                return std::unexpected(std::string("out of memory"));
            curl_easy_setopt(m_easy.get(), CURLOPT_PREQUOTE, before.get());
        }
        Slist commands;
        for (auto const& line : after) {
            curl_slist* head = curl_slist_append(commands.get(), line.c_str());
            if (!head)
                return std::unexpected(std::string("out of memory"));
            if (!commands)
                commands.reset(head);
        }
        if (commands)
            curl_easy_setopt(m_easy.get(), CURLOPT_POSTQUOTE, commands.get());
        CURLcode code = perform();
        end.stop = state.stop;
        if (state.stop)
            return std::unexpected(std::string(stop_message(*state.stop)));
        if (!state.local_failure.empty())
            return std::unexpected(state.local_failure);
        if (code != CURLE_OK) {
            // The file arrived and a command after it was refused: the rename over the old file.
            end.after_refused = code == CURLE_QUOTE_ERROR && exchange.finished;
            int refusal = reply_code(exchange.last_reply);
            end.rest_refused = from > 0 && !state.sending && !exchange.finished
                && (code == CURLE_QUOTE_ERROR || (refusal >= 500 && refusal <= 504));
            std::string_view head = end.after_refused ? "FTP upload rename failed: "
                : exchange.finished                   ? "FTP upload finalize failed: "
                : state.sending                       ? "FTP upload write failed: "
                                                      : "FTP upload stream failed: ";
            return std::unexpected(fmt::format("{}{}", head, explain(code, exchange, state.sending && !exchange.finished)));
        }
        return {};
    }

private:
    // libcurl's description, unless the connection was interrupted or the server went silent:
    // then why. `sending` names a silence while the data connection would take no more.
    [[nodiscard]] std::string explain(CURLcode code, Exchange const& exchange, bool sending = false) const
    {
        if (m_stop->interrupted())
            return k_connection_closed;
        if (m_watch.stalled || network_failure(code))
            note_network_fault();
        if (code == CURLE_OPERATION_TIMEDOUT || m_watch.stalled)
            return sending ? no_intake_text() : no_data_text();
        return describe(code, exchange);
    }

    // As curl_easy_perform, on a multi handle of this connection's own (its cache keeps the
    // control connection between operations) and with a shorter wait.
    [[nodiscard]] CURLcode perform()
    {
        CURLM* multi = m_multi.get();
        if (curl_multi_add_handle(multi, m_easy.get()) != CURLM_OK)
            return CURLE_OUT_OF_MEMORY;
        CURLcode code = CURLE_OK;
        for (;;) {
            int running = 0;
            CURLMcode step = curl_multi_poll(multi, nullptr, 0, k_poll_ms, nullptr);
            if (step == CURLM_OK)
                step = curl_multi_perform(multi, &running);
            if (step != CURLM_OK) {
                code = step == CURLM_OUT_OF_MEMORY ? CURLE_OUT_OF_MEMORY : CURLE_BAD_FUNCTION_ARGUMENT;
                break;
            }
            if (running == 0) {
                int left = 0;
                if (CURLMsg* done = curl_multi_info_read(multi, &left); done && done->msg == CURLMSG_DONE) {
                    code = done->data.result;
                    break;
                }
            }
        }
        curl_multi_remove_handle(multi, m_easy.get());
        if (code == CURLE_OK)
            m_last_used = std::chrono::steady_clock::now().time_since_epoch().count();
        return code;
    }

    // Every operation starts from the same options: libcurl reuses the open control connection
    // only while they match it, and nothing of the previous operation may leak into this one.
    void prepare(Exchange& exchange, std::string const& url)
    {
        CURL* easy = m_easy.get();
        curl_easy_reset(easy);
        curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
        curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "ftp");
        curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(easy, CURLOPT_USERNAME, m_username.c_str());
        curl_easy_setopt(easy, CURLOPT_PASSWORD, m_password.c_str());
        curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(m_connect_limit.count()));
        curl_easy_setopt(easy, CURLOPT_MAXCONNECTS, 1L);
        curl_easy_setopt(easy, CURLOPT_PATH_AS_IS, 1L);
        curl_easy_setopt(easy, CURLOPT_FTP_FILEMETHOD, static_cast<long>(CURLFTPMETHOD_NOCWD));
        // PASV, and the data connection goes to the control connection's address whatever the
        // 227 reply names, so a server cannot point the client at another host.
        curl_easy_setopt(easy, CURLOPT_FTP_USE_EPSV, 0L);
        curl_easy_setopt(easy, CURLOPT_FTP_SKIP_PASV_IP, 1L);
        // No SIZE before RETR: read until the server closes the data connection.
        curl_easy_setopt(easy, CURLOPT_IGNORE_CONTENT_LENGTH, 1L);
        // A larger receive buffer means fewer turns of libcurl's loop per byte downloaded.
        curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, static_cast<long>(k_receive_buffer));
        curl_easy_setopt(easy, CURLOPT_UPLOAD_BUFFERSIZE, 65536L);
        curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, exchange.error_buffer);
        curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, on_reply);
        curl_easy_setopt(easy, CURLOPT_HEADERDATA, &exchange);
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, discard);
        // A reply must come, and data on the data connection must move, within the stall limit.
        // (libcurl's own low-speed check averages over several seconds, so it would end late.)
        curl_easy_setopt(easy, CURLOPT_SERVER_RESPONSE_TIMEOUT, static_cast<long>(stall_limit().count()));
        m_watch = StallWatch { m_stop.get(), -1, std::chrono::steady_clock::now(), false };
        curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, open_socket);
        curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, m_sockets.get());
        curl_easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, close_socket);
        curl_easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, m_sockets.get());
        curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, watch_progress);
        curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &m_watch);
        curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
        // What is said on the control connection goes to the connection's log.
        if (auto const& log = SessionLogScope::current()) {
            exchange.log = &log;
            curl_easy_setopt(easy, CURLOPT_DEBUGFUNCTION, on_debug);
            curl_easy_setopt(easy, CURLOPT_DEBUGDATA, &exchange);
            curl_easy_setopt(easy, CURLOPT_VERBOSE, 1L);
        }
        if (m_protocol == Protocol::Ftps) {
            curl_easy_setopt(easy, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL));
            curl_easy_setopt(easy, CURLOPT_FTPSSLAUTH, static_cast<long>(CURLFTPAUTH_TLS));
            curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
            curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
            // TLS 1.2: over TLS 1.3 libcurl keeps offering a session ticket the server has already
            // taken back, so servers that require data connections to resume the control
            // connection's session (vsftpd's default) refuse them with 522, and the tickets an
            // upload never reads turn its close into a reset that cuts off the file (426).
            curl_easy_setopt(easy, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2) | static_cast<long>(CURL_SSLVERSION_MAX_TLSv1_2));
            if (m_ca_file) {
                // As with OpenSSL itself, $SSL_CERT_FILE replaces the system's roots.
                curl_easy_setopt(easy, CURLOPT_CAINFO, m_ca_file->c_str());
                curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
            }
            // Sees the server's certificate and, once the user accepted one, lets exactly that
            // one through; its fingerprint then stands in for the name check.
            curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, &TlsCheck::on_ssl_context);
            curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, &m_tls);
            if (m_tls.accepted())
                curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 0L);
        }
    }

    std::shared_ptr<Interruption> m_stop;
    // This connection's sockets, interrupted with m_stop. Before the handles: libcurl closes its
    // sockets through it when they go.
    std::shared_ptr<Interruption> m_sockets;
    FifoLock m_lock;
    TlsCheck m_tls;
    CURLcode m_last_code { CURLE_OK };
    // Before the easy handle, which is never on it when either goes.
    std::unique_ptr<CURLM, MultiDeleter> m_multi;
    std::unique_ptr<CURL, EasyDeleter> m_easy;
    Protocol m_protocol;
    std::string m_base_url;
    std::string m_username;
    std::string m_password;
    std::optional<std::string> m_ca_file;
    std::chrono::milliseconds m_connect_limit;
    std::string m_entry_path { "/" };
    StallWatch m_watch; // the current operation's, under the turn
    std::atomic<std::chrono::steady_clock::rep> m_last_used { std::chrono::steady_clock::now().time_since_epoch().count() };
};

namespace {

// "ftp://host:port/", with the host checked by libcurl's URL parser (an IPv6 address gets its
// brackets).
std::expected<std::string, std::string> base_url(std::string const& host, std::uint16_t port)
{
    std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
    if (!url)
        return std::unexpected(std::string("out of memory"));
    std::string url_host = host.find(':') != std::string::npos && !host.starts_with('[') ? "[" + host + "]" : host;
    std::string port_text = std::to_string(port);
    for (auto [part, value] : { std::pair { CURLUPART_SCHEME, "ftp" }, std::pair { CURLUPART_HOST, url_host.c_str() },
             std::pair { CURLUPART_PORT, port_text.c_str() }, std::pair { CURLUPART_PATH, "/" } }) {
        if (CURLUcode code = curl_url_set(url.get(), part, value, 0); code != CURLUE_OK)
            return std::unexpected(fmt::format("invalid host \"{}\": {}", to_valid_utf8(host), curl_url_strerror(code)));
    }
    char* text = nullptr;
    if (CURLUcode code = curl_url_get(url.get(), CURLUPART_URL, &text, 0); code != CURLUE_OK)
        return std::unexpected(fmt::format("invalid host \"{}\": {}", to_valid_utf8(host), curl_url_strerror(code)));
    std::string result = text;
    curl_free(text);
    return result;
}

}

namespace {

// A resume the server refused: the user sees in the connection's log why the whole file moves.
void say_resume_refused(std::string const& what)
{
    spdlog::info("FTP: {}", what);
    SessionLogScope::current().info(what);
}

}

SessionResult<std::shared_ptr<FtpSession>> FtpSession::open(Protocol protocol, std::string const& host,
    std::uint16_t port, std::string const& username, std::string const& password, std::chrono::milliseconds limit,
    std::shared_ptr<Interruption> stop, TrustPolicy* trust)
{
    initialise_curl();
    bool tls = protocol == Protocol::Ftps;
    std::string_view name = tls ? "FTPS" : "FTP";
    auto url = base_url(host, port);
    if (!url)
        return std::unexpected(fmt::format("{} connect failed: {}", name, url.error()));
    if (!fits_in_a_command(username) || !fits_in_a_command(password))
        return std::unexpected(fmt::format("{} login failed: the user name or password contains a line break or NUL byte", name));

    std::optional<std::string> ca_file;
    if (char const* file = std::getenv("SSL_CERT_FILE"); file && *file)
        ca_file = file;
    // Every attempt below shares it, so an interrupt ends whichever is running.
    if (!stop)
        stop = Interruption::make();
    // A certificate the user accepted before is tried first; one the system's roots vouch for
    // needs nobody's word.
    std::optional<std::string> accepted = tls && trust ? trust->trusted_certificate(host, port) : std::nullopt;
    std::unique_ptr<FtpConnection> connection;
    std::expected<void, std::pair<OpenStep, std::string>> logged_in;
    // At most: the pinned certificate, the system's verdict, the one the user then accepts.
    for (int attempt = 0; attempt < 3; ++attempt) {
        connection = std::make_unique<FtpConnection>(protocol, *url, username, password, ca_file, limit, stop);
        if (!connection->valid())
            return std::unexpected(fmt::format("{} connect failed: libcurl could not start a session", name));
        connection->accept_certificate(accepted);
        logged_in = connection->log_in(host, port);
        std::optional<std::pair<std::string, long>> refused;
        if (!logged_in)
            refused = connection->refused_certificate();
        if (!refused)
            break;
        auto facts = describe_certificate(refused->first, refused->second, host, port);
        if (accepted && facts.problems.empty()) {
            // Not the pinned one, but one the system trusts for this host.
            accepted.reset();
            continue;
        }
        std::string problems;
        for (auto const& problem : facts.problems)
            problems += (problems.empty() ? "" : "; ") + problem;
        if (accepted && facts.fingerprint == *accepted)
            return std::unexpected(fmt::format("FTPS TLS upgrade failed: {}", logged_in.error().second));
        facts.changed = accepted.has_value();
        facts.previous_fingerprint = accepted.value_or("");
        if (!trust || trust->certificate(facts, *stop) == TrustDecision::Reject) {
            if (stop->interrupted())
                return std::unexpected(fmt::format("FTPS TLS upgrade failed: {}", k_connection_closed));
            return std::unexpected(fmt::format("FTPS TLS upgrade failed: {}", problems));
        }
        accepted = facts.fingerprint;
    }
    if (!logged_in) {
        auto const& [step, description] = logged_in.error();
        switch (step) {
        case OpenStep::Connect: return std::unexpected(fmt::format("{} connect failed: {}", name, description));
        case OpenStep::Tls: return std::unexpected(fmt::format("FTPS TLS upgrade failed: {}", description));
        case OpenStep::Login: return std::unexpected(fmt::format("{} login failed: {}", name, description));
        }
    }
    return std::make_shared<FtpSession>(protocol, std::move(connection));
}

FtpSession::FtpSession(Protocol protocol, std::unique_ptr<FtpConnection> connection)
    : m_protocol(protocol)
    , m_connection(std::move(connection))
{
}

FtpSession::~FtpSession() = default;

void FtpSession::interrupt()
{
    m_connection->interrupt();
}

bool FtpSession::connection_lost() const
{
    // libcurl opens a new control connection by itself after one that failed; only an interrupt
    // ends the session for good.
    return m_connection->interrupted();
}

void FtpSession::keep_alive()
{
    if (m_connection->interrupted() || m_connection->idle_for() < k_keep_alive_interval)
        return;
    auto turn = m_connection->take_turn();
    if (m_connection->idle_for() >= k_keep_alive_interval)
        (void)m_connection->command({ "NOOP" });
}

std::string FtpSession::failure(std::string_view operation, std::string_view description) const
{
    return fmt::format("{} {} failed: {}", m_protocol == Protocol::Ftps ? "FTPS" : "FTP", operation, description);
}

SessionResult<std::vector<FileEntry>> FtpSession::list_dir(std::string const& path)
{
    if (!fits_in_a_command(path))
        return std::unexpected(failure("list", k_unsendable_path));
    auto turn = m_connection->take_turn();
    // MLSD where FEAT offers it (exact times, every entry), else LIST -a for the hidden entries,
    // else plain LIST. A form that fails where a later one works is not asked for again.
    if (!m_list_from)
        m_list_from = features().find("\n MLST") != std::string::npos ? 0 : 1;
    return list_from(path, *m_list_from);
}

SessionResult<std::vector<FileEntry>> FtpSession::list_dir_unfollowed(std::string const& path)
{
    if (!fits_in_a_command(path))
        return std::unexpected(failure("list", k_unsendable_path));
    auto turn = m_connection->take_turn();
    return list_from(path, std::max<std::size_t>(m_list_from.value_or(1), 1));
}

SessionResult<std::vector<FileEntry>> FtpSession::list_from(std::string const& path, std::size_t first)
{
    static constexpr char const* k_requests[] = { "MLSD", "LIST -a", "LIST" };
    std::size_t used = first;
    std::optional<ListingReader> reader;
    for (;;) {
        reader.emplace(used == 0 ? ListingForm::Mlsd : ListingForm::List, path, now_seconds());
        bool refused = false;
        auto listed = m_connection->list(path, k_requests[used], *reader, refused);
        if (listed)
            break;
        // Only a server that refuses the form is asked for the next one; a listing refused here
        // or a lost connection ends the call.
        if (!refused || used + 1 == std::size(k_requests))
            return std::unexpected(failure("list", listed.error()));
        ++used;
    }
    if (used > m_list_from.value_or(0))
        m_list_from = used;
    auto entries = reader->finish();
    if (!entries)
        return std::unexpected(failure("list", entries.error()));
    std::erase_if(*entries, [](FileEntry const& entry) { return entry.name == "." || entry.name == ".."; });
    sort_dirs_first(*entries);
    return std::move(*entries);
}

SessionResult<std::string> FtpSession::home_dir()
{
    return m_connection->entry_path();
}

std::string const& FtpSession::features()
{
    if (!m_features) {
        std::string transcript;
        m_features = m_connection->command({ "FEAT" }, &transcript).has_value() ? transcript : std::string();
    }
    return *m_features;
}

SessionResult<void> FtpSession::upload(std::string const& local_path, std::string const& remote_path,
    ProgressCallback const& progress, TransferPlan& plan)
{
    UniqueFd file(::open(local_path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file.valid())
        return std::unexpected("cannot open local file: " + os_error_message(errno));
    // A folder opens fine but cannot be read; refuse it before STOR creates an empty file.
    struct stat info {};
    if (::fstat(file.get(), &info) != 0)
        return std::unexpected("cannot open local file: " + os_error_message(errno));
    if (S_ISDIR(info.st_mode))
        return std::unexpected("cannot open local file: " + os_error_message(EISDIR));
    if (remote_path.empty() || remote_path.ends_with('/'))
        return std::unexpected("FTP upload stream failed: the remote path names no file");
    if (!fits_in_a_command(remote_path))
        return std::unexpected(fmt::format("FTP upload stream failed: {}", k_unsendable_path));
    auto size = static_cast<std::uint64_t>(info.st_size);
    plan.source_size = size;
    plan.source_modified = static_cast<std::int64_t>(info.st_mtime);

    auto turn = m_connection->take_turn();
    std::uint64_t from = plan.way != UploadWay::Undecided && plan.resume_from <= size ? plan.resume_from : 0;
    if (plan.way == UploadWay::Undecided) {
        // A new file goes in place; an existing one (or one the server will not tell about) is
        // written beside it and renamed over it once complete.
        auto probe = m_connection->reply_to("MDTM " + remote_path);
        if (!probe)
            return std::unexpected("FTP upload stream failed: " + probe.error());
        plan.way = reply_code(*probe) == 550 ? UploadWay::InPlace : UploadWay::Staged;
        if (plan.new_only && plan.way == UploadWay::Staged) {
            plan.way = UploadWay::Undecided;
            FileEntry there { last_component(remote_path), remote_path, EntryKind::File, std::nullopt, std::nullopt };
            if (reply_code(*probe) == 213)
                there.modified = time_from_reply(*probe);
            if (auto sized = m_connection->command({ "TYPE I", "SIZE " + remote_path }); sized && reply_code(*sized) == 213)
                there.size = size_from_reply(*sized);
            plan.existing = std::move(there);
            return std::unexpected(std::string("FTP upload stream failed: the file exists"));
        }
    }
    std::vector<std::string> keep_time;
    if (plan.keep_time) {
        if (features().find("\n MFMT") != std::string::npos) {
            keep_time.push_back(fmt::format("*MFMT {} {}", ftp_time(*plan.source_modified), remote_path));
        } else if (!m_said_no_mfmt) {
            m_said_no_mfmt = true;
            spdlog::info("FTP: the server does not offer MFMT; uploaded files keep the time of their upload");
        }
    }
    auto write_path = plan.way == UploadWay::Staged ? partial_path(remote_path) : remote_path;
    std::vector<std::string> after;
    if (plan.way == UploadWay::Staged)
        after = { "RNFR " + write_path, "RNTO " + remote_path };
    after.insert(after.end(), keep_time.begin(), keep_time.end());

    UploadEnd end;
    auto outcome = m_connection->upload(file.get(), write_path, from, after, progress, end);
    if (!outcome && end.rest_refused) {
        say_resume_refused(fmt::format("the server would not take {} from byte {}; sending the whole file", write_path, from));
        outcome = m_connection->upload(file.get(), write_path, 0, after, progress, end);
    }
    if (!outcome && end.after_refused && plan.way == UploadWay::Staged) {
        // The server cannot rename over a file: only then is the old one written over.
        spdlog::info("FTP: the server cannot replace {} by a rename; writing it in place", remote_path);
        (void)m_connection->command({ "DELE " + write_path });
        plan.way = UploadWay::InPlace;
        write_path = remote_path;
        outcome = m_connection->upload(file.get(), write_path, 0, keep_time, progress, end);
    }
    // A cancelled upload leaves nothing behind; a paused or failed one its part for later.
    if (!outcome && end.stop == ProgressControl::Cancel)
        (void)m_connection->command({ "DELE " + write_path });
    return outcome;
}

SessionResult<void> FtpSession::download(std::string const& remote_path, std::string const& local_path,
    ProgressCallback const& progress, TransferPlan& plan)
{
    if (auto unfit = unfit_download_path(remote_path))
        return std::unexpected(std::move(*unfit));
    auto turn = m_connection->take_turn();
    std::optional<std::int64_t> modified;
    plan.source_modified_listed = plan.keep_time && listed_to_the_minute(plan.listed_modified);
    if (plan.source_modified_listed) {
        modified = plan.listed_modified;
    } else if (plan.keep_time) {
        if (auto time = m_connection->reply_to("MDTM " + remote_path); time && reply_code(*time) == 213)
            modified = time_from_reply(*time);
    }
    plan.source_modified = modified;
    // Written under a hidden name and put in place only once complete: a good copy at the local
    // path survives whatever happens to this one.
    auto place = download_place(local_path);
    auto const& partial = place.written;
    std::uint64_t from = plan.resume_from;
    auto stop = ProgressControl::Continue;
    ProgressCallback report = [&](std::uint64_t written) {
        stop = progress ? progress(from + written) : ProgressControl::Continue;
        return stop;
    };
    bool rest_refused = false;
    auto outcome = m_connection->download(remote_path, partial, from, report, plan.source_size, rest_refused);
    if (!outcome && rest_refused) {
        say_resume_refused(fmt::format("the server would not send {} from byte {}; downloading it whole", remote_path, from));
        from = 0;
        outcome = m_connection->download(remote_path, partial, 0, report, plan.source_size, rest_refused);
    }
    if (!outcome) {
        if (stop == ProgressControl::Cancel && place.staged)
            ::unlink(partial.c_str());
        return outcome;
    }
    if (!place.staged)
        return {};
    if (modified) {
        if (auto set = set_modified_time(partial, *modified); !set)
            return std::unexpected("FTP download write failed: " + set.error().message());
    }
    if (auto placed = replace_with(partial, place.target); !placed)
        return std::unexpected("FTP download write failed: " + placed.error().message());
    return {};
}

SessionResult<void> FtpSession::download_part(std::string const& remote_path, FilePart const& part,
    LocalFileWriter& file, ProgressCallback const& progress)
{
    auto turn = m_connection->take_turn();
    return m_connection->download_part(remote_path, part, file, progress);
}

SessionResult<void> FtpSession::make_dir(std::string const& path)
{
    if (!fits_in_a_command(path))
        return std::unexpected(failure("mkdir", k_unsendable_path));
    auto turn = m_connection->take_turn();
    auto reply = m_connection->command({ "MKD " + path });
    if (!reply)
        return std::unexpected(failure("mkdir", reply.error()));
    if (reply_code(*reply) / 100 != 2)
        return std::unexpected(failure("mkdir", *reply));
    return {};
}

SessionResult<void> FtpSession::rename(std::string const& from, std::string const& to)
{
    if (!fits_in_a_command(from) || !fits_in_a_command(to))
        return std::unexpected(failure("rename", k_unsendable_path));
    auto turn = m_connection->take_turn();
    auto reply = m_connection->command({ "RNFR " + from });
    if (!reply)
        return std::unexpected(failure("rename", reply.error()));
    if (reply_code(*reply) / 100 != 3)
        return std::unexpected(failure("rename", *reply));
    reply = m_connection->command({ "RNTO " + to });
    if (!reply)
        return std::unexpected(failure("rename", reply.error()));
    if (reply_code(*reply) / 100 != 2)
        return std::unexpected(failure("rename", *reply));
    return {};
}

SessionResult<void> FtpSession::remove_entry(std::string const& path)
{
    if (!fits_in_a_command(path))
        return std::unexpected(failure("delete", k_unsendable_path));
    auto turn = m_connection->take_turn();
    auto reply = m_connection->command({ "DELE " + path });
    if (reply && reply_code(*reply) / 100 == 2)
        return {};
    // Not a file (or not deletable as one): perhaps an empty directory.
    reply = m_connection->command({ "RMD " + path });
    if (!reply)
        return std::unexpected(failure("delete", reply.error()));
    if (reply_code(*reply) / 100 != 2)
        return std::unexpected(failure("delete", *reply));
    return {};
}

SessionResult<FileEntry> FtpSession::stat(std::string const& path)
{
    if (!fits_in_a_command(path))
        return std::unexpected(failure("stat", k_unsendable_path));
    auto turn = m_connection->take_turn();
    // Some servers (pyftpdlib) refuse SIZE in ASCII mode, which a listing leaves behind.
    auto reply = m_connection->command({ "TYPE I", "SIZE " + path });
    if (!reply)
        return std::unexpected(failure("stat", reply.error()));
    if (reply_code(*reply) != 213)
        return std::unexpected(failure("stat", *reply));
    auto size = size_from_reply(*reply);
    if (!size)
        return std::unexpected(failure("stat", "malformed SIZE reply: " + *reply));
    std::optional<std::int64_t> modified;
    if (auto time = m_connection->command({ "MDTM " + path }); time && reply_code(*time) == 213)
        modified = time_from_reply(*time);
    return FileEntry { last_component(path), path, EntryKind::File, size, modified };
}

}
