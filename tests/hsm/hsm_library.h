// Helpers for the library's mode-2 tests and benchmark: owners for the host
// objects and configurations for modes 1 and 2. Stores are filled with the
// test support's helpers (tests) or the public layout table (benchmark).
#ifndef QUV_TESTS_HSM_HSM_LIBRARY_H
#define QUV_TESTS_HSM_HSM_LIBRARY_H

#include "quv_mobile_signing.h"
#include "quv_signing_ptr.h"

#include <cstdint>
#include <string>
#include <vector>

namespace quv_hsm_test {

using Config = quv::ConfigPtr;
using Blob = quv::BlobPtr;

/// A configuration in mode 2 for token `token` and key `key`.
inline Config hsmConfig(std::string token, std::string key) {
    Config config(createQUVSigningConfig());
    HsmParams params{&token, &key};
    if (!config || config->setHsmParams(&params) != SIGN_OK) return nullptr;
    return config;
}

/// A configuration in mode 1 for the unencrypted PEM key file `keyFile`.
inline Config localConfig(std::string keyFile) {
    Config config(createQUVSigningConfig());
    std::string passphrase = "NOTSET";
    LocalKeyParams params{&keyFile, &passphrase};
    if (!config || config->setLocalKeyParams(&params) != SIGN_OK) return nullptr;
    return config;
}

}  // namespace quv_hsm_test

#endif  // QUV_TESTS_HSM_HSM_LIBRARY_H
