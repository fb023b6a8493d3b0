// Certificates the system does not vouch for: "connect" to a real vsftpd over explicit TLS waits
// on "trust-prompt" and goes on, or not, with the user's answer; "always" pins the certificate's
// fingerprint for host:port in the database, and only that certificate then passes.
#include "app/prompt_broker.hpp"
#include "store/pinned_certificates.hpp"
#include "support/ftp_servers.hpp"
#include "support/prompt_events.hpp"
#include "support/test_app.hpp"

#include <gtest/gtest.h>

#include <future>
#include <regex>

namespace tamsel {
namespace {

using namespace std::chrono_literals;
using test::FtpServer;
using test::FtpServerFamily;
using test::FtpServerOptions;

// The certificate's SHA-256 as OpenSSH-style text, computed by the openssl tool.
std::string fingerprint_of(FtpServer const& server)
{
    // The fingerprint covers the certificate's DER bytes, not its PEM text, so the file is
    // converted before hashing; the raw digest goes to base64, as hex output would give another
    // string.
    auto run = test::run_program({ "/bin/sh", "-c",
        "openssl x509 -in '" + server.certificate().string() + "' -outform DER | openssl dgst -sha256 -binary | base64" });
    EXPECT_EQ(run.status, 0) << run.err;
    std::string text = run.out;
    // The 32 digest bytes become 44 base64 characters, the last of them "=", plus a newline;
    // dropping both leaves the 43 characters that follow "SHA256:".
    while (!text.empty() && (text.back() == '\n' || text.back() == '='))
        text.pop_back();
    return "SHA256:" + text;
}

// Runs "connect" on a second thread, because it blocks until its prompt is answered. A test starts
// it, takes the prompt from the event log, answers with decide() and only then collects the result
// with outcome_of(); collecting first would wait out the time limit.
class FtpsTrust : public test::FtpTest {
protected:
    void SetUp() override
    {
        test::FtpTest::SetUp();
        m_app = std::make_unique<test::TestApp>();
        // The emitter has to be in place before the first connect, or its prompt would not reach
        // the log the tests read from.
        m_app->app().prompts->set_emitter([this](std::string_view event, Json payload) { m_events.record(event, std::move(payload)); });
    }
    // The app goes first, while the event log its emitter writes to still exists.
    void TearDown() override { m_app.reset(); }

    test::TestApp& app() { return *m_app; }
    test::EventLog& events() { return m_events; }

