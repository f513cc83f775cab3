/*
 * Runs one set of checks against each signing mode it is given as a test parameter, so that modes
 * can differ inside but not in what a caller gets. The parameter supplies a configuration and,
 * separately, the public key the results must match. Small wrappers call the library with
 * prefilled, oversized buffers and hand back the result code with the output, leaving the
 * judgement to the tests. Raw signatures, headers and exported keys are checked alone first, then
 * all three together from several threads.
 */
#include "mode_contract.h"

#include "header_fixture.h"
#include "result_code.h"
#include "test_keys.h"
#include "threads.h"

#include <algorithm>

namespace quv_test {
namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t kGuard = 64;
// Preset length: a call that reports success without setting the length fails the comparison with
// 256 or 270.
constexpr std::uint32_t kUntouched = 0xDEADBEEF;

struct Raw {
    ResultCode rc;
    Bytes signature;  // the 256 bytes the call may write
    std::uint32_t length;
    bool guardIntact;  // nothing written past the 256 bytes
};

// The buffer is 320 bytes of 0xCC, of which the call may change the first 256; the other 64 must
// come back as they were.
Raw sign(ISigningConfig* config, const Bytes& data) {
    Bytes buffer(256 + kGuard, 0xCC);
    std::uint32_t length = kUntouched;
    const ResultCode rc = getSignatureDataToSign(config, data.data(),
                                                 static_cast<std::uint32_t>(data.size()),
                                                 buffer.data(), &length);
    // Compared before the resize below, which cuts the guard bytes off.
    const bool intact = Bytes(buffer.begin() + 256, buffer.end()) == Bytes(kGuard, 0xCC);
    buffer.resize(256);
    return {rc, buffer, length, intact};
}

struct Key {
    ResultCode rc;
    Bytes der;
    std::uint32_t length;
};

Key publicKey(ISigningConfig* config) {
    Key out{SIGN_OK, Bytes(2048, 0xAA), kUntouched};
    out.rc = fetchPublicKey(config, out.der.data(), &out.length);
    // The size check keeps an unset length, 0xDEADBEEF, from growing the vector to gigabytes.
    // After a failure all 2048 bytes stay, so a comparison with the real key cannot match.
    if (out.rc == SIGN_OK && out.length <= out.der.size()) out.der.resize(out.length);
    return out;
}

// True when the finished store's fields 16, 17 and 18 are the key's modulus,
// its exponent and a signature of the signed bytes under `publicPem`.
bool headerVerifies(ISigningBlob& blob, const std::string& publicPem, const Bytes& der) {
    // Needs at least 265 bytes of DER, so callers assert its size first. The modulus follows 4
    // bytes of SEQUENCE header, 4 of INTEGER header and a zero sign byte: bytes 9 to 264. The
    // header stores the exponent 65537 as four little-endian bytes, 1 0 1 0.
    return fieldBytes(blob, 16) == Bytes(der.begin() + 9, der.begin() + 265) &&
           fieldBytes(blob, 17) == Bytes({1, 0, 1, 0}) &&
           verifiesWith(publicPem, signedBytes(blob), fieldBytes(blob, 18));
}

TEST_P(ModeContract, RawSignatureVerifiesWithThePublicKey) {
    const ModeUnderTest& mode = GetParam();
    const quv::ConfigPtr config = mode.config();
    ASSERT_TRUE(config);
    const std::string pem = mode.publicPem();
    TempDir dir;
    writeFile(dir.file("public.pem"), pem);
    for (const std::size_t size : {std::size_t{1}, std::size_t{1000}, mode.largestData}) {
        SCOPED_TRACE(size);
        const Bytes data = samplePayload(size);
        testing::internal::CaptureStdout();
        const Raw raw = sign(config.get(), data);
        // Signing must print nothing. Reading the capture also ends it, so it comes before the
        // ASSERT, which may leave the test.
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        ASSERT_EQ(Code(raw.rc), Code(SIGN_OK));
        EXPECT_EQ(raw.length, 256u);
        EXPECT_TRUE(raw.guardIntact) << "written past 256 bytes";
        EXPECT_TRUE(verifiesWith(pem, data, raw.signature));
        EXPECT_TRUE(opensslToolVerifies(dir.file("public.pem"), data, raw.signature));
        // PKCS#1 v1.5 is deterministic: the same data, the same signature.
        EXPECT_EQ(sign(config.get(), data).signature, raw.signature);
    }
}

TEST_P(ModeContract, HeaderCarriesTheKeyAndVerifies) {
    const ModeUnderTest& mode = GetParam();
    const quv::ConfigPtr config = mode.config();
    ASSERT_TRUE(config);
    const Bytes payload = samplePayload(600);
    const quv::BlobPtr blob = sampleStore(payload);
    testing::internal::CaptureStdout();
    const ResultCode rc = createSigningHeader(blob.get(), config.get());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    ASSERT_EQ(Code(rc), Code(SIGN_OK));
    EXPECT_EQ(blob->getFieldCount(), 20u);
    ASSERT_EQ(signedBytes(*blob).size(), 128u + payload.size());
    ASSERT_EQ(fieldBytes(*blob, 18).size(), 256u);
    const Bytes der = mode.publicDer();
    ASSERT_EQ(der.size(), 270u);
    EXPECT_EQ(fieldBytes(*blob, 16), Bytes(der.begin() + 9, der.begin() + 265)) << "the modulus";
    EXPECT_EQ(fieldBytes(*blob, 17), Bytes({1, 0, 1, 0})) << "the exponent";
    EXPECT_TRUE(verifiesWith(mode.publicPem(), signedBytes(*blob), fieldBytes(*blob, 18)));
}

TEST_P(ModeContract, PublicKeyIsTheKeysPkcs1Der) {
    const ModeUnderTest& mode = GetParam();
    const quv::ConfigPtr config = mode.config();
    ASSERT_TRUE(config);
    testing::internal::CaptureStdout();
    const Key key = publicKey(config.get());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    ASSERT_EQ(Code(key.rc), Code(SIGN_OK));
    EXPECT_EQ(key.length, 270u);
    EXPECT_EQ(key.der, mode.publicDer());
    // The min keeps the range inside a key shorter than 9 bytes, which then fails the comparison
    // instead of reading past its end.
    const Bytes head(key.der.begin(), key.der.begin() + std::min<std::size_t>(9, key.der.size()));
    // 0x010A is 266 bytes of content, 270 with the 4-byte header; 0x0101 is 257, the 256-byte
    // modulus and its sign byte.
    EXPECT_EQ(head, (Bytes{0x30, 0x82, 0x01, 0x0A, 0x02, 0x82, 0x01, 0x01, 0x00}));
}

// Hosts sign from several threads at once: each thread alternates between a
// configuration of its own and one that all threads read, and makes raw
// signatures, headers and public keys.
TEST_P(ModeContract, ConcurrentSigningFromEightThreads) {
    const ModeUnderTest& mode = GetParam();
    const quv::ConfigPtr shared = mode.config();
    ASSERT_TRUE(shared);
    const std::string pem = mode.publicPem();
    const Bytes der = mode.publicDer();
    ASSERT_EQ(der.size(), 270u);
    std::vector<quv::ConfigPtr> own;
    for (int t = 0; t < 8; ++t) {
        own.push_back(mode.config());
        ASSERT_TRUE(own.back());
    }
    const std::vector<int> failures = failuresInThreads(8, 6, [&](int t, int i) {
        ISigningConfig* config = i % 2 == 0 ? own[static_cast<std::size_t>(t)].get() : shared.get();
        // Sizes differ between threads and rounds: thread 0 ends at 105 in round 5, thread 1
        // starts at 106. A result mixed up between threads therefore fails to verify.
        const Bytes data = samplePayload(static_cast<std::size_t>(100 + t * 6 + i));
        int failed = 0;
        const Raw raw = sign(config, data);
        // Failures are counted, not asserted: ASSERT macros need a function returning void, and
        // this lambda returns its count, at most 3 a round.
        if (raw.rc != SIGN_OK || raw.length != 256 || !verifiesWith(pem, data, raw.signature)) ++failed;
        const quv::BlobPtr blob = sampleStore(data);
        if (createSigningHeader(blob.get(), config) != SIGN_OK || !headerVerifies(*blob, pem, der)) ++failed;
        const Key key = publicKey(config);
        if (key.rc != SIGN_OK || key.der != der) ++failed;
        return failed;
    });
    EXPECT_EQ(failures, std::vector<int>(8, 0));
}

}  // namespace
}  // namespace quv_test
