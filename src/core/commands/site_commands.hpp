#pragma once

#include "app/app_error.hpp"
#include "app/app_state.hpp"
#include "store/sites.hpp"

#include <string>
#include <vector>

namespace tamsel {

// By the names' bytes, each with its saved password.
[[nodiscard]] Result<std::vector<Site>> list_sites(AppState&);
// Replaces a site of the same id whole, its password included.
[[nodiscard]] Result<void> save_site(AppState&, Site site);
[[nodiscard]] Result<void> delete_site(AppState&, std::string id);
[[nodiscard]] Result<void> delete_password(AppState&, std::string site_id);

}
