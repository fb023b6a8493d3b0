/*
 * Converts an answer between its two forms on demand: value() parses stored text anew on each
 * call, while take_text() moves it out and so spends the answer.
 */
#include "app/answer.hpp"

namespace tamsel {

Answer Answer::from_text(std::string json_text)
{
    return Answer(Text { std::move(json_text) });
}

Json Answer::value() const
{
    if (auto const* text = std::get_if<std::string>(&m_value))
        return Json::parse(*text);
    return std::get<Json>(m_value);
}

std::string Answer::take_text() &&
{
    if (auto* text = std::get_if<std::string>(&m_value))
        return std::move(*text);
    return std::get<Json>(m_value).dump(-1, ' ', false, Json::error_handler_t::replace);
}

}
