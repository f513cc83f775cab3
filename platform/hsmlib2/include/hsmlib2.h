// hsmlib2: the hardware security module layer that the signing library's mode 2
// calls. Two C functions over PKCS#11 (and a third that says why one failed), so that any PKCS#11 token serves:
// hsmParam1 is the token's label, hsmParam2 the key's label (CKA_LABEL). Each
// returns HSM_OK (0) on success and one of the HSM_ERR_* values below on
// failure; on failure no output is written.
//
// Which PKCS#11 module is loaded and where the user PIN comes from are the
// layer's own settings (environment variables HSMLIB2_MODULE and
// HSMLIB2_PIN_SOURCE, see platform/hsmlib2/README.md); callers never pass a
// PIN. The layer initialises each module once per process and keeps a pool
// of logged-in sessions per token, so repeated calls cost little more than the
// token's own signing time. Both functions may be called from several threads;
// calls on one token run in parallel, one per session.
#ifndef HSMLIB2_H
#define HSMLIB2_H

#include <stdint.h>

#if defined(_WIN32)
#  if defined(HSMLIB2_BUILDING)
#    define HSMLIB2_API __declspec(dllexport)
#  else
#    define HSMLIB2_API __declspec(dllimport)
#  endif
#  define HSMLIB2_CALL __cdecl
#else
#  define HSMLIB2_API __attribute__((visibility("default")))
#  define HSMLIB2_CALL
#endif

/// The one mechanism value HSM_RSA_Sign_b64 accepts: RSA PKCS#1 v1.5 over
/// SHA-256 (CKM_SHA256_RSA_PKCS).
#define HSMLIB2_MECHANISM_SHA256_RSA_PKCS 15

/// The largest signature the layer returns, in bytes (RSA-4096).
#define HSMLIB2_MAX_SIGNATURE_BYTES 512
/// The longest signature text HSM_RSA_Sign_b64 writes, in characters. The text
/// of a HSMLIB2_MAX_SIGNATURE_BYTES signature is 684 base64 characters plus 22
/// for its line breaks; a 256-byte signature takes 344 plus 12.
#define HSMLIB2_MAX_SIGNATURE_TEXT 1024
/// Characters per line of the signature text; each line ends with CR LF.
#define HSMLIB2_SIGNATURE_LINE 64
/// The size of the PEM buffer HSM_publicToPEM writes into.
#define HSMLIB2_PEM_BUFFER_SIZE 2048

/// Results: HSMLIB2_RESULTS(X) calls X(name, value, meaning) once per result,
/// the one list that defines them (the enum, hsmlib2ResultName and
/// hsmlib2ResultMeaning below are made from it). Values never change. The
/// README tells which PKCS#11 return values lead to which result.
#define HSMLIB2_RESULTS(X)                                                                         \
    X(HSM_OK, 0, "success")                                                                        \
    X(HSM_ERR_INVALID_ARGUMENT, 1, "a null pointer, or an empty label")                           \
    X(HSM_ERR_MECHANISM, 2, "the mechanism is not 15, or the token cannot do it")                 \
    X(HSM_ERR_MODULE, 3, "the PKCS#11 module cannot be loaded or initialised")                    \
    X(HSM_ERR_TOKEN_NOT_FOUND, 4, "no slot holds a token with the label hsmParam1")               \
    X(HSM_ERR_PIN_SOURCE, 5, "the PIN setting is missing, malformed or unreadable")               \
    X(HSM_ERR_LOGIN, 6, "the token refused the PIN")                                              \
    X(HSM_ERR_PIN_LOCKED, 7, "the token's user PIN is locked, or one wrong PIN from it")          \
    X(HSM_ERR_KEY_NOT_FOUND, 8, "no key with the label hsmParam2 on the token")                   \
    X(HSM_ERR_KEY_AMBIGUOUS, 9, "more than one such key")                                         \
    X(HSM_ERR_KEY_TYPE, 10, "the key is not an RSA key usable for this operation")                \
    X(HSM_ERR_TOKEN_GONE, 11, "the token went away and a fresh login did not help")               \
    X(HSM_ERR_DEVICE, 12, "any other failure reported by the module")                             \
    X(HSM_ERR_OUTPUT_TOO_LONG, 13, "the result would not fit the caller's buffer")                \
    X(HSM_ERR_NO_MEMORY, 14, "an allocation failed (in the layer or the module)")                 \
    X(HSM_ERR_INTERNAL, 15, "encoding the result failed")

