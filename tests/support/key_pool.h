// The tests' keys, made once per build tree (tests/support/CMakeLists.txt,
// target quv_test_key_pool): PEM private keys, unencrypted, each read or copied
// by the fixtures into a process's own folder.
#ifndef QUV_TEST_SUPPORT_KEY_POOL_H
#define QUV_TEST_SUPPORT_KEY_POOL_H

#include "quv/ossl.h"

#include <openssl/pem.h>

#include <string>

namespace quv_test {

/// The file of the pool's key NAME (rsa2048, rsa2048-e3, rsa2048-big-e,
/// rsa2048-encrypted, rsa3072, rsa2040, ec-p256, service-signing-a,
/// service-signing-b, service-signing-other, softhsm).
inline std::string poolKeyFile(const std::string& name) {
    return std::string(QUV_TEST_KEY_POOL) + "/" + name + ".pem";
}

/// The pool's key NAME, read; null when its file cannot be opened or read.
inline quv::ossl::PKey readPoolKey(const std::string& name) {
    const quv::ossl::Bio in(BIO_new_file(poolKeyFile(name).c_str(), "r"));
    if (!in) return nullptr;
    return quv::ossl::PKey(PEM_read_bio_PrivateKey(in.get(), nullptr, nullptr, nullptr));
}

}  // namespace quv_test

#endif  // QUV_TEST_SUPPORT_KEY_POOL_H
