// The layer's result for what a PKCS#11 module answered: one place that maps
// the module's return values (CKR_*) to the layer's results (hsmlib2.h), and
// tells which answers mean that a fresh session may succeed.
#ifndef HSMLIB2_RESULTS_H
#define HSMLIB2_RESULTS_H

#include "hsmlib2.h"
#include "pkcs11.h"

#include <cstdint>
#include <string>

namespace hsmlib2 {

/// The result of one step: the layer's result and, when the module reported
/// the failure, the module's own return value (CKR_OK otherwise).
struct Outcome {
    int32_t result;
    CK_RV rv;
};
inline Outcome success() { return {HSM_OK, CKR_OK}; }
inline Outcome failure(int32_t result) { return {result, CKR_OK}; }

/// The layer's result for a module return value.
Outcome fromModule(CK_RV rv);

/// True for the return values after which a fresh session may succeed: the
/// session, its login or the token went away.
bool sessionLost(CK_RV rv);

/// A module's return value as a person reads it: "CKR_PIN_INCORRECT
/// (0x000000A0)", or the value alone for one without a name here.
std::string returnValue(CK_RV rv);

}  // namespace hsmlib2

#endif  // HSMLIB2_RESULTS_H
