// The PKCS#11 modules of the process, by path: each is loaded and
// C_Initialize'd once, with OS locking, and never finalised or unloaded, since
// other sessions may still use it while the process ends. A module that
// another part of the process initialised already is shared. A module whose
// function list has an unknown version or lacks a function the layer calls is
// refused before anything is called through it. Failures are not remembered,
// so a module installed later is found by the next call.
#ifndef HSMLIB2_MODULE_REGISTRY_H
#define HSMLIB2_MODULE_REGISTRY_H

#include "pkcs11.h"

#include <cstdint>
#include <string>

namespace hsmlib2 {

/// The function list of the module at `path`, loaded and initialised at the
/// first call: HSM_OK, or HSM_ERR_MODULE. Safe from several threads.
int32_t loadedModule(const std::string& path, CK_FUNCTION_LIST*& functions);

/// True when the function list is one the layer can call: version 2.x or
/// 3.x, and every function the layer uses present.
bool usableFunctionList(const CK_FUNCTION_LIST* functions);

/// Why usableFunctionList() refuses it: "a function list of version 4.0,
/// neither 2.x nor 3.x", "a function list without C_Login".
std::string whyUnusable(const CK_FUNCTION_LIST* functions);

}  // namespace hsmlib2

#endif  // HSMLIB2_MODULE_REGISTRY_H