enum hsmlib2_result {
#define HSMLIB2_RESULT_ENUMERATOR(name, value, meaning) name = value,
    HSMLIB2_RESULTS(HSMLIB2_RESULT_ENUMERATOR)
#undef HSMLIB2_RESULT_ENUMERATOR
};

#ifdef __cplusplus
extern "C" {
#endif

/// Signs *dataLength bytes at data with the private key labelled hsmParam2 on
/// the token labelled hsmParam1. *mechanism must be 15
/// (HSMLIB2_MECHANISM_SHA256_RSA_PKCS). On success writes the signature as
/// base64 text in lines of HSMLIB2_SIGNATURE_LINE characters, each ending with
/// CR LF, into text (no size is given: the caller's buffer must hold
/// HSMLIB2_MAX_SIGNATURE_TEXT characters; no NUL is appended) and the number
/// of characters written into *textLength. *reserved is neither read nor
/// written and may be null. data may be null when *dataLength is 0.
HSMLIB2_API int32_t HSMLIB2_CALL HSM_RSA_Sign_b64(const int32_t* mechanism, const uint8_t* data,
                                                  const uint32_t* dataLength,
                                                  const char* hsmParam1, const char* hsmParam2,
                                                  char* text, uint32_t* reserved,
                                                  uint32_t* textLength);

/// Writes the public key of the key labelled hsmParam2 on the token labelled
/// hsmParam1 (the public key object with that label, else the one with the
/// private key's CKA_ID) as a PEM public key into pem, which holds
/// HSMLIB2_PEM_BUFFER_SIZE bytes, and its length into *pemLength. The text is
/// a SubjectPublicKeyInfo under the label PUBLIC KEY: the line
/// "-----BEGIN PUBLIC KEY-----", base64 lines of 64 characters, the line
/// "-----END PUBLIC KEY-----", every line ending with LF; no NUL is appended.
HSMLIB2_API int32_t HSMLIB2_CALL HSM_publicToPEM(const char* hsmParam1, const char* hsmParam2,
                                                 char* pem, uint32_t* pemLength);

/// Why the calling thread's last call of the two above failed, as a
/// NUL-terminated phrase owned by the layer ("the PKCS#11 module
/// /opt/hsm/lib.so (HSMLIB2_MODULE) cannot be loaded: ...", "the token needs
/// its user PIN, and HSMLIB2_PIN_SOURCE is not set"); "" after a call that
/// succeeded or when the layer knows no more than its result. Valid until the
/// calling thread's next call into the layer; never freed by the caller. It
/// names modules, files, variables, labels and the module's return values,
/// never a PIN.
HSMLIB2_API const char* HSMLIB2_CALL HSM_lastFailureCause(void);

#ifdef __cplusplus
}
#endif

/// The name of a result ("HSM_ERR_LOGIN"), or null for an unknown value.
static inline const char* hsmlib2ResultName(int32_t result) {
    switch (result) {
#define HSMLIB2_RESULT_NAME(name, value, meaning) \
    case name:                                    \
        return #name;
        HSMLIB2_RESULTS(HSMLIB2_RESULT_NAME)
#undef HSMLIB2_RESULT_NAME
        default:
            return 0;
    }
}

/// What a result means, one phrase ("the token refused the PIN"), or null for
/// an unknown value.
static inline const char* hsmlib2ResultMeaning(int32_t result) {
    switch (result) {
#define HSMLIB2_RESULT_MEANING(name, value, meaning) \
    case name:                                       \
        return meaning;
        HSMLIB2_RESULTS(HSMLIB2_RESULT_MEANING)
#undef HSMLIB2_RESULT_MEANING
        default:
            return 0;
    }
}

#endif  // HSMLIB2_H
