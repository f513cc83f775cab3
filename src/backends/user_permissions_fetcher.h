// UserPermissionsFetcher: asks the signing service what the configured client
// may do (fetchUserPermissions).
#ifndef QUV_BACKENDS_USER_PERMISSIONS_FETCHER_H
#define QUV_BACKENDS_USER_PERMISSIONS_FETCHER_H

#include "quv_mobile_signing.h"

namespace quv {

class UserPermissionsFetcher {
public:
    explicit UserPermissionsFetcher(ISigningConfig* configuration) : config(configuration) {}

    /// Runs the permissions operation of the configuration's back-end (see
    /// backends/backend.h): SIGN_OK with permissionsText set, or
    /// SIGN_ERR_PERMISSIONS when the mode has none or the operation failed.
    ResultCode fetchPermissions();

    const String& getPermissionsText() const { return permissionsText; }

private:
    ISigningConfig* const config;  ///< not owned
    String permissionsText;
};

}  // namespace quv

#endif  // QUV_BACKENDS_USER_PERMISSIONS_FETCHER_H
