#pragma once

#include "model/protocol.hpp"
#include "store/store_error.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tamsel {

class Database;
class SecretStore;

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
    // A password is saved but the keyring stayed locked (its unlock was refused): `password` is
    // empty for that reason, not because none is saved.
    bool password_locked { false };
};

// By the names' bytes, each with its password from the secret store; rows the record cannot
// hold are left out, and a failure while stepping ends the list with the rows read so far.
[[nodiscard]] StoreResult<std::vector<Site>> load_sites(Database&, SecretStore&);
// Inserts or replaces the whole site. The password goes to the secret store, never the row; when
// the row cannot be written the previous password comes back.
[[nodiscard]] StoreResult<void> store_site(Database&, SecretStore&, Site const&);
// The row and its password; an unknown id is no failure.
[[nodiscard]] StoreResult<void> remove_site(Database&, SecretStore&, std::string const& id);
[[nodiscard]] StoreResult<void> remove_site_password(Database&, SecretStore&, std::string const& site_id);

// Moves plaintext passwords of an older database into the secret store and clears the column.
// Without a keyring they are only loaded into memory and the column is left for a later start.
void migrate_site_passwords(Database&, SecretStore&);

}
