// What every signing mode promises a host, as one suite of tests that each
// mode's test program runs against its own key source with one line:
//
//   INSTANTIATE_TEST_SUITE_P(LocalKey, ModeContract, testing::Values(ModeUnderTest{...}));
//
// A raw signature verifies with the mode's public key, a header's fields 16,
// 17 and 18 are that key and its signature over the signed bytes, the public
// key is the key's PKCS#1 DER, and eight threads signing at once all verify.
// Nothing of it prints on standard output.
#ifndef QUV_TESTS_CONTRACT_MODE_CONTRACT_H
#define QUV_TESTS_CONTRACT_MODE_CONTRACT_H

#include "quv_signing_ptr.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

namespace quv_test {

/// One mode as its test program sets it up. The functions are called while
/// the tests run (after the program's environments have made keys, tokens
/// or services).
struct ModeUnderTest {
    const char* name;
    /// A new configuration in the mode, ready to sign.
    std::function<quv::ConfigPtr()> config;
    /// The PEM (SubjectPublicKeyInfo) public key the mode signs with.
    std::function<std::string()> publicPem;
    /// The same key as PKCS#1 RSAPublicKey DER (RSA-2048, exponent 65537).
    std::function<std::vector<std::uint8_t>()> publicDer;
    /// The longest data signed in one call (the service's limit, say).
    std::size_t largestData = 4096;

    friend void PrintTo(const ModeUnderTest& mode, std::ostream* os) { *os << mode.name; }
};

class ModeContract : public testing::TestWithParam<ModeUnderTest> {};

}  // namespace quv_test

#endif  // QUV_TESTS_CONTRACT_MODE_CONTRACT_H
