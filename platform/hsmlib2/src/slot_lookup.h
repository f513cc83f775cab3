// Finding a token by its label among a module's slots, and reading a token's
// information. Slot lists and token information are read one call at a time
// in the process: modules fill in the token's clock with gmtime's shared
// buffer (SoftHSM2 does), and only new sessions and logins need them.
#ifndef HSMLIB2_SLOT_LOOKUP_H
#define HSMLIB2_SLOT_LOOKUP_H

#include "pkcs11.h"
#include "results.h"

#include <string>

namespace hsmlib2 {

/// The first slot, in the module's order, holding a token labelled `label`
/// (CK_TOKEN_INFO.label, 32 bytes padded with blanks), and the token's
/// information: HSM_ERR_TOKEN_NOT_FOUND when none does.
Outcome findSlot(CK_FUNCTION_LIST& p11, const std::string& label, CK_SLOT_ID& slot,
                 CK_TOKEN_INFO& info);

/// C_GetTokenInfo, one call at a time in the process.
CK_RV readTokenInfo(CK_FUNCTION_LIST& p11, CK_SLOT_ID slot, CK_TOKEN_INFO& info);

}  // namespace hsmlib2

#endif  // HSMLIB2_SLOT_LOOKUP_H
