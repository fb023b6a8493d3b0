#pragma once

#include "model/json.hpp"

#include <string>
#include <variant>

namespace tamsel {

// What a command answers: a JSON value, or the JSON text of one written straight from its
// records. A large listing takes the second form, so that it is never held as a tree of values
// beside its text.
class Answer {
public:
    // Most commands answer a value.
    Answer(Json value)
        : m_value(std::move(value))
    {
    }
    // Text that is already JSON and UTF-8; it goes on the wire as it is.
    [[nodiscard]] static Answer from_text(std::string json_text);

    [[nodiscard]] bool is_text() const { return std::holds_alternative<std::string>(m_value); }
    // The value; the text form is parsed (for callers inside the process and for tests).
    [[nodiscard]] Json value() const;
    // The JSON text, taken out of a text answer or written from a value (mending text that is
    // not UTF-8).
    [[nodiscard]] std::string take_text() &&;

private:
    struct Text {
        std::string json;
    };
    explicit Answer(Text text)
        : m_value(std::move(text.json))
    {
    }
    std::variant<Json, std::string> m_value;
};

}
