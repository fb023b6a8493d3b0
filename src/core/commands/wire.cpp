/*
 * Converts the records of the commands to and from the JSON of the bridge. Going out, to_json
 * fills an object key by key, and the ordered Json type keeps that order. Coming in, a decoder
 * checks the shape of the value, reads its fields in turn and builds the record, or fails with a
 * text that says what was expected. Folder listings take a separate path that writes their text
 * directly, so a change to the entry record has to be made in both places.
 */
#include "commands/wire.hpp"

namespace tamsel {

namespace {

Json optional_text(std::optional<std::string> const& value)
{
    return value ? Json(*value) : Json(nullptr);
}

// The records hold paths as plain strings, so PathArg serves only for decoding. An absent path
// stays absent and does not become an empty string.
std::optional<std::string> plain_text(std::optional<PathArg>&& path)
{
    if (!path)
        return std::nullopt;
    return std::move(*path);
}

// Reads the array form by position. The length is checked first, so the indexes 0 to 5 exist; null
// is accepted for x and y alone, as only they are optional.
Decoded<WindowState> decode_window_sequence(Json const& value)
{
    if (value.size() != 6)
        return std::unexpected("invalid length " + std::to_string(value.size()) + ", expected struct WindowState with 6 elements");
    TRY(auto label, decode_arg<std::string>(value[0]));
    TRY(auto x, decode_arg<std::optional<std::int32_t>>(value[1]));
    TRY(auto y, decode_arg<std::optional<std::int32_t>>(value[2]));
    TRY(auto width, decode_arg<std::uint32_t>(value[3]));
    TRY(auto height, decode_arg<std::uint32_t>(value[4]));
    TRY(auto maximized, decode_arg<bool>(value[5]));
    return WindowState { label, x, y, width, height, maximized };
}

}

Decoded<Protocol> ArgDecoder<Protocol>::decode(Json const& value)
{
    TRY(auto text, decode_arg<std::string>(value));
    auto protocol = protocol_from_text(text);
    // Unlike protocol_from_stored, this does not fall back to FTP: "SFTP" in capitals is refused
    // with this text.
    if (!protocol)
        return std::unexpected("unknown variant `" + text + "`, expected one of `sftp`, `ftp`, `ftps`");
    return *protocol;
}

void to_json(Json& json, FileEntry const& entry)
{
    json = Json::object();
    json["name"] = entry.name;
    json["path"] = entry.path;
    json["kind"] = entry_kind_text(entry.kind);
    json["size"] = entry.size ? Json(*entry.size) : Json(nullptr);
    json["modified"] = entry.modified ? Json(*entry.modified) : Json(nullptr);
    // FileEntry has no permissions, but the key is still written, here and in listing_answer.
    json["permissions"] = nullptr;
}

namespace {

// One text value in JSON, bad UTF-8 mended; `scratch` keeps its buffer from one value to the next.
void append_text(std::string& out, Json& scratch, std::string const& text)
{
    // get_ref needs a value that already holds a string, which listing_answer provides. The dump
    // adds the quotes and escapes; its replace handler puts U+FFFD in place of invalid bytes,
    // where the default one would throw.
    scratch.get_ref<std::string&>().assign(text);
    out += scratch.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// An absent number is written as null, so an unknown size stays distinct from a size of 0.
template<typename Number>
void append_number(std::string& out, std::optional<Number> number)
{
    out += number ? std::to_string(*number) : "null";
}

}

Answer listing_answer(std::vector<FileEntry> const& entries)
{
    // Room for the fixed keys and the numbers besides the names, so the text rarely grows twice.
    std::size_t estimate = 2;
    // The fixed text of an entry takes 66 characters, the quotes of name and path 4, the kind at
    // most 7 and the comma 1. That makes 78 of the 112 and leaves 34 for the two numbers. Escapes
    // can exceed the estimate, and then the string simply grows.
    for (auto const& entry : entries)
        estimate += entry.name.size() + entry.path.size() + 112;
    std::string out;
    out.reserve(estimate);
    Json scratch = std::string();
    out += '[';
    for (auto const& entry : entries) {
        // Only the opening bracket is there before the first entry, so a size above 1 means that
        // an entry precedes this one.
        if (out.size() > 1)
            out += ',';
        out += "{\"name\":";
        append_text(out, scratch, entry.name);
        out += ",\"path\":";
        append_text(out, scratch, entry.path);
        out += ",\"kind\":\"";
        // Added without escaping, since entry_kind_text gives only fixed words that need none.
        out += entry_kind_text(entry.kind);
        out += "\",\"size\":";
        append_number(out, entry.size);
        out += ",\"modified\":";
        append_number(out, entry.modified);
        out += ",\"permissions\":null}";
    }
    out += ']';
    return Answer::from_text(std::move(out));
}

void to_json(Json& json, TreeCount const& count)
{
    // Each inner pair starts with a string, which makes the library read the outer list as an
    // object and not as an array.
    json = Json { { "files", count.files }, { "folders", count.folders }, { "bytes", count.bytes } };
}

Decoded<ConnectionParams> ArgDecoder<ConnectionParams>::decode(Json const& value)
{
    if (!value.is_object())
        return std::unexpected(invalid_type(value, "struct ConnectionParams"));
    RecordReader reader(value);
    TRY(auto id, reader.required<std::string>("id"));
    TRY(auto label, reader.required<std::string>("label"));
    TRY(auto protocol, reader.required<Protocol>("protocol"));
    TRY(auto host, reader.required<std::string>("host"));
    TRY(auto port, reader.required<std::uint16_t>("port"));
    TRY(auto username, reader.required<std::string>("username"));
    TRY(auto password, reader.optional<std::string>("password"));
    TRY(auto key_path, reader.optional<PathArg>("keyPath"));
    // The values are matched to the members by position. Several neighbours are strings, so a
    // swapped pair would still compile.
    return ConnectionParams { id, label, protocol, host, port, username, password, plain_text(std::move(key_path)) };
}

void to_json(Json& json, Site const& site)
{
    json = Json::object();
    json["id"] = site.id;
    json["name"] = site.name;
    json["protocol"] = protocol_text(site.protocol);
    json["host"] = site.host;
    json["port"] = site.port;
    json["username"] = site.username;
    json["password"] = optional_text(site.password);
    json["keyPath"] = optional_text(site.key_path);
    json["folder"] = optional_text(site.folder);
    json["note"] = optional_text(site.note);
    // Only said when it holds: the record keeps its ten keys whenever the keyring is open.
    if (site.password_locked)
        json["passwordLocked"] = true;
}

// Reads the ten keys that to_json writes for every site. The passwordLocked key is not read, so a
// lock state sent along does not reach the record.
Decoded<Site> ArgDecoder<Site>::decode(Json const& value)
{
    if (!value.is_object())
        return std::unexpected(invalid_type(value, "struct Site"));
    RecordReader reader(value);
    TRY(auto id, reader.required<std::string>("id"));
    TRY(auto name, reader.required<std::string>("name"));
    TRY(auto protocol, reader.required<Protocol>("protocol"));
    TRY(auto host, reader.required<std::string>("host"));
    TRY(auto port, reader.required<std::uint16_t>("port"));
    TRY(auto username, reader.required<std::string>("username"));
    TRY(auto password, reader.optional<std::string>("password"));
    TRY(auto key_path, reader.optional<PathArg>("keyPath"));
    TRY(auto folder, reader.optional<PathArg>("folder"));
    TRY(auto note, reader.optional<std::string>("note"));
    return Site { id, name, protocol, host, port, username, password, plain_text(std::move(key_path)),
        plain_text(std::move(folder)), note };
}

void to_json(Json& json, WindowState const& state)
{
    json = Json::object();
    json["label"] = state.label;
    json["x"] = state.x ? Json(*state.x) : Json(nullptr);
    json["y"] = state.y ? Json(*state.y) : Json(nullptr);
    json["width"] = state.width;
    json["height"] = state.height;
    json["maximized"] = state.maximized;
}

Decoded<WindowState> ArgDecoder<WindowState>::decode(Json const& value)
{
    // The array form is tested first, because the object check after it would refuse an array.
    if (value.is_array())
        return decode_window_sequence(value);
    if (!value.is_object())
        return std::unexpected(invalid_type(value, "struct WindowState"));
    RecordReader reader(value);
    TRY(auto label, reader.required<std::string>("label"));
    TRY(auto x, reader.optional<std::int32_t>("x"));
    TRY(auto y, reader.optional<std::int32_t>("y"));
    TRY(auto width, reader.required<std::uint32_t>("width"));
    TRY(auto height, reader.required<std::uint32_t>("height"));
    TRY(auto maximized, reader.required<bool>("maximized"));
    return WindowState { label, x, y, width, height, maximized };
}

Decoded<TransferKind> ArgDecoder<TransferKind>::decode(Json const& value)
{
    TRY(auto text, decode_arg<std::string>(value));
    // The match is exact and case-sensitive; "Upload" ends in the error below.
    if (text == "upload")
        return TransferKind::Upload;
    if (text == "download")
        return TransferKind::Download;
    return std::unexpected("unknown variant `" + text + "`, expected `upload` or `download`");
}

}
