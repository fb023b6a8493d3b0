#pragma once

#include <optional>
#include <string_view>

namespace tamsel {

enum class Protocol { Sftp, Ftp, Ftps };

// The wire and stored text of a protocol ("sftp", "ftp", "ftps").
[[nodiscard]] std::string_view protocol_text(Protocol);
// Reads a stored protocol column: "sftp" and "ftps" are themselves, every other text is FTP.
[[nodiscard]] Protocol protocol_from_stored(std::string_view);
// Reads a protocol exactly; nullopt for an unknown text.
[[nodiscard]] std::optional<Protocol> protocol_from_text(std::string_view);

}
