#pragma once

#include "app/app_error.hpp"
#include "app/app_state.hpp"
#include "app/args.hpp"
#include "protocols/remote_session.hpp"

#include <optional>
#include <string>
#include <vector>

namespace tamsel {

struct Site {
    std::string id;
    std::string name;
    Protocol protocol { Protocol::Sftp };
    std::string host;
    std::uint16_t port { 0 };
    std::string username;
    std::optional<std::string> password;
    std::optional<std::string> key_path;
    std::optional<std::string> folder;
    std::optional<std::string> note;
};

void to_json(Json&, Site const&);

template<>
struct ArgDecoder<Site> {
    static Decoded<Site> decode(Json const&);
};

// Commands.
[[nodiscard]] Result<std::vector<Site>> list_sites(AppState&);
[[nodiscard]] Result<void> save_site(AppState&, Site site);
[[nodiscard]] Result<void> delete_site(AppState&, std::string id);
[[nodiscard]] Result<void> delete_password(AppState&, std::string site_id);

// Moves plaintext passwords of an older database into the secret store and clears the column.
// Without a keyring they are only loaded into memory and the column is left for a later start.
void migrate_site_passwords(Database&, SecretStore&);

}
