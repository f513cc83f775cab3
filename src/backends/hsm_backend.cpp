// Mode 2: the hardware security module through the hsmlib2 layer.
//
// The layer is not linked into this build yet: mode 2 fails with the mode's
// own codes and calls nothing.

#include "handlers/public_key_fetcher.h"
#include "handlers/signing_handler.h"

namespace quv {

ResultCode SigningHandler::signWithHsm() { return SIGN_ERR_SIGNING; }

ResultCode PublicKeyFetcher::fetchHsmPublicKey() { return SIGN_ERR_PUBLIC_KEY; }

}  // namespace quv
