// The two exports: argument checks, one operation on the token's session, and
// the copy of the text result into the caller's buffer. No exception leaves
// them and nothing is printed.

#include "hsmlib2.h"

#include "encode.h"
#include "failure.h"
#include "objects.h"
#include "session_pool.h"

#include <cstring>
#include <new>
#include <string>
#include <vector>

namespace hsmlib2 {

namespace {

constexpr std::size_t kMaxSignatureBytes = HSMLIB2_MAX_SIGNATURE_BYTES;

// The terminating NUL is left out, since PKCS#11 attribute values carry their own length.
std::vector<std::uint8_t> bytesOf(const char* text) {
    return std::vector<std::uint8_t>(text, text + std::strlen(text));
}

// Runs an export's body; a success leaves no cause behind (a step that
// failed and was tried again may have noted one).
template <typename Body>
int32_t guarded(Body&& body) noexcept {
    // Callers come through a C interface, so exceptions are turned into results here.
    try {
        const int32_t rc = body();
        if (rc == HSM_OK) beginCall();
        return rc;
    } catch (const std::bad_alloc&) {
        return failed(HSM_ERR_NO_MEMORY, "out of memory");
    } catch (...) {
        return failed(HSM_ERR_INTERNAL, "an unexpected internal error");
    }
}

// Also answers false when the type cannot be read, so callers rule out a lost session before
// asking.
bool isRsaKey(CK_FUNCTION_LIST& p11, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE key) {
    std::vector<std::uint8_t> type;
    CK_KEY_TYPE keyType = 0;
    if (readAttribute(p11, session, key, CKA_KEY_TYPE, type).result != HSM_OK ||
        type.size() != sizeof keyType) {
        return false;
    }
    // The value arrives as plain bytes in the module's native layout; copying it avoids an
    // unaligned read, and the size check above keeps the copy within bounds.
    std::memcpy(&keyType, type.data(), sizeof keyType);
    return keyType == CKK_RSA;
}

// Finds the private key, then starts and completes one signing operation on the same session.
// signature is replaced only on success, so a failed attempt leaves it as it was.
Outcome signOnSession(CK_FUNCTION_LIST& p11, CK_SESSION_HANDLE session, TokenSession& token,
                      const std::vector<std::uint8_t>& keyLabel, const std::uint8_t* data,
                      std::uint32_t length, std::vector<std::uint8_t>& signature) {
    CK_OBJECT_HANDLE key = CK_INVALID_HANDLE;
    if (const Outcome found = token.findObject(CKO_PRIVATE_KEY, CKA_LABEL, keyLabel, key);
        found.result != HSM_OK) {
        return found;
    }
    CK_MECHANISM mechanism = {CKM_SHA256_RSA_PKCS, nullptr, 0};
    CK_RV rv = p11.C_SignInit(session, &mechanism, key);
    // A lost session is reported as such first: the type query would fail on it too, and the
    // failure would then pass for a wrong key type.
    if (rv != CKR_OK) {
        // Modules differ in what they report for a key of another type; say so
        // when that is the cause.
        if (!sessionLost(rv) && !isRsaKey(p11, session, key)) return failure(HSM_ERR_KEY_TYPE);
        return fromModule(rv);
    }
    // Some modules refuse a null pointer even for no data.
    static CK_BYTE empty = 0;
    std::vector<std::uint8_t> out(kMaxSignatureBytes);
    // Goes in as the buffer's capacity and comes back as the signature's length: 512 in, 256 out
    // for RSA-2048. The resize below trims to it.
    CK_ULONG outLength = out.size();
    // The cast is needed because PKCS#11 declares the input pointer without const.
    rv = p11.C_Sign(session, data == nullptr ? &empty : const_cast<CK_BYTE*>(data), length,
                    out.data(), &outLength);
    if (rv == CKR_BUFFER_TOO_SMALL) {
        // A key larger than the callers' buffers; the signing operation is
        // still active and ends with the session.
        token.discardAfterRun();
        return failure(HSM_ERR_OUTPUT_TOO_LONG);
    }
    if (rv != CKR_OK) {
        if (!sessionLost(rv) && !isRsaKey(p11, session, key)) return failure(HSM_ERR_KEY_TYPE);
        return fromModule(rv);
    }
    out.resize(outLength);
    signature.swap(out);
    return success();
}

// Looks the key up, reads its type and numbers in one query, and returns PEM text that is rebuilt
// only when those numbers differ from the remembered ones.
Outcome publicKeyOnSession(CK_FUNCTION_LIST& p11, CK_SESSION_HANDLE session, TokenSession& token,
                           const std::vector<std::uint8_t>& keyLabel, std::string& pem) {
    CK_OBJECT_HANDLE key = CK_INVALID_HANDLE;
    Outcome found = token.findObject(CKO_PUBLIC_KEY, CKA_LABEL, keyLabel, key);
    // Only a missing key leads to the second search; other failures, such as an ambiguous label,
    // are returned below as they are.
    if (found.result == HSM_ERR_KEY_NOT_FOUND) {
        // No public key under that label: the one that shares the private
        // key's CKA_ID.
        CK_OBJECT_HANDLE privateKey = CK_INVALID_HANDLE;
        found = token.findObject(CKO_PRIVATE_KEY, CKA_LABEL, keyLabel, privateKey);
        if (found.result != HSM_OK) return found;
        std::vector<std::uint8_t> id;
        if (const Outcome read = readAttribute(p11, session, privateKey, CKA_ID, id);
            read.result != HSM_OK) {
            // An ID that cannot be had as an attribute leaves nothing to match a public key by, so
            // the caller hears that no key was found.
            return read.result == HSM_ERR_KEY_TYPE ? failure(HSM_ERR_KEY_NOT_FOUND) : read;
        }
        // An empty ID identifies nothing, and a search for it could match an unrelated key that
        // has none either.
        if (id.empty()) return failure(HSM_ERR_KEY_NOT_FOUND);
        found = token.findObject(CKO_PUBLIC_KEY, CKA_ID, id, key);
    }
    if (found.result != HSM_OK) return found;

    // One query for all three: each attribute read costs the module a look
    // at its object store.
    std::vector<std::vector<std::uint8_t>> values;
    // The values are used by position below, so this list's order matters: type, modulus,
    // exponent.
    if (const Outcome read = readAttributes(p11, session, key,
                                            {CKA_KEY_TYPE, CKA_MODULUS, CKA_PUBLIC_EXPONENT}, values);
        read.result != HSM_OK) {
        // A key of another type has no modulus: say what the key is.
        if (read.result == HSM_ERR_KEY_TYPE || read.rv == CKR_ATTRIBUTE_TYPE_INVALID) {
            return failure(HSM_ERR_KEY_TYPE);
        }
        return read;
    }
    CK_KEY_TYPE keyType = 0;
    if (values[0].size() != sizeof keyType) return failure(HSM_ERR_KEY_TYPE);
    std::memcpy(&keyType, values[0].data(), sizeof keyType);
    if (keyType != CKK_RSA) return failure(HSM_ERR_KEY_TYPE);
    const std::vector<std::uint8_t>& modulus = values[1];
    const std::vector<std::uint8_t>& exponent = values[2];
    if (modulus.empty() || exponent.empty()) return failure(HSM_ERR_KEY_TYPE);
    TokenSession::PemMemo& memo = token.pemMemo();
    // Both numbers are compared, so a key replaced under the same label gets fresh text. The token
    // is still read on each call; only the encoding is saved.
    if (memo.pem.empty() || memo.modulus != modulus || memo.exponent != exponent) {
        std::string text = rsaPublicKeyPem(modulus, exponent);
        // Checked before the memo is assigned, so a failed encoding does not displace the
        // remembered text.
        if (text.empty()) return failure(HSM_ERR_INTERNAL);
        memo = TokenSession::PemMemo{modulus, exponent, std::move(text)};
    }
    pem = memo.pem;
    return success();
}

}  // namespace

}  // namespace hsmlib2

