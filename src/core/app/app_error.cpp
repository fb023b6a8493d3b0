/*
 * Gives failures their wire form: error_value sends an AppError through to_json, yielding for
 * example {"notFound": "no such file"}, and turns a BridgeError into a bare string.
 */
#include "app/app_error.hpp"

namespace tamsel {

std::string_view error_kind_text(ErrorKind kind)
{
    switch (kind) {
    case ErrorKind::NotFound: return "notFound";
    case ErrorKind::AuthFailed: return "authFailed";
    case ErrorKind::Io: return "io";
    case ErrorKind::Protocol: return "protocol";
    case ErrorKind::InvalidInput: return "invalidInput";
    case ErrorKind::AlreadyExists: return "alreadyExists";
    case ErrorKind::Internal: return "internal";
    }
    // Reached only by a value outside the enum, since each enumerator returns above.
    return "internal";
}

void to_json(Json& json, AppError const& error)
{
    json = Json::object();
    json[std::string(error_kind_text(error.kind))] = error.message;
}

Json error_value(CommandError const& error)
{
    if (auto const* app_error = std::get_if<AppError>(&error))
        return Json(*app_error);
    return Json(std::get<BridgeError>(error).text);
}

}
