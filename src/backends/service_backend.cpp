// Mode 3: the remote signing service through the Client layer.
//
// The layer is not linked into this build yet: mode 3 fails with the mode's
// own codes and calls nothing.

#include "backends/user_permissions_fetcher.h"
#include "handlers/public_key_fetcher.h"
#include "handlers/signing_handler.h"

namespace quv {

ResultCode SigningHandler::signWithService() { return SIGN_ERR_SIGNING; }

ResultCode PublicKeyFetcher::fetchServicePublicKey() { return SIGN_ERR_PUBLIC_KEY; }

ResultCode UserPermissionsFetcher::fetchPermissions() { return SIGN_ERR_PERMISSIONS; }

}  // namespace quv
