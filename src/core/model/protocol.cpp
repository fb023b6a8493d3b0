/*
 * Maps protocols to their lowercase texts and back. The two readers differ on unknown text: for
 * "SFTP", the stored form gives Ftp and the exact one gives nullopt.
 */
#include "model/protocol.hpp"

namespace tamsel {

std::string_view protocol_text(Protocol protocol)
{
    switch (protocol) {
    case Protocol::Sftp: return "sftp";
    case Protocol::Ftp: return "ftp";
    case Protocol::Ftps: return "ftps";
    }
    // Reached only by a value outside the enum.
    return "ftp";
}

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

}
