/*
 * Logs a user in on an SSH session, trying the methods that fit what the caller supplied and what
 * the server offers. A given key file is the only thing tried; otherwise a given password goes
 * first, or without one the agent and the usual key files, and keyboard-interactive questions come
 * last. Attempts share one deadline, set again as libssh2's limit before each, and are noted in
 * the session log without the secrets. The libssh2 calls take no lock, so no other thread may use
 * the session meanwhile.
 */
#include "protocols/sftp_login.hpp"
#include "platform/paths.hpp"
#include "protocols/session_log.hpp"
#include "protocols/sftp_errors.hpp"
#include "protocols/trust_policy.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string_view>
#include <vector>

namespace tamsel {

namespace {

// Lets the agent be released on every return path of authenticate_with_agent, including a failed
// connect.
struct AgentDeleter {
    void operator()(LIBSSH2_AGENT* agent) const
    {
        // The disconnect has to come first, as it works on the object the next call frees.
        libssh2_agent_disconnect(agent);
        libssh2_agent_free(agent);
    }
};

// Reads the state libssh2 keeps for the session. Callers pair it with a call's result, so that a
// method counts as accepted only when the login is complete.
bool authenticated(LIBSSH2_SESSION* session)
{
    return libssh2_userauth_authenticated(session) != 0;
}

// One authentication method tried, for the connection's log; never what was sent.
void log_tried(std::string_view method, bool accepted)
{
    SessionLogScope::current().reply(fmt::format("auth {}: {}", method, accepted ? "accepted" : "refused"));
}

// Written before the call, so that a method which stalls still shows in the log.
void log_trying(std::string_view method)
{
    SessionLogScope::current().command(fmt::format("auth {}", method));
}

// False covers a missing agent, an empty one and one whose identities were all refused; the caller
// goes on to the key files in each case.
bool authenticate_with_agent(LIBSSH2_SESSION* session, std::string const& username, SftpClock::time_point deadline)
{
    std::unique_ptr<LIBSSH2_AGENT, AgentDeleter> agent(libssh2_agent_init(session));
    if (!agent || libssh2_agent_connect(agent.get()) != 0 || libssh2_agent_list_identities(agent.get()) != 0)
        return false;
    libssh2_agent_publickey* identity = nullptr;
    // Null asks for the first identity; handing back the one just tried gets the next. The
    // identities belong to the agent object and are not freed here.
    libssh2_agent_publickey* previous = nullptr;
    // Every identity in the agent's order: the first is often not the one this server knows.
    while (libssh2_agent_get_identity(agent.get(), &identity, previous) == 0) {
        // Repeated for each identity, because every refused one uses up part of the time left.
        limit_next_call(session, deadline);
        // The comment may be null, which the formatter does not accept as a string.
        auto method = fmt::format("publickey (agent: {})", identity->comment ? identity->comment : "");
        log_trying(method);
        bool accepted = libssh2_agent_userauth(agent.get(), username.c_str(), identity) == 0 && authenticated(session);
        log_tried(method, accepted);
        if (accepted)
            return true;
        previous = identity;
    }
    return false;
}

// Tries the agent, then three key files in the user's .ssh folder, and stops at the first success.
// The error names what was tried, so the user can see which keys did not work.
SessionResult<void> authenticate_without_secret(LIBSSH2_SESSION* session, std::string const& username,
    SftpClock::time_point deadline)
{
    std::vector<std::string> tried { "ssh-agent" };
    if (authenticate_with_agent(session, username, deadline))
        return {};
    auto home = home_dir();
    if (home.empty())
        return std::unexpected("Cannot resolve home directory");
    for (char const* name : { "id_ed25519", "id_ecdsa", "id_rsa" }) {
        auto key_file = std::filesystem::path(home) / ".ssh" / name;
        std::error_code error;
        // The error_code overload does not throw, so a missing or unreadable path is just skipped.
        if (!std::filesystem::is_regular_file(key_file, error))
            continue;
        limit_next_call(session, deadline);
        auto method = fmt::format("publickey (~/.ssh/{})", name);
        log_trying(method);
        // The first null leaves libssh2 to derive the public key from the private one. The second
        // means no passphrase, so a key that needs one fails and the loop moves on.
        bool accepted = libssh2_userauth_publickey_fromfile_ex(session, username.data(), static_cast<unsigned>(username.size()),
                            nullptr, key_file.c_str(), nullptr)
                == 0
            && authenticated(session);
        log_tried(method, accepted);
        if (accepted)
            return {};
        // Only files that exist get here: with id_rsa alone on disk the message lists [ssh-agent,
        // ~/.ssh/id_rsa].
        tried.push_back(fmt::format("~/.ssh/{}", name));
    }
    return std::unexpected(sftp_failure(fmt::format("SSH auth failed: no password given, and none of [{}] were accepted. "
                                                    "Pick a key file manually or enter a password.",
                                            fmt::join(tried, ", ")),
        read_fault(session)));
}

// The methods the server lets this user log in with, asked with the "none" method (which may
// log in by itself). Empty when the server said nothing usable.
std::string offered_methods(LIBSSH2_SESSION* session, std::string const& username)
{
    char const* list = libssh2_userauth_list(session, username.data(), static_cast<unsigned>(username.size()));
    // The list is libssh2's memory, hence the copy. Null also comes back when "none" logged the
    // user in, so the caller must check authenticated() before it reads anything into an empty
    // answer.
    return list ? std::string(list) : std::string();
}

// Compares whole names between commas. For "publickey,password" the first comma is at 9, so 10
// characters are dropped and "password" is compared next; a name that merely contains the method
// does not match.
bool offers(std::string_view methods, std::string_view method)
{
    while (!methods.empty()) {
        auto comma = methods.find(',');
        if (methods.substr(0, comma) == method)
            return true;
        if (comma == std::string_view::npos)
            break;
        methods.remove_prefix(comma + 1);
    }
    return false;
}

// What one keyboard-interactive login shares with libssh2's callback (through the session's
// abstract pointer, which the callback receives).
struct KeyboardLogin {
    LIBSSH2_SESSION* session;
    LoginPromptFacts about; // what every round shares: the user name
    // This and the next two point at variables of the calling functions, so the struct must not
    // outlive the login call.
    std::optional<std::string> const* password;
    AskLogin const* ask;
    // Refers to authenticate_by_questions's own copy: the time added for the user lasts through
    // later rounds but does not reach authenticate.
    SftpClock::time_point* deadline;
    // Taken once before the call, not once per round, since libssh2 counts its limit from the
    // start of the call.
    SftpClock::time_point call_began;
    // Keeps the password from being sent again when the server repeats its question.
    bool password_given { false };
    // Once set, later rounds send empty answers without asking the user again.
    bool declined { false };
};

// The texts come with a length and may lack a terminator, so the length decides where they end.
std::string text_of(char const* text, std::size_t length)
{
    return text && length ? std::string(text, length) : std::string();
}

// The caller hands the copy to libssh2, which frees it. Null when memory runs out.
char* copy_for_libssh2(std::string const& text)
{
    // libssh2 frees the answers with its allocator, which is malloc's unless set otherwise.
    auto* copy = static_cast<char*>(std::malloc(text.size() + 1));
    if (copy) {
        std::memcpy(copy, text.data(), text.size());
        copy[text.size()] = '\0';
    }
    return copy;
}

// libssh2 calls this once per round of questions, inside the login call, and waits for it. It has
// no return value and so cannot call the login off: answers start out empty, and whatever is not
// filled in goes to the server that way.
void answer_questions(char const* name, int name_length, char const* instruction, int instruction_length,
    int count, LIBSSH2_USERAUTH_KBDINT_PROMPT const* prompts, LIBSSH2_USERAUTH_KBDINT_RESPONSE* responses,
    void** abstract)
{
    // The slot holds the KeyboardLogin that authenticate_by_questions put there just before the
    // call.
    auto& login = *static_cast<KeyboardLogin*>(*abstract);
    std::vector<std::string> answers(static_cast<std::size_t>(std::max(count, 0)));
    // A copy for each round, so one round's questions do not pile up in the next.
    LoginPromptFacts facts = login.about;
    facts.name = text_of(name, static_cast<std::size_t>(std::max(name_length, 0)));
    facts.instruction = text_of(instruction, static_cast<std::size_t>(std::max(instruction_length, 0)));
    for (int i = 0; i < count; ++i) {
        facts.prompts.push_back({ text_of(static_cast<char const*>(static_cast<void const*>(prompts[i].text)), prompts[i].length),
            prompts[i].echo != 0 });
    }
    // The count is tested first, since prompts[0] exists only then. Hidden input and the wording
    // must both fit, so a question such as "Verification code:" goes to the user and is not
    // answered with the password.
    bool const only_password = count == 1 && !facts.prompts[0].echo && is_password_prompt(facts.prompts[0].text);
    if (count == 0) {
        // An information round with nothing to answer.
    } else if (only_password && *login.password && !login.password_given) {
        // Once: asked again, the password given was not the right one, and the user says.
        login.password_given = true;
        answers[0] = **login.password;
    } else if (!login.declined && *login.ask) {
        auto const asked = SftpClock::now();
        spdlog::info("the server asks {} login question(s)", count);
        // The questions, never the answers.
        SessionLogScope::current().reply(fmt::format("the server asks {} question(s)", count));
        auto given = (*login.ask)(facts);
        // The user's time to answer is not the server's: the deadline moves on, and libssh2's
        // limit for this call (counted from its start, in seconds) with it.
        *login.deadline += SftpClock::now() - asked;
        auto const so_far = std::chrono::duration_cast<std::chrono::milliseconds>(SftpClock::now() - login.call_began);
        // If the call began 40 s ago and the moved deadline leaves 25 s, the limit becomes 40,000
        // + 25,000 + 1,000 = 66,000 ms.
        libssh2_session_set_timeout(login.session, so_far.count() + remaining_ms(*login.deadline) + 1000);
        // A set of answers of the wrong size counts as declined, because it cannot be matched to
        // the questions.
        if (given && given->size() == answers.size())
            answers = std::move(*given);
        else
            login.declined = true;
    }
    for (int i = 0; i < count; ++i) {
        auto const& answer = answers[static_cast<std::size_t>(i)];
        responses[i].text = copy_for_libssh2(answer);
        // A failed copy is sent as an empty answer, so the length never promises bytes that are
        // not there.
        responses[i].length = responses[i].text ? static_cast<unsigned>(answer.size()) : 0;
    }
}

// Runs the whole exchange in one blocking call; answer_questions does the talking in between.
SessionResult<void> authenticate_by_questions(LIBSSH2_SESSION* session, std::string const& username,
    std::optional<std::string> const& password, SftpClock::time_point deadline, AskLogin const& ask)
{
    KeyboardLogin login { session, {}, &password, &ask, &deadline, SftpClock::now() };
    login.about.username = username;
    void** abstract = libssh2_session_abstract(session);
    // The old pointer goes back right after the call, because login ends with this function and
    // the session lives on.
    void* const before = *abstract;
    *abstract = &login;
    limit_next_call(session, deadline);
    log_trying("keyboard-interactive");
    int const status = libssh2_userauth_keyboard_interactive_ex(session, username.data(),
        static_cast<unsigned>(username.size()), answer_questions);
    *abstract = before;
    log_tried("keyboard-interactive", status == 0 && authenticated(session));
    if (status == 0 && authenticated(session))
        return {};
    // Checked before libssh2's error, which would only tell how the server took the empty answers.
    if (login.declined)
        return std::unexpected("SSH keyboard-interactive auth failed: the server's questions were not answered");
    return std::unexpected(sftp_failure("SSH keyboard-interactive auth failed", read_fault(session)));
}

}

// Decides whether a question may be answered with the stored password unseen, so it accepts just a
// few shapes, ignoring case and outer spaces: "Password:", "Password for NAME:" and "NAME's
// password:". "New password:" fits none of them.
bool is_password_prompt(std::string_view text)
{
    std::string lower;
    // Through unsigned char, as tolower and isspace are undefined for negative values.
    for (char c : text)
        lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    std::string_view t = lower;
    while (!t.empty() && std::isspace(static_cast<unsigned char>(t.back())))
        t.remove_suffix(1);
    while (!t.empty() && std::isspace(static_cast<unsigned char>(t.front())))
        t.remove_prefix(1);
    if (!t.ends_with(':'))
        return false;
    t.remove_suffix(1);
    while (!t.empty() && std::isspace(static_cast<unsigned char>(t.back())))
        t.remove_suffix(1);
    // "password for " has 13 characters, so a space found from 13 on means more than one word
    // follows. " password" has 9: in "alice@host's password" (21) the first space is at 12 = 21 -
    // 9, while "the host's password" has an earlier one and fails.
    return t == "password" || (t.starts_with("password for ") && t.find(' ', 13) == std::string_view::npos)
        || (t.ends_with("'s password") && t.find(' ') == t.size() - 9);
}

// The order of the branches is the login policy: a key path excludes everything else, and a
// password excludes the agent and the default keys.
SessionResult<void> authenticate(LIBSSH2_SESSION* session, std::string const& username,
    std::optional<std::string> const& password, std::optional<std::string> const& key_path, SftpClock::time_point deadline,
    AskLogin const& ask)
{
    // Bounds whichever call comes first, the key login or the request for the server's methods.
    limit_next_call(session, deadline);
    if (key_path) {
        // The password, when given, is the key's passphrase; password login is not tried.
        auto method = fmt::format("publickey ({})", *key_path);
        log_trying(method);
        if (libssh2_userauth_publickey_fromfile_ex(session, username.data(), static_cast<unsigned>(username.size()),
                nullptr, key_path->c_str(), password ? password->c_str() : nullptr)
            != 0) {
            log_tried(method, false);
            return std::unexpected(sftp_failure(fmt::format("SSH key auth failed ({})", *key_path), read_fault(session)));
        }
        log_tried(method, true);
        return {};
    }
    auto const methods = offered_methods(session, username);
    // Has to come before the list is used: a login by "none" also leaves it empty, which would
    // otherwise read as a server that named nothing.
    if (authenticated(session)) {
        log_tried("none", true);
        return {};
    }
    SessionLogScope::current().reply(fmt::format("the server offers: {}", methods.empty() ? "(nothing named)" : methods));
    bool const by_questions = offers(methods, "keyboard-interactive");
    if (password) {
        // A server that named no methods gets the password tried all the same.
        if (offers(methods, "password") || methods.empty()) {
            limit_next_call(session, deadline);
            log_trying("password");
            bool accepted = libssh2_userauth_password_ex(session, username.data(), static_cast<unsigned>(username.size()),
                                password->data(), static_cast<unsigned>(password->size()), nullptr)
                == 0;
            log_tried("password", accepted);
            if (accepted)
                return {};
            // A refusal is final only if questions are not offered; otherwise the same password
            // may still answer a password prompt there.
            if (!by_questions)
                return std::unexpected(sftp_failure("SSH password auth failed", read_fault(session)));
        }
        if (by_questions)
            return authenticate_by_questions(session, username, password, deadline, ask);
        // The list is not empty here: an empty one had the password tried above and has already
        // returned.
        return std::unexpected(fmt::format("SSH password auth failed: the server does not take passwords (it offers {})", methods));
    }
    auto by_keys = authenticate_without_secret(session, username, deadline);
    // Without questions on offer, or anyone to put them to, the error that lists the tried keys is
    // the answer.
    if (by_keys || !by_questions || !ask)
        return by_keys;
    // No password is set on this path, so answer_questions takes every question to the user.
    return authenticate_by_questions(session, username, password, deadline, ask);
}

}
