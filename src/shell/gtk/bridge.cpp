/*
 * Joins the page's JavaScript to the host. A call from the page travels as JSON text over the
 * script message channel, and a PendingReply keeps WebKit's reply open until the host answers,
 * from the main thread or by way of answer_from_any_thread. Events go the other way: deliver_event
 * calls the function the injected script left on the window, which parses the payload and runs the
 * listeners. A listener that throws is logged and does not stop the others.
 */
#include "gtk/bridge.hpp"
#include "app/checks.hpp"
#include "gtk/main_thread.hpp"


namespace tamsel {

namespace {

// Runs at document start in the top frame of our own pages only. The channel is captured before
// any page script runs; the answer's text is parsed here so that the page sees the error value
// itself (an AppError object or a bridge string), never a wrapped Error.
constexpr char const* k_bridge_script = R"JS((() => {
  'use strict';
  if (window.tamselBridge) return;
  const channel = window.webkit.messageHandlers.tamsel;
  const NO_ANSWER = 'no answer from Tamsel';
  const listeners = new Map();

  function settle(text) {
    let answer;
    try {
      answer = JSON.parse(text);
    } catch {
      throw NO_ANSWER;
    }
    if (answer === null || typeof answer !== 'object') throw NO_ANSWER;
    if (Object.hasOwn(answer, 'error')) throw answer.error;
    return answer.ok ?? null;
  }

  function invoke(cmd, args = {}) {
    let request;
    try {
      request = JSON.stringify({ cmd, args: args ?? {} });
    } catch (err) {
      return Promise.reject(`invalid args for command ${cmd}: ${err?.message ?? err}`);
    }
    return channel.postMessage(request).then(
      (text) => settle(typeof text === 'string' ? text : ''),
      (err) => { throw String(err?.message ?? err); });
  }

  function listen(event, handler) {
    if (typeof handler !== 'function') throw new TypeError('listen needs a handler function');
    let handlers = listeners.get(event);
    if (!handlers) listeners.set(event, (handlers = new Set()));
    const entry = (payload) => handler(payload);
    handlers.add(entry);
    return () => { handlers.delete(entry); };
  }

  function deliver(event, payloadText) {
    const handlers = listeners.get(event);
    if (!handlers || handlers.size === 0) return;
    let payload;
    try {
      payload = JSON.parse(payloadText);
    } catch {
      console.error(`tamselBridge: unreadable ${event} payload`);
      return;
    }
    for (const handler of [...handlers]) {
      try {
        handler(payload);
      } catch (err) {
        console.error(`tamselBridge: ${event} handler failed`, err);
      }
    }
  }

  Object.defineProperty(window, 'tamselBridge', { value: Object.freeze({ invoke, listen }) });
  Object.defineProperty(window, '__tamselDeliver', { value: deliver });
})();
)JS";

// The names event and payload are the keys of the dictionary built in deliver_event. The "?."
// turns the call into nothing in a document where the bridge script did not run.
constexpr char const* k_deliver_body = "window.__tamselDeliver?.(event, payload);";

// What an unanswered call gets; normally unreachable, since the dispatcher answers every call.
constexpr char const* k_dropped_answer = R"({"error":"the call was dropped without an answer"})";

}

WebKitUserContentManager* make_bridge_content_manager()
{
    WebKitUserContentManager* manager = webkit_user_content_manager_new();
    // Limits the injection to app pages. The list has to end with a null pointer.
    char const* const allow_list[] = { "tamsel://app/*", nullptr };
    WebKitUserScript* script = webkit_user_script_new(k_bridge_script, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
    webkit_user_content_manager_add_script(manager, script);
    // The manager holds its own reference to the script, so ours is dropped here.
    webkit_user_script_unref(script);
    // The null world name means the page's own script world, where the injected script runs and
    // looks for the handler.
    webkit_user_content_manager_register_script_message_handler_with_reply(manager, k_bridge_channel, nullptr);
    return manager;
}

// Takes a reference on both objects, because the call is often answered after the signal handler
// that received them has returned. The destructor gives both back.
PendingReply::PendingReply(WebKitScriptMessageReply* reply, JSCContext* context)
    : m_reply(webkit_script_message_reply_ref(reply))
    , m_context(JSC_CONTEXT(g_object_ref(context)))
{
}

PendingReply::Handle PendingReply::hold(WebKitScriptMessageReply* reply, JSCContext* context)
{
    // The last handle may be let go on another thread, while the destructor may call answer, which
    // asserts the main thread. The deleter therefore hands the delete to main_thread::run.
    return Handle(new PendingReply(reply, context), [](PendingReply* pending) {
        main_thread::run([pending] { delete pending; });
    });
}

PendingReply::~PendingReply()
{
    // A call dropped without an answer still settles the page's promise. This has to come before
    // the releases below, since answer uses both objects.
    if (!m_answered)
        answer(k_dropped_answer);
    webkit_script_message_reply_unref(m_reply);
    g_object_unref(m_context);
}

void PendingReply::answer(std::string const& answer_json)
{
    TAMSEL_ASSERT(main_thread::is_current());
    // The first answer wins and later ones are ignored, so WebKit's reply is used at most once.
    if (m_answered)
        return;
    m_answered = true;
    JSCValue* value = jsc_value_new_string(m_context, answer_json.c_str());
    webkit_script_message_reply_return_value(m_reply, value);
    g_object_unref(value);
}

void answer_from_any_thread(PendingReply::Handle const& reply, CommandOutcome outcome)
{
    // The capture builds the text on the calling thread, before the main thread is involved. The
    // copied handle keeps the call open until the lambda has run.
    main_thread::run([reply, text = answer_frame(std::nullopt, std::move(outcome))] { reply->answer(text); });
}

void deliver_event(WebKitWebView* view, std::string const& event, std::string const& payload_json)
{
    GVariantBuilder arguments;
    // The strings travel as named arguments instead of being pasted into the script, so quotes or
    // line breaks in the payload need no escaping. Builder and call take over the floating
    // variants, so nothing is released here.
    g_variant_builder_init(&arguments, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&arguments, "{sv}", "event", g_variant_new_string(event.c_str()));
    g_variant_builder_add(&arguments, "{sv}", "payload", g_variant_new_string(payload_json.c_str()));
    // Runs in the page's own script world, where __tamselDeliver is defined. No callback is given,
    // so a failure in the page is not reported back.
    webkit_web_view_call_async_javascript_function(view, k_deliver_body, -1, g_variant_builder_end(&arguments),
        nullptr, nullptr, nullptr, nullptr, nullptr);
}

}
