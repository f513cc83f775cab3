#include "backends/user_permissions_fetcher.h"

#include "backends/backend.h"

namespace quv {

ResultCode UserPermissionsFetcher::fetchPermissions() {
    const Backend* backend = backendFor(config->getMode());
    if (backend == nullptr || backend->permissions == nullptr) return SIGN_ERR_PERMISSIONS;
    return backend->permissions(*config, permissionsText) == SIGN_OK ? SIGN_OK
                                                                     : SIGN_ERR_PERMISSIONS;
}

}  // namespace quv
