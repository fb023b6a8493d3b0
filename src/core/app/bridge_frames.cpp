/*
 * Turns message text into a request and turns outcomes and events back into text. The id taken
 * from a request is handed back to the caller, on success and on failure, so that answer_frame()
 * can put it on the reply. Outgoing values are serialized through json_text().
 */
#include "app/bridge_frames.hpp"

namespace tamsel {

std::expected<BridgeRequest, RequestFailure> parse_request(std::string_view text)
{
    // Unreadable text (including text that is not UTF-8) reads as discarded, never throws.
    Json request = Json::parse(text, nullptr, false);
    if (!request.is_object())
        return std::unexpected(RequestFailure { std::nullopt, BridgeError { std::string(k_invalid_request) } });
    // Taken before the command is checked, so that a request with a bad "cmd" still carries its
    // id. An id that is present but null counts as an id.
    std::optional<Json> id;
    if (auto found = request.find("id"); found != request.end())
        id = std::move(*found);
    auto command = request.find("cmd");
    if (command == request.end() || !command->is_string())
        return std::unexpected(RequestFailure { std::move(id), BridgeError { std::string(k_invalid_request) } });
    auto args = request.find("args");
    return BridgeRequest { std::move(id), command->get<std::string>(),
        args == request.end() ? Json::object() : std::move(*args) };
}

std::string answer_frame(std::optional<Json> id, CommandOutcome outcome)
{
    if (!outcome) {
        Json frame = Json::object();
        if (id)
            frame["id"] = std::move(*id);
        frame["error"] = error_value(outcome.error());
        return json_text(frame);
    }
    // The result's text is framed where it lies: a large listing is never copied whole again.
    std::string head = id ? "{\"id\":" + json_text(*id) + ",\"ok\":" : std::string("{\"ok\":");
    std::string text = std::move(*outcome).take_text();
    // Room for the head, the text and the closing brace, so neither insertion below reallocates.
    // With id 7 and result [1] the frame becomes {"id":7,"ok":[1]}.
    text.reserve(head.size() + text.size() + 1);
    text.insert(0, head);
    text.push_back('}');
    return text;
}

std::string event_frame(std::string_view event, Json const& payload)
{
    Json frame = Json::object();
    frame["event"] = event;
    frame["payload"] = payload;
    return json_text(frame);
}

std::string json_text(Json const& value)
{
    // The default error handler throws on text that is not UTF-8.
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}
