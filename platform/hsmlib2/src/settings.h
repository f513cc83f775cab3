// The layer's own settings, read from the environment of the process:
//
//   HSMLIB2_MODULE      path of the PKCS#11 module; unset or empty gives
//                       kDefaultModule.
//   HSMLIB2_PIN_SOURCE  where the user PIN is, in the style of RFC 7512's
//                       pin-source: "file:PATH" (the first line of that file)
//                       or "env:NAME" (the value of environment variable NAME),
//                       as quv/secret_source.h reads them; its descriptor
//                       forms (fd:N, -) are refused here.
//
// The PIN is read only when a token is logged in, is held in a buffer that is
// wiped when it dies, and is never printed or logged.
#ifndef HSMLIB2_SETTINGS_H
#define HSMLIB2_SETTINGS_H

#include "hsmlib2.h"
#include "quv/secret_string.h"

#include <cstddef>
#include <string>

namespace hsmlib2 {

#if defined(_WIN32)
inline constexpr const char* kDefaultModule = "softhsm2.dll";
#else
inline constexpr const char* kDefaultModule = "/usr/lib/softhsm/libsofthsm2.so";
#endif
inline constexpr const char* kModuleVariable = "HSMLIB2_MODULE";
inline constexpr const char* kPinSourceVariable = "HSMLIB2_PIN_SOURCE";
/// Longer PIN files or values are refused rather than truncated.
inline constexpr std::size_t kMaxPinLength = 256;

/// The PKCS#11 module to load.
std::string modulePath();

/// `path` and where it came from, for a cause: "/opt/hsm/lib.so
/// (HSMLIB2_MODULE)", or "... (the default: HSMLIB2_MODULE is not set)".
std::string describeModule(const std::string& path);

/// A PIN; its bytes are overwritten when it is destroyed or reassigned.
using Secret = quv::SecretString;

/// The value of HSMLIB2_PIN_SOURCE (empty when unset); not a secret.
std::string pinSourceSetting();

/// Reads the user PIN named by HSMLIB2_PIN_SOURCE into `pin`: HSM_OK, or
/// HSM_ERR_PIN_SOURCE when the setting is missing, malformed or unreadable,
/// with the reason noted (failure.h; never the setting's value itself unless
/// it has one of the forms, since a mistaken setting may be the PIN).
int32_t readUserPin(Secret& pin);

}  // namespace hsmlib2

#endif  // HSMLIB2_SETTINGS_H
