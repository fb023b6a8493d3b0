// Host keys the user is asked about: "connect" against a real sshd waits on "trust-prompt" and
// goes on, or not, with the answer "answer_trust_prompt" gives; known_hosts changes only as the
// answer says, in the form OpenSSH's own tools read.
#include "app/prompt_broker.hpp"
#include "commands/remote_commands.hpp"
#include "protocols/connection_registry.hpp"
#include "support/programs.hpp"
#include "support/prompt_events.hpp"
#include "support/sshd.hpp"
#include "support/test_app.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <future>

namespace tamsel {
namespace {

using namespace std::chrono_literals;
using test::read_file;
using test::write_file;

// Error a refused key gives. Tests compare the whole object, so the variant name "internal"
// matters as much as the text.
Json not_trusted() { return Json { { "internal", "SSH host key not trusted" } }; }

// A connect blocks until its trust question is answered, so it runs on a second thread while the
// test thread reads the prompt from the event log, answers it, and then collects the outcome. An
// answer sent from the thread that connects would come too late.
class SftpTrust : public test::SshTest {
protected:
    void SetUp() override
    {
        test::SshTest::SetUp();
        m_app = std::make_unique<test::TestApp>();
        // The emitter keeps `this` and writes to m_events for as long as the app may raise events,
        // so the app has to be gone before the fixture is.
        m_app->app().prompts->set_emitter([this](std::string_view event, Json payload) { m_events.record(event, std::move(payload)); });
    }
    void TearDown() override
    {
        // The app goes first, while the server and home that the base class set up are still there
        // for any connection it has open.
        m_app.reset();
        test::SshTest::TearDown();
    }

    test::TestApp& app() { return *m_app; }
    test::EventLog& events() { return m_events; }

    // Password login to a server on the loopback address; the port tells two servers apart. The id
    // doubles as the label and is what a successful connect returns.
    static Json params(test::SshServer const& at, std::string const& id)
    {
        return Json { { "id", id }, { "label", id }, { "protocol", "sftp" }, { "host", "127.0.0.1" }, { "port", at.port() },
            { "username", at.user() }, { "password", at.password() }, { "keyPath", nullptr } };
    }
    // "connect" on a thread of its own: it waits for the answer this test gives.
    std::future<CommandOutcome> start_connect(test::SshServer const& at, std::string const& id = "c1")
    {
        // launch::async forces a real thread; a deferred call would not start before get() and no
        // prompt would come. The parameters are copied into the lambda because the caller's
        // references may end first. The future's destructor waits for the call, so a test that
        // leaves early on an ASSERT still joins its connect before TearDown drops the app.
        return std::async(std::launch::async, [this, p = params(at, id)] { return app().call("connect", { { "params", p } }); });
    }
    // Turns either result into one comparable value: { "ok": "c1" } on success, { "error": {
    // "internal": "..." } } on failure. get() empties the future, so call this once for each
    // attempt.
    static Json outcome_of(std::future<CommandOutcome>& running)
    {
        // An attempt that hangs gives a plain string, which equals none of the expected objects,
        // so the comparison fails and prints it.
        if (running.wait_for(60s) != std::future_status::ready)
            return "still running";
        auto outcome = running.get();
        return outcome ? Json { { "ok", outcome->value() } } : Json { { "error", error_value(outcome.error()) } };
    }
    // The ASSERT leaves this helper and not the calling test, which goes on to its next line with
    // the failure recorded.
    void decide(Json const& prompt, std::string const& decision)
    {
        auto outcome = app().call("answer_trust_prompt", { { "promptId", prompt["promptId"] }, { "decision", decision } });
        ASSERT_TRUE(outcome) << error_value(outcome.error()).dump();
    }

    static std::string line_of(test::SshServer const& at, std::string const& key)
    {
        return "[127.0.0.1]:" + std::to_string(at.port()) + " ssh-ed25519 " + key;
    }
    // The exact line the app appends for a trusted key, with its own comment field and line end;
    // tests compare the file byte for byte.
    static std::string added_line(test::SshServer const& at) { return line_of(at, at.host_key_base64()) + " tamsel\n"; }

