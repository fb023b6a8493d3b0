// Keyboard-interactive logins against real sshds whose only way in for a password is PAM's
// questions: the password's own question is answered with the connection's password without
// asking; any other question (a one-time code) goes to the user as "auth-prompt" and the login
// goes on, or not, with what "answer_auth_prompt" gives.
#include "app/prompt_broker.hpp"
#include "protocols/connection_registry.hpp"
#include "protocols/sftp_login.hpp"
#include "support/prompt_events.hpp"
#include "support/sshd.hpp"
#include "support/test_app.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <future>

namespace tamsel {
namespace {

using namespace std::chrono_literals;
using test::SshServer;

// The rows fix where the account's password ends and look-alikes begin. Letter case and words
// around it do not matter, but "Password" without its colon is refused. "One-time password (OATH)
// for `alice': " and "New password: " are refused too, although both hold the word and end in a
// colon: answering them would hand the account's password to a question about another secret.
TEST(PasswordPrompt, OnlyThePasswordsOwnQuestionIsAnsweredWithThePassword)
{
    struct Case {
        char const* text;
        bool password;
    };
    Case const cases[] = {
        { "Password: ", true },
        { "password:", true },
        { "Password for alice@example.org: ", true },
        { "alice@example.org's password: ", true },
        { "One-time password (OATH) for `alice': ", false },
        { "Verification code: ", false },
        { "New password: ", false },
        { "Password", false },
        { "", false },
    };
    for (auto const& c : cases)
        EXPECT_EQ(is_password_prompt(c.text), c.password) << c.text;
}

// Both servers are shared by the whole suite, while each test gets its own home, app and event
// log. A connection or question left by one test is therefore not seen by the next.
class SftpLoginPrompts : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // A server that does not start must not end the run here. Its error text is kept, and
        // SetUp fails each test with it.
        try {
            s_password_only = std::make_unique<SshServer>(64, SshServer::Login::QuestionPassword);
            s_one_time = std::make_unique<SshServer>(64, SshServer::Login::QuestionOneTime);
        } catch (std::exception const& error) {
            s_failure = error.what();
        }
    }
    static void TearDownTestSuite()
    {
        s_password_only.reset();
        s_one_time.reset();
    }
    void SetUp() override
    {
        // If the first server threw, the second was never made, so both pointers are checked. A
        // fatal failure in SetUp keeps the test body from running.
        ASSERT_TRUE(s_password_only && s_one_time) << s_failure;
        // The trust entries go below this home's path, so it has to exist before them. Both
        // servers are entered because tests connect to either one.
        m_home = std::make_unique<test::ClientHome>();
        test::trust_server(m_home->path(), *s_password_only);
        test::trust_server(m_home->path(), *s_one_time);
        m_app = std::make_unique<test::TestApp>();
        // The login runs on the thread of start_connect while the test waits in events().next();
        // this emitter is what carries the broker's events from one to the other.
        m_app->app().prompts->set_emitter([this](std::string_view event, Json payload) { m_events.record(event, std::move(payload)); });
    }
    void TearDown() override
    {
        // The app goes first, while the home it worked with still exists.
        m_app.reset();
        m_home.reset();
    }

    test::TestApp& app() { return *m_app; }
    test::EventLog& events() { return m_events; }
    static SshServer& password_only() { return *s_password_only; }
    static SshServer& one_time() { return *s_one_time; }
    // The next code the one-time server takes; each login that used one moves it on.
    static std::string fresh_code() { return s_one_time->one_time_code(s_counter); }
    // To be called only once a login with fresh_code() has succeeded. The counter is static like
    // the server, so it carries on from test to test; without the step, fresh_code() would hand
    // out a used code again.
    static void code_used() { ++s_counter; }

    // The connect has to run on a thread of its own: it does not return until the question is
    // answered, and the answer comes from the test's thread.
    std::future<CommandOutcome> start_connect(SshServer const& at, std::string const& password, std::string const& id = "c1")
    {
        Json params = { { "id", id }, { "label", id }, { "protocol", "sftp" }, { "host", "127.0.0.1" }, { "port", at.port() },
            { "username", at.user() }, { "password", password }, { "keyPath", nullptr } };
        // The parameters are captured by copy because the local ends with this function. A future
        // from std::async waits in its destructor, so a test that returns early still stays until
        // the connect has ended.
        return std::async(std::launch::async, [this, params] { return app().call("connect", { { "params", params } }); });
    }
    // Folds success, error and timeout into one Json, so that a test can compare and print them
    // alike: { "ok": "c1" }, { "error": ... } or the plain text "still running". It takes the
    // future's value, so call it once per future.
    static Json outcome_of(std::future<CommandOutcome>& running)
    {
        if (running.wait_for(60s) != std::future_status::ready)
            return "still running";
        auto outcome = running.get();
        return outcome ? Json { { "ok", outcome->value() } } : Json { { "error", error_value(outcome.error()) } };
    }
    // Null responses decline the question. The assertion leaves only this helper, not the calling
    // test, which then sees the effect in the login's outcome.
    void answer(Json const& prompt, Json responses)
    {
        auto outcome = app().call("answer_auth_prompt", { { "promptId", prompt["promptId"] }, { "responses", std::move(responses) } });
        ASSERT_TRUE(outcome) << error_value(outcome.error()).dump();
    }

private:
    static inline std::unique_ptr<SshServer> s_password_only;
    static inline std::unique_ptr<SshServer> s_one_time;
    static inline std::string s_failure;
    static inline int s_counter = 0;
    std::unique_ptr<test::ClientHome> m_home;
    // Declared before m_app and so destroyed after it: the app's emitter writes into this log.
    test::EventLog m_events;
    std::unique_ptr<test::TestApp> m_app;
};

