#pragma once

#include "app/app_error.hpp"
#include "app/bridge_frames.hpp"
#include "model/json.hpp"

#include <webkit2/webkit2.h>

#include <memory>
#include <string>
#include <string_view>

namespace tamsel {

// The page's side of the bridge, injected before any page script runs:
// window.tamselBridge = { invoke(cmd, args) -> Promise, listen(event, handler) -> unlisten }.
// A call is one script message whose reply is the answer's JSON text, {"ok": ...} or {"error": ...}.
inline constexpr char const* k_bridge_channel = "tamsel";

// A user content manager carrying the bridge script and its message channel; the caller owns it.
[[nodiscard]] WebKitUserContentManager* make_bridge_content_manager();

// The answer to one call. Used and destroyed on the main thread only; an answer computed on
// another thread travels there (answer_from_any_thread).
class PendingReply {
public:
    using Handle = std::shared_ptr<PendingReply>;

    // Holds the call open until answered; the handle may be copied to any thread, and its last
    // copy is released on the main thread.
    [[nodiscard]] static Handle hold(WebKitScriptMessageReply*, JSCContext*);

    ~PendingReply();
    PendingReply(PendingReply const&) = delete;
    PendingReply& operator=(PendingReply const&) = delete;

    void answer(std::string const& answer_json);
    void answer_ok(Json value) { answer(answer_frame(std::nullopt, std::move(value))); }
    void answer_error(CommandError error) { answer(answer_frame(std::nullopt, std::unexpected(std::move(error)))); }

private:
    PendingReply(WebKitScriptMessageReply*, JSCContext*);

    WebKitScriptMessageReply* m_reply;
    JSCContext* m_context;
    bool m_answered { false };
};

// Answers from whatever thread the outcome arrived on; the JSON text is made there.
void answer_from_any_thread(PendingReply::Handle const&, CommandOutcome);

// Hands an event to the page's listeners; payload_json is the payload's JSON text.
void deliver_event(WebKitWebView*, std::string const& event, std::string const& payload_json);

}
