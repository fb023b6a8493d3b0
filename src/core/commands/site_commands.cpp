/*
 * Carries the saved-site calls to the store: passes on the app's database and secret store, with
 * the caller's site or id if any, and returns the store's own result.
 */
#include "commands/site_commands.hpp"
#include "store/database.hpp"
#include "store/secret_store.hpp"

namespace tamsel {

Result<std::vector<Site>> list_sites(AppState& app)
{
    return load_sites(*app.db, *app.secrets);
}

Result<void> save_site(AppState& app, Site site)
{
    return store_site(*app.db, *app.secrets, site);
}

Result<void> delete_site(AppState& app, std::string id)
{
    return remove_site(*app.db, *app.secrets, id);
}

Result<void> delete_password(AppState& app, std::string site_id)
{
    return remove_site_password(*app.db, *app.secrets, site_id);
}

}