extern "C" {

HSMLIB2_API int32_t HSMLIB2_CALL HSM_RSA_Sign_b64(const int32_t* mechanism, const uint8_t* data,
                                                  const uint32_t* dataLength,
                                                  const char* hsmParam1, const char* hsmParam2,
                                                  char* text, uint32_t* /*reserved*/,
                                                  uint32_t* textLength) {
    using namespace hsmlib2;
    // Comes before the argument checks, so a call refused there does not leave the previous call's
    // cause standing.
    beginCall();
    if (mechanism == nullptr || dataLength == nullptr || hsmParam1 == nullptr ||
        hsmParam2 == nullptr || text == nullptr || textLength == nullptr) {
        return HSM_ERR_INVALID_ARGUMENT;
    }
    // Read once, after the null check; the checks and the signing below use this same copy.
    const std::uint32_t length = *dataLength;
    if ((data == nullptr && length != 0) || *hsmParam1 == '\0' || *hsmParam2 == '\0') {
        return HSM_ERR_INVALID_ARGUMENT;
    }
    if (*mechanism != HSMLIB2_MECHANISM_SHA256_RSA_PKCS) {
        return failed(HSM_ERR_MECHANISM, "mechanism " + std::to_string(*mechanism) +
                                             " is not 15 (CKM_SHA256_RSA_PKCS)");
    }
    return guarded([&]() -> int32_t {
        const std::vector<std::uint8_t> keyLabel = bytesOf(hsmParam2);
        std::vector<std::uint8_t> signature;
        // The callback leaves its result in signature, and the caller's buffer is not touched
        // until this has succeeded.
        const int32_t rc = withTokenSession(
            hsmParam1, [&](CK_FUNCTION_LIST& p11, CK_SESSION_HANDLE session, TokenSession& token) {
                return signOnSession(p11, session, token, keyLabel, data, length, signature);
            });
        if (rc != HSM_OK) return rc;
        // Encoding waits until withTokenSession has returned, so it is not part of the work done
        // on the session.
        const std::string lines =
            base64Lines(signature.data(), signature.size(), HSMLIB2_SIGNATURE_LINE);
        // The whole text is measured before the copy, so the caller gets all of it or nothing. A
        // 512-byte signature makes 706 characters, within the limit of 1024.
        if (lines.size() > HSMLIB2_MAX_SIGNATURE_TEXT) return HSM_ERR_OUTPUT_TOO_LONG;
        std::memcpy(text, lines.data(), lines.size());
        *textLength = static_cast<std::uint32_t>(lines.size());
        return HSM_OK;
    });
}

HSMLIB2_API int32_t HSMLIB2_CALL HSM_publicToPEM(const char* hsmParam1, const char* hsmParam2,
                                                 char* pem, uint32_t* pemLength) {
    using namespace hsmlib2;
    beginCall();
    // Unlike an empty data block when signing, an empty label is refused: both labels are needed
    // to find the key.
    if (hsmParam1 == nullptr || hsmParam2 == nullptr || pem == nullptr || pemLength == nullptr ||
        *hsmParam1 == '\0' || *hsmParam2 == '\0') {
        return HSM_ERR_INVALID_ARGUMENT;
    }
    return guarded([&]() -> int32_t {
        const std::vector<std::uint8_t> keyLabel = bytesOf(hsmParam2);
        std::string text;
        // Same pattern as signing: the callback fills a local string, and pem is written only
        // after every check has passed.
        const int32_t rc = withTokenSession(
            hsmParam1, [&](CK_FUNCTION_LIST& p11, CK_SESSION_HANDLE session, TokenSession& token) {
                return publicKeyOnSession(p11, session, token, keyLabel, text);
            });
        if (rc != HSM_OK) return rc;
        // A text that is too long is refused, not cut. The PEM of an RSA-4096 key with exponent
        // 65537 takes 800 bytes of the 2048.
        if (text.size() > HSMLIB2_PEM_BUFFER_SIZE) return HSM_ERR_OUTPUT_TOO_LONG;
        std::memcpy(pem, text.data(), text.size());
        *pemLength = static_cast<std::uint32_t>(text.size());
        return HSM_OK;
    });
}

// Does not begin a new call, so asking for the cause does not erase it and it can be read again.
HSMLIB2_API const char* HSMLIB2_CALL HSM_lastFailureCause(void) { return hsmlib2::failureCause(); }

}  // extern "C"