    // What `ssh-keygen -l` prints for the server's key: its fingerprint and, with -v, its randomart.
    static std::pair<std::string, std::string> openssh_view(test::SshServer const& at)
    {
        auto run = test::run_program({ "/usr/bin/ssh-keygen", "-lv", "-E", "sha256", "-f", at.host_key().string() });
        EXPECT_EQ(run.status, 0) << run.err;
        auto first_line_end = run.out.find('\n');
        auto head = run.out.substr(0, first_line_end);
        // The first line reads like "256 SHA256:abc name (ED25519)". Cutting from the marker and
        // then at the next space leaves "SHA256:abc".
        auto fingerprint = head.substr(head.find("SHA256:"));
        fingerprint = fingerprint.substr(0, fingerprint.find(' '));
        auto art = run.out.substr(first_line_end + 1);
        // The prompt carries the randomart without a final line end, so the tool's is dropped
        // before comparing.
        while (art.ends_with('\n'))
            art.pop_back();
        return { fingerprint, art };
    }

private:
    test::EventLog m_events;
    std::unique_ptr<test::TestApp> m_app;
};

TEST_F(SftpTrust, ANewHostKeyIsShownAsOpenSshShowsIt)
{
    auto running = start_connect(server());
    auto prompt = events().next("trust-prompt");
    ASSERT_TRUE(prompt);
    auto [fingerprint, art] = openssh_view(server());
    EXPECT_EQ((*prompt)["kind"], "ssh-host-key");
    EXPECT_EQ((*prompt)["connectionId"], "c1");
    EXPECT_EQ((*prompt)["host"], "127.0.0.1");
    EXPECT_EQ((*prompt)["port"], server().port());
    EXPECT_EQ((*prompt)["keyType"], "ssh-ed25519");
    EXPECT_EQ((*prompt)["fingerprint"], fingerprint);
    EXPECT_EQ((*prompt)["randomart"], art);
    EXPECT_EQ((*prompt)["changed"], false);
    EXPECT_EQ((*prompt)["previousFingerprint"], Json(nullptr));
    // The checks above are EXPECTs, so a mismatch still reaches this answer and the connect thread
    // is not left waiting.
    decide(*prompt, "reject");
    EXPECT_EQ(outcome_of(running), (Json { { "error", not_trusted() } }));
}

TEST_F(SftpTrust, TheAnswerDecidesWhatKnownHostsKeeps)
{
    struct Case {
        char const* decision;
        Json outcome;
        bool recorded;     // known_hosts holds the key afterwards
    };
    Case const cases[] = {
        { "always", { { "ok", "c1" } }, true },
        { "once", { { "ok", "c1" } }, false },
        { "reject", { { "error", not_trusted() } }, false },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.decision);
        // A new home for each case, or the key recorded by "always" would keep the later cases
        // from being asked at all.
        test::ClientHome fresh;
        auto running = start_connect(server());
        auto prompt = events().next("trust-prompt");
        ASSERT_TRUE(prompt);
        decide(*prompt, c.decision);
        EXPECT_EQ(outcome_of(running), c.outcome);
        // A missing file counts as an empty one: an answer that records nothing may leave either.
        EXPECT_EQ(std::filesystem::exists(fresh.known_hosts()) ? read_file(fresh.known_hosts()) : "",
            c.recorded ? added_line(server()) : "");
        auto closed = events().next("trust-prompt-closed");
        ASSERT_TRUE(closed);
        EXPECT_EQ((*closed)["promptId"], (*prompt)["promptId"]);
        // An answered prompt's id is spent, so a late second answer cannot turn "once" or "reject"
        // into "always".
        EXPECT_EQ(app().error("answer_trust_prompt", { { "promptId", (*prompt)["promptId"] }, { "decision", "always" } }),
            (Json { { "notFound", "prompt not found" } }));

        // Trusted always: the next connection asks nothing. Otherwise it asks again.
        auto again = start_connect(server(), "c2");
        if (c.recorded) {
            EXPECT_EQ(outcome_of(again), (Json { { "ok", "c2" } }));
        } else {
            // After "once" the key is still unknown to the next connection, just as after
            // "reject".
            auto asked = events().next("trust-prompt");
            ASSERT_TRUE(asked);
            decide(*asked, "reject");
            EXPECT_EQ(outcome_of(again), (Json { { "error", not_trusted() } }));
        }
    }
}

TEST_F(SftpTrust, AnAnswerTheQuestionDoesNotOfferIsRefusedAndTheQuestionStays)
{
    auto running = start_connect(server());
    auto prompt = events().next("trust-prompt");
    ASSERT_TRUE(prompt);
    // "replace" is a real answer, but to the question about a changed key; this key is new.
    for (auto const* wrong : { "replace", "yes", "" }) {
        auto refused = app().error("answer_trust_prompt", { { "promptId", (*prompt)["promptId"] }, { "decision", wrong } });
        EXPECT_TRUE(refused.contains("invalidInput")) << refused.dump();
    }
    // An unknown id is reported as not found, where a wrong decision for a known id is invalid
    // input.
    EXPECT_EQ(app().error("answer_trust_prompt", { { "promptId", "no-such-prompt" }, { "decision", "once" } }),
        (Json { { "notFound", "prompt not found" } }));
    // None of the refused answers used up the question, so the valid one below still gets through.
    EXPECT_EQ(app().app().prompts->waiting(), 1u);
    decide(*prompt, "once");
    EXPECT_EQ(outcome_of(running), (Json { { "ok", "c1" } }));
}

TEST_F(SftpTrust, NoAnswerInTimeAndAbandonedQuestionsAreRefusals)
{
    // Nobody to ask at all: refused at once.
    app().app().prompts->set_emitter({});
    auto alone = start_connect(server());
    EXPECT_EQ(outcome_of(alone), (Json { { "error", not_trusted() } }));
    // The same emitter as in SetUp goes back in, since the parts below wait for its events.
    app().app().prompts->set_emitter([this](std::string_view event, Json payload) { events().record(event, std::move(payload)); });

    // Nobody answers in time.
    app().app().prompts->limit_waits(1s);
    auto unanswered = start_connect(server());
    ASSERT_TRUE(events().next("trust-prompt"));
    // Running out of time ends in the same error as a "reject", so the caller sees one kind of
    // refusal.
    EXPECT_EQ(outcome_of(unanswered), (Json { { "error", not_trusted() } }));
    ASSERT_TRUE(events().next("trust-prompt-closed"));
    app().app().prompts->limit_waits(60s);

    // The attempt is given up (the disconnect of its id), or the pages go away.
    for (bool everyone : { false, true }) {
        SCOPED_TRACE(everyone ? "every page gone" : "connection given up");
        auto running = start_connect(server());
        ASSERT_TRUE(events().next("trust-prompt"));
        // The two ways differ in reach: abandon_all names no connection, while the disconnect
        // finds the waiting question through the id of a connection that is not open yet.
        if (everyone)
            app().app().prompts->abandon_all();
        else
            app().ok("disconnect", { { "connectionId", "c1" } });
        EXPECT_EQ(outcome_of(running), (Json { { "error", not_trusted() } }));
        ASSERT_TRUE(events().next("trust-prompt-closed"));
    }
    // None of the four refusals above may even create the file.
    EXPECT_FALSE(std::filesystem::exists(home().known_hosts()));
}

TEST_F(SftpTrust, ACancelOrAQuitEndsTheWaitAtOnce)
{
    // Either ends the attempt well before the answer's time limit (longer than outcome_of waits).
    struct Case {
        char const* what;
        std::function<void()> end;
    };
    Case const cases[] = {
        { "cancel_connect", [this] { app().ok("cancel_connect", { { "connectionId", "c1" } }); } },
        // Last: after it nothing connects any more, as when the host quits.
        { "interrupt of every connection", [this] { app().app().connections->interrupt_all(); } },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        auto running = start_connect(server());
        auto prompt = events().next("trust-prompt");
        ASSERT_TRUE(prompt);
        c.end();
        // Here the connection itself is ended, so the error speaks of a closed connection and not
        // of an untrusted key, unlike a disconnect during the question.
        EXPECT_EQ(outcome_of(running), (Json { { "error", { { "internal", "SSH handshake failed: the connection was closed" } } } }));
        auto closed = events().next("trust-prompt-closed");
        ASSERT_TRUE(closed);
        EXPECT_EQ((*closed)["promptId"], (*prompt)["promptId"]);
        // The ended attempt must take its question with it; one left behind could still be
        // answered for a connection that is gone.
        EXPECT_EQ(app().app().prompts->waiting(), 0u);
    }
    EXPECT_FALSE(std::filesystem::exists(home().known_hosts()));
}

TEST_F(SftpTrust, AReopenedConnectionMeetsTheSameChecks)
{
    auto running = start_connect(server());
    auto prompt = events().next("trust-prompt");
    ASSERT_TRUE(prompt);
    decide(*prompt, "always");
    ASSERT_EQ(outcome_of(running), (Json { { "ok", "c1" } }));
    app().ok("reconnect", { { "connectionId", "c1" } });
    // Still the one prompt from the first connect: the reopen found the recorded key and asked
    // nothing.
    EXPECT_EQ(events().count("trust-prompt"), 1u);

    // known_hosts now names another key for the server: the reopen asks, and a refusal fails it.
    std::string const changed = line_of(server(), test::foreign_host_key_base64()) + "\n";
    write_file(home().known_hosts(), changed);
    // This reopen will ask, so like a connect it needs its own thread while the test answers.
    auto reopening = std::async(std::launch::async, [this] { return app().call("reconnect", { { "connectionId", "c1" } }); });
    auto asked = events().next("trust-prompt");
    ASSERT_TRUE(asked);
    EXPECT_EQ((*asked)["changed"], true);
    EXPECT_EQ((*asked)["connectionId"], "c1");
    decide(*asked, "reject");
    auto outcome = outcome_of(reopening);
    // The reopen puts its own prefix before the mismatch message. The match stops after the first
    // line, leaving the details that follow free to vary.
    EXPECT_TRUE(outcome["error"]["internal"].get<std::string>().starts_with(
        std::string(k_reconnect_failed) + ": SSH host key mismatch for 127.0.0.1!\n"))
        << outcome.dump();
    EXPECT_EQ(read_file(home().known_hosts()), changed);
}

TEST_F(SftpTrust, TheAcceptPreferenceTrustsNewKeysButNeverAChangedOne)
{
    app().ok("set_pref", { { "key", "trust_new_hosts" }, { "value", "accept" } });
    auto first = start_connect(server());
    EXPECT_EQ(outcome_of(first), (Json { { "ok", "c1" } }));
    // Accepting by preference writes the same line as an "always" answer.
    EXPECT_EQ(read_file(home().known_hosts()), added_line(server()));
    EXPECT_EQ(events().count("trust-prompt"), 0u);

    std::string const changed = line_of(server(), test::foreign_host_key_base64()) + "\n";
    write_file(home().known_hosts(), changed);
    auto second = start_connect(server(), "c2");
    // The preference is still "accept", yet a key that contradicts known_hosts brings up the
    // question.
    auto prompt = events().next("trust-prompt");
    ASSERT_TRUE(prompt);
    EXPECT_EQ((*prompt)["changed"], true);
    decide(*prompt, "reject");
    auto outcome = outcome_of(second);
    EXPECT_TRUE(outcome["error"]["internal"].get<std::string>().starts_with("SSH host key mismatch for 127.0.0.1!\n"))
        << outcome.dump();
    EXPECT_EQ(read_file(home().known_hosts()), changed);
}

TEST_F(SftpTrust, AChangedKeyIsReplacedOnlyWhenTheUserSaysSoAsSshKeygenWould)
{
    // Every entry below holds this same key, so removal has to go by host and port: the
    // build.example.org line must survive although its key is the stale one.
    std::string const foreign = test::foreign_host_key_base64();
    std::string const port = std::to_string(server().port());
    // Other hosts, comments, a marker line and a line without the port stay; the stale entries
    // for this host and port go, whether plain, in a list, or hashed.
    std::string const before = "# my servers\n"
                               "build.example.org ssh-ed25519 "
        + foreign + "\n" + line_of(server(), foreign) + " old\n" + "other.example.org,[127.0.0.1]:" + port
        + " ssh-ed25519 " + foreign + "\n" + "@cert-authority [127.0.0.1]:" + port + " ssh-ed25519 " + foreign + "\n";

    for (auto const* decision : { "reject", "replace" }) {
        SCOPED_TRACE(decision);
        test::ClientHome fresh;
        write_file(fresh.known_hosts(), before);
        // A hashed entry for the same host and port, as `ssh-keygen -H` writes them.
        auto hashed_source = fresh.path() / "hashed";
        // ssh-keygen -H hashes the file in place and leaves the plain original beside it as
        // "hashed.old", which is used further down.
        write_file(hashed_source, line_of(server(), foreign) + "\n");
        auto hashing = test::run_program({ "/usr/bin/ssh-keygen", "-H", "-f", hashed_source.string() });
        ASSERT_EQ(hashing.status, 0) << hashing.err;
        write_file(fresh.known_hosts(), before + read_file(hashed_source));
        // Both outcomes are measured against this snapshot: "reject" must leave it untouched,
        // "replace" must keep it as the backup.
        auto const file_before = read_file(fresh.known_hosts());

        auto running = start_connect(server());
        auto prompt = events().next("trust-prompt");
        ASSERT_TRUE(prompt);
        EXPECT_EQ((*prompt)["changed"], true);
        // The plain line left in "hashed.old" names the foreign key, so OpenSSH's fingerprint of
        // it is the one the prompt must give as the previous key.
        auto blob = test::run_program({ "/usr/bin/ssh-keygen", "-l", "-E", "sha256", "-f", hashed_source.string() + ".old" });
        EXPECT_NE(blob.out.find((*prompt)["previousFingerprint"].get<std::string>()), std::string::npos) << blob.out;
        // "always" belongs to new keys. For a changed key it is refused and the question stays
        // open for the real decision below.
        auto offered = app().error("answer_trust_prompt", { { "promptId", (*prompt)["promptId"] }, { "decision", "always" } });
        EXPECT_TRUE(offered.contains("invalidInput")) << offered.dump();
        decide(*prompt, decision);
        auto outcome = outcome_of(running);

        if (std::string_view(decision) == "reject") {
            EXPECT_TRUE(outcome["error"]["internal"].get<std::string>().starts_with("SSH host key mismatch")) << outcome.dump();
            EXPECT_EQ(read_file(fresh.known_hosts()), file_before);
            // A backup appears only with a rewrite, so a refusal leaves none.
            EXPECT_FALSE(std::filesystem::exists(fresh.known_hosts().string() + ".old"));
            continue;
        }
        EXPECT_EQ(outcome, (Json { { "ok", "c1" } }));
        // ssh-keygen -R on a copy of the old file, then our line: the same file.
        auto expected = fresh.path() / "expected";
        write_file(expected, file_before);
        auto removed = test::run_program({ "/usr/bin/ssh-keygen", "-R", "[127.0.0.1]:" + port, "-f", expected.string() });
        ASSERT_EQ(removed.status, 0) << removed.err;
        EXPECT_EQ(read_file(fresh.known_hosts()), read_file(expected) + added_line(server()));
        // The backup is the complete file from before, under the same ".old" name that ssh-keygen
        // uses.
        EXPECT_EQ(read_file(fresh.known_hosts().string() + ".old"), file_before);
        auto found = test::run_program({ "/usr/bin/ssh-keygen", "-F", "[127.0.0.1]:" + port, "-f", fresh.known_hosts().string() });
        EXPECT_EQ(found.status, 0);
        EXPECT_NE(found.out.find(server().host_key_base64()), std::string::npos) << found.out;
        // Only the marker line, which ssh-keygen keeps too, still names the old key.
        EXPECT_EQ(found.out.find("\n" + line_of(server(), foreign)), std::string::npos) << found.out;

        // The replaced key is simply known now.
        auto again = start_connect(server(), "c2");
        EXPECT_EQ(outcome_of(again), (Json { { "ok", "c2" } }));
    }
}

TEST_F(SftpTrust, TwoPortsOfOneHostAreAskedAboutApart)
{
    test::SshServer other;
    for (auto* at : { &server(), &other }) {
        // The port in the id keeps the two connections apart, as both have the same host.
        auto running = start_connect(*at, "c" + std::to_string(at->port()));
        auto prompt = events().next("trust-prompt");
        ASSERT_TRUE(prompt);
        EXPECT_EQ((*prompt)["port"], at->port());
        EXPECT_EQ((*prompt)["fingerprint"], openssh_view(*at).first);
        decide(*prompt, "always");
        EXPECT_TRUE(outcome_of(running).contains("ok"));
    }
    // Trusting the second port appends to the file and leaves the first entry alone, so the lines
    // stand in the order of the loop.
    EXPECT_EQ(read_file(home().known_hosts()), added_line(server()) + added_line(other));
    for (auto* at : { &server(), &other }) {
        auto name = "[127.0.0.1]:" + std::to_string(at->port());
        auto found = test::run_program({ "/usr/bin/ssh-keygen", "-F", name, "-f", home().known_hosts().string() });
        EXPECT_EQ(found.status, 0) << name;
        EXPECT_NE(found.out.find(name + " ssh-ed25519 " + at->host_key_base64()), std::string::npos) << found.out;
        auto again = start_connect(*at, "again");
        EXPECT_TRUE(outcome_of(again).contains("ok"));
    }
    // One question for each port; the two later connects found their keys recorded.
    EXPECT_EQ(events().count("trust-prompt"), 2u);
}

}
}