    std::future<CommandOutcome> start_connect(FtpServer const& server, std::string const& id = "c1")
    {
        Json params = { { "id", id }, { "label", id }, { "protocol", "ftps" }, { "host", server.host() },
            { "port", server.port() }, { "username", server.user() }, { "password", server.password() }, { "keyPath", nullptr } };
        // The parameters are captured by copy since the thread outlives this call. The future must
        // be kept by the caller: one from std::async blocks in its destructor until the call is
        // done.
        return std::async(std::launch::async, [this, params] { return app().call("connect", { { "params", params } }); });
    }
    // Takes the result out of the future, so it works once per started connect. Success becomes
    // {"ok": value} and failure {"error": ...}, which lets a test compare either with a single
    // EXPECT_EQ.
    static Json outcome_of(std::future<CommandOutcome>& running)
    {
        // A connect that hangs gives a text no expected outcome equals, so the comparison fails
        // and shows it.
        if (running.wait_for(60s) != std::future_status::ready)
            return "still running";
        auto outcome = running.get();
        return outcome ? Json { { "ok", outcome->value() } } : Json { { "error", error_value(outcome.error()) } };
    }
    void decide(Json const& prompt, std::string const& decision)
    {
        auto outcome = app().call("answer_trust_prompt", { { "promptId", prompt["promptId"] }, { "decision", decision } });
        // A failed ASSERT here leaves only this helper; the test itself carries on.
        ASSERT_TRUE(outcome) << error_value(outcome.error()).dump();
    }
    std::optional<std::string> pinned(FtpServer const& server)
    {
        // Two layers: the outer one says whether the database could be read, the inner one whether
        // a pin exists. A failed read is recorded as a test failure and then looks like no pin.
        auto stored = load_pinned_certificate(app().db(), server.host(), server.port());
        EXPECT_TRUE(stored);
        return stored ? *stored : std::nullopt;
    }
    // The connection works on the server: a listing (a TLS data connection) answers.
    void expect_usable(std::string const& id)
    {
        auto listed = app().call("remote_list", { { "connectionId", id }, { "path", "/" } });
        EXPECT_TRUE(listed) << error_value(listed.error()).dump();
    }

private:
    // Declared before the app, hence destroyed after it, as the emitter refers to it.
    test::EventLog m_events;
    std::unique_ptr<test::TestApp> m_app;
};

TEST_F(FtpsTrust, ASelfSignedCertificateIsShownAndTheAnswerDecides)
{
    START_FTP_SERVER(server, FtpServerFamily::Vsftpd, FtpServerOptions { .tls = true, .self_signed = true });
    auto const fingerprint = fingerprint_of(*server);
    Json const refused = { { "error", { { "internal", "FTPS TLS upgrade failed: self-signed certificate" } } } };
    struct Case {
        char const* decision;
        Json outcome;
        bool pinned;
    };
    // The order matters: "always" has to come last, because its pin would keep any later round
    // from prompting, and the connection after the loop relies on that pin.
    Case const cases[] = {
        { "reject", refused, false },
        { "once", { { "ok", "c1" } }, false },
        { "always", { { "ok", "c1" } }, true },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.decision);
        server->begin_test();
        auto running = start_connect(*server);
        auto prompt = events().next("trust-prompt");
        ASSERT_TRUE(prompt);
        EXPECT_EQ((*prompt)["kind"], "tls-certificate");
        EXPECT_EQ((*prompt)["connectionId"], "c1");
        EXPECT_EQ((*prompt)["host"], "127.0.0.1");
        EXPECT_EQ((*prompt)["port"], server->port());
        EXPECT_EQ((*prompt)["fingerprint"], fingerprint);
        EXPECT_EQ((*prompt)["subject"], "O=Tamsel test server,CN=localhost");
        // Self-signed means the issuer is the subject itself.
        EXPECT_EQ((*prompt)["issuer"], (*prompt)["subject"]);
        EXPECT_EQ((*prompt)["problems"], Json::array({ "self-signed certificate" }));
        EXPECT_TRUE(std::regex_match((*prompt)["validUntil"].get<std::string>(), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")));
        // No round finds a pin: "reject" and "once" store none, and "always" stores its own only
        // after this prompt.
        EXPECT_EQ((*prompt)["changed"], false);
        decide(*prompt, c.decision);
        EXPECT_EQ(outcome_of(running), c.outcome);
        // Nothing of the login crosses a connection the user refused.
        if (!c.outcome.contains("ok"))
            EXPECT_EQ(server->protocol_log().find("USER"), std::string::npos);
        else
            expect_usable("c1");
        EXPECT_EQ(pinned(*server), c.pinned ? std::optional<std::string>(fingerprint) : std::optional<std::string>());
    }
    // Pinned: the next connection asks nothing and works, data connections included.
    auto again = start_connect(*server, "c2");
    EXPECT_EQ(outcome_of(again), (Json { { "ok", "c2" } }));
    expect_usable("c2");
    // One prompt for each of the three answers; the pinned connection added none.
    EXPECT_EQ(events().count("trust-prompt"), 3u);
}

TEST_F(FtpsTrust, ACancelEndsTheWaitAtOnce)
{
    START_FTP_SERVER(server, FtpServerFamily::Vsftpd, FtpServerOptions { .tls = true, .self_signed = true });
    auto running = start_connect(*server);
    auto prompt = events().next("trust-prompt");
    ASSERT_TRUE(prompt);
    // The prompt is never answered, so only this cancel can end the wait; "c1" is the default id
    // of start_connect().
    app().ok("cancel_connect", { { "connectionId", "c1" } });
    EXPECT_EQ(outcome_of(running),
        (Json { { "error", { { "internal", "FTPS TLS upgrade failed: the connection was closed" } } } }));
    ASSERT_TRUE(events().next("trust-prompt-closed"));
    EXPECT_EQ(server->protocol_log().find("USER"), std::string::npos);
}

TEST_F(FtpsTrust, APinnedCertificateThatChangesAsksAgainAndOnlyThePinnedOnePasses)
{
    START_FTP_SERVER(server, FtpServerFamily::Vsftpd, FtpServerOptions { .tls = true, .self_signed = true });
    auto const fingerprint = fingerprint_of(*server);
    // The pin of a certificate this server no longer shows.
    std::string const earlier = "SHA256:" + std::string(43, 'A');
    // Has the form of a real fingerprint, 43 characters after the prefix, but cannot match the
    // server's.
    ASSERT_TRUE(pin_certificate(app().db(), server->host(), server->port(), earlier));

    auto running = start_connect(*server);
    auto prompt = events().next("trust-prompt");
    ASSERT_TRUE(prompt);
    EXPECT_EQ((*prompt)["changed"], true);
    EXPECT_EQ((*prompt)["previousFingerprint"], earlier);
    EXPECT_EQ((*prompt)["fingerprint"], fingerprint);
    decide(*prompt, "reject");
    EXPECT_EQ(outcome_of(running),
        (Json { { "error", { { "internal", "FTPS TLS upgrade failed: self-signed certificate" } } } }));
    // A refusal leaves the earlier pin alone, so the next connection prompts again.
    EXPECT_EQ(pinned(*server), earlier);

    running = start_connect(*server);
    prompt = events().next("trust-prompt");
    ASSERT_TRUE(prompt);
    decide(*prompt, "always");
    EXPECT_EQ(outcome_of(running), (Json { { "ok", "c1" } }));
    // The new fingerprint takes the place of the earlier one for this host and port.
    EXPECT_EQ(pinned(*server), fingerprint);
}

TEST_F(FtpsTrust, NameMismatchAndUnknownIssuerAskAndAnAcceptedCertificatePassesByItsFingerprint)
{
    // With the test CA trusted, each server below has at most one problem: a wrong name, an
    // unknown issuer, or none.
    FtpServer::trust_test_ca();
    test::TempDir other_ca;
    START_FTP_SERVER(other_name, FtpServerFamily::Vsftpd, FtpServerOptions { .tls = true, .cert_name = "ftp.example.test" });
    START_FTP_SERVER(untrusted, FtpServerFamily::Vsftpd, FtpServerOptions { .tls = true, .ca_dir = other_ca.str() });
    START_FTP_SERVER(trusted, FtpServerFamily::Vsftpd, FtpServerOptions { .tls = true });
    struct Case {
        FtpServer const& server;
        Json problems;
    };
    Case const cases[] = {
        { *other_name, Json::array({ "the certificate is not issued for 127.0.0.1" }) },
        { *untrusted, Json::array({ "unable to get local issuer certificate" }) },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.problems.dump());
        auto running = start_connect(c.server);
        auto prompt = events().next("trust-prompt");
        ASSERT_TRUE(prompt);
        EXPECT_EQ((*prompt)["problems"], c.problems);
        decide(*prompt, "once");
        EXPECT_EQ(outcome_of(running), (Json { { "ok", "c1" } }));
        expect_usable("c1");
    }

    // A certificate the system vouches for needs no word, and a pin elsewhere changes nothing.
    ASSERT_TRUE(pin_certificate(app().db(), trusted->host(), trusted->port(), fingerprint_of(*untrusted)));
    auto plain = start_connect(*trusted, "c2");
    EXPECT_EQ(outcome_of(plain), (Json { { "ok", "c2" } }));
    // Both prompts come from the loop, one per case.
    EXPECT_EQ(events().count("trust-prompt"), 2u);
}

}
}
