/*
 * Converts protocols, directory entries and connection parameters between their C++ types and the
 * text or JSON used outside, and puts listings in order. Incoming protocol names have two readers:
 * a lenient one that always yields a protocol, and a strict one that the JSON decoder relies on to
 * reject unknown names.
 */
#include "protocols/remote_session.hpp"

#include <algorithm>

namespace tamsel {

std::string_view protocol_text(Protocol protocol)
{
    switch (protocol) {
    case Protocol::Sftp: return "sftp";
    case Protocol::Ftp: return "ftp";
    case Protocol::Ftps: return "ftps";
    }
    return "ftp";
}

// Never fails: anything but the exact lower-case "sftp" or "ftps" becomes Ftp, "SFTP" and the
// empty string included.
Protocol protocol_from_stored(std::string_view text)
{
    if (text == "sftp")
        return Protocol::Sftp;
    if (text == "ftps")
        return Protocol::Ftps;
    return Protocol::Ftp;
}

std::optional<Protocol> protocol_from_text(std::string_view text)
{
    if (text == "sftp")
        return Protocol::Sftp;
    if (text == "ftp")
        return Protocol::Ftp;
    if (text == "ftps")
        return Protocol::Ftps;
    return std::nullopt;
}

std::string_view entry_kind_text(EntryKind kind)
{
    switch (kind) {
    case EntryKind::File: return "file";
    case EntryKind::Dir: return "dir";
    case EntryKind::Symlink: return "symlink";
    }
    return "file";
}

void to_json(Json& json, FileEntry const& entry)
{
    json = Json::object();
    json["name"] = entry.name;
    json["path"] = entry.path;
    json["kind"] = entry_kind_text(entry.kind);
    // Tests whether a size is there, not its value: an empty file gives 0, an unknown size null.
    json["size"] = entry.size ? Json(*entry.size) : Json(nullptr);
    json["modified"] = entry.modified ? Json(*entry.modified) : Json(nullptr);
    json["permissions"] = nullptr;
}

Decoded<Protocol> ArgDecoder<Protocol>::decode(Json const& value)
{
    TRY(auto text, decode_arg<std::string>(value));
    auto protocol = protocol_from_text(text);
    if (!protocol)
        return std::unexpected("unknown variant `" + text + "`, expected one of `sftp`, `ftp`, `ftps`");
    return *protocol;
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
    // Optional here for every protocol; open_session() is what turns away FTP and FTPS without a
    // password.
    TRY(auto password, reader.optional<std::string>("password"));
    TRY(auto key_path, reader.optional<std::string>("keyPath"));
    // Filled by position, and several neighbours are strings, so a swapped pair would still
    // compile.
    return ConnectionParams { id, label, protocol, host, port, username, password, key_path };
}

// Only Dir counts as a folder, so links sort among the files. Folders z and B with file a come out
// as B, z, a; equal names of the same group keep their order.
void sort_dirs_first(std::vector<FileEntry>& entries)
{
    // std::string compares as unsigned bytes (char_traits<char>::compare uses memcmp semantics).
    std::stable_sort(entries.begin(), entries.end(), [](FileEntry const& a, FileEntry const& b) {
        bool a_dir = a.kind == EntryKind::Dir;
        bool b_dir = b.kind == EntryKind::Dir;
        if (a_dir != b_dir)
            return a_dir;
        return a.name < b.name;
    });
}

}
