// The tests' keys, made once per build tree (tests/support/CMakeLists.txt,
// target quv_test_key_pool): PEM private keys, unencrypted, each read or copied
// by the fixtures into a process's own folder.
#ifndef QUV_TEST_SUPPORT_KEY_POOL_H
#define QUV_TEST_SUPPORT_KEY_POOL_H

#include <string>

namespace quv_test {

/// The file of the pool's key NAME (rsa2048, rsa2048-e3, rsa2048-big-e,
/// rsa2048-encrypted, rsa3072, rsa2040, ec-p256, service-signing-a,
/// service-signing-b, service-signing-other, softhsm).
inline std::string poolKeyFile(const std::string& name) {
    return std::string(QUV_TEST_KEY_POOL) + "/" + name + ".pem";
}

}  // namespace quv_test

#endif  // QUV_TEST_SUPPORT_KEY_POOL_H