TEST_F(SftpLoginPrompts, ThePasswordsOwnQuestionIsAnsweredWithoutAsking)
{
    auto good = start_connect(password_only(), password_only().password());
    EXPECT_EQ(outcome_of(good), (Json { { "ok", "c1" } }));
    auto listed = app().call("remote_list", { { "connectionId", "c1" }, { "path", "/" } });
    EXPECT_TRUE(listed) << error_value(listed.error()).dump();
    // Only the server's log can tell that the password went in as an answer to PAM's question and
    // not by another login method.
    EXPECT_NE(password_only().log().find("Accepted keyboard-interactive/pam"), std::string::npos) << password_only().log();

    // A wrong password is the server's refusal, never a question to the user.
    auto wrong = start_connect(password_only(), "not-the-password", "c2");
    auto outcome = outcome_of(wrong);
    EXPECT_TRUE(outcome["error"]["internal"].get<std::string>().starts_with("SSH keyboard-interactive auth failed"))
        << outcome.dump();
    // Zero covers both logins above, the accepted and the refused one.
    EXPECT_EQ(events().count("auth-prompt"), 0u);
}

// One login is followed through: the question arrives as an event, bad answers bounce off, the
// right code lets the waiting connect finish, and the closing event names the same prompt.
TEST_F(SftpLoginPrompts, AOneTimeCodeIsAskedAfterThePasswordAndTheAnswerLogsIn)
{
    auto running = start_connect(one_time(), one_time().password());
    auto prompt = events().next("auth-prompt");
    ASSERT_TRUE(prompt);
    EXPECT_EQ((*prompt)["connectionId"], "c1");
    // The array holds the code's question alone, which shows that the password's question before
    // it was not passed on to the user.
    EXPECT_EQ((*prompt)["prompts"], Json::array({ { { "text", "One-time password (OATH) for `" + one_time().user() + "': " }, { "echo", false } } }));
    EXPECT_TRUE((*prompt)["name"].is_string());
    EXPECT_TRUE((*prompt)["instruction"].is_string());

    // Answers that do not fit the question are refused, and it waits on.
    for (auto const& misfit : { Json::array(), Json::array({ "1", "2" }), Json::array({ 123456 }), Json("123456") }) {
        // The question wants an array with one string. The misfits are an empty array, two
        // strings, a number in the array, and a string without an array.
        auto refused = app().error("answer_auth_prompt", { { "promptId", (*prompt)["promptId"] }, { "responses", misfit } });
        EXPECT_TRUE(refused.contains("invalidInput")) << refused.dump();
    }
    EXPECT_EQ(app().app().prompts->waiting(), 1u);

    answer(*prompt, Json::array({ fresh_code() }));
    EXPECT_EQ(outcome_of(running), (Json { { "ok", "c1" } }));
    code_used();
    auto closed = events().next("auth-prompt-closed");
    ASSERT_TRUE(closed);
    EXPECT_EQ((*closed)["promptId"], (*prompt)["promptId"]);
    // Still one: the refused answers did not make the server's question come up a second time.
    EXPECT_EQ(events().count("auth-prompt"), 1u);
    auto listed = app().call("remote_list", { { "connectionId", "c1" }, { "path", "/" } });
    EXPECT_TRUE(listed) << error_value(listed.error()).dump();
}

TEST_F(SftpLoginPrompts, AWrongDeclinedCancelledOrUnansweredQuestionFailsTheLogin)
{
    std::string const refused = "SSH keyboard-interactive auth failed";
    struct Case {
        char const* what;
        std::function<void(Json const& prompt)> act;
        std::string failure; // how the error begins
    };
    Case const cases[] = {
        { "a wrong code", [this](Json const& prompt) { answer(prompt, Json::array({ "000000x" })); }, refused },
        { "declined", [this](Json const& prompt) { answer(prompt, nullptr); },
            "SSH keyboard-interactive auth failed: the server's questions were not answered" },
        { "cancel_connect", [this](Json const&) { app().ok("cancel_connect", { { "connectionId", "c1" } }); },
            "SSH handshake failed: the connection was closed" },
        { "no answer in time", [](Json const&) {}, "SSH keyboard-interactive auth failed: the server's questions were not answered" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        // Only the unanswered case gets the short limit. A declined question fails with the same
        // text as one that timed out, so under a 1 s limit the declined case could pass without
        // its answer having counted.
        app().app().prompts->limit_waits(std::string_view(c.what) == "no answer in time" ? 1s : 60s);
        auto running = start_connect(one_time(), one_time().password());
        auto prompt = events().next("auth-prompt");
        ASSERT_TRUE(prompt);
        c.act(*prompt);
        auto outcome = outcome_of(running);
        // The check for "error" comes first because outcome_of may return a plain string, which
        // cannot be indexed by key.
        EXPECT_TRUE(outcome.contains("error") && outcome["error"]["internal"].get<std::string>().starts_with(c.failure))
            << outcome.dump();
        // Each ending, the cancelled and the timed-out one included, has to announce the closed
        // prompt and leave none waiting.
        ASSERT_TRUE(events().next("auth-prompt-closed"));
        EXPECT_EQ(app().app().prompts->waiting(), 0u);
    }
    // None of those used a code: the next one still logs in.
    app().app().prompts->limit_waits(60s);
    // The limit went back to 60 s just before this, since the last case had left it at 1 s.
    auto running = start_connect(one_time(), one_time().password(), "c2");
    auto prompt = events().next("auth-prompt");
    ASSERT_TRUE(prompt);
    answer(*prompt, Json::array({ fresh_code() }));
    EXPECT_EQ(outcome_of(running), (Json { { "ok", "c2" } }));
    code_used();
}

}
}
