// hsmlib2: the hardware security module layer that the signing library's mode 2
// calls. Two C functions over PKCS#11, so that any PKCS#11 token serves:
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

/// Results. Values never change. The README tells which PKCS#11 return values
/// lead to which result.
enum hsmlib2_result {
    HSM_OK = 0,
    HSM_ERR_INVALID_ARGUMENT = 1,  ///< a null pointer, or an empty label
    HSM_ERR_MECHANISM = 2,         ///< mechanism is not 15, or the token cannot do it
    HSM_ERR_MODULE = 3,            ///< the PKCS#11 module cannot be loaded or initialised
    HSM_ERR_TOKEN_NOT_FOUND = 4,   ///< no slot holds a token with the label hsmParam1
    HSM_ERR_PIN_SOURCE = 5,        ///< the PIN setting is missing, malformed or unreadable
    HSM_ERR_LOGIN = 6,             ///< the token refused the PIN
    HSM_ERR_PIN_LOCKED = 7,        ///< the token's user PIN is locked
    HSM_ERR_KEY_NOT_FOUND = 8,     ///< no key with the label hsmParam2 on the token
    HSM_ERR_KEY_AMBIGUOUS = 9,     ///< more than one such key
    HSM_ERR_KEY_TYPE = 10,         ///< the key is not an RSA key usable for this operation
    HSM_ERR_TOKEN_GONE = 11,       ///< the token went away and a fresh login did not help
    HSM_ERR_DEVICE = 12,           ///< any other failure reported by the module
    HSM_ERR_OUTPUT_TOO_LONG = 13,  ///< the result would not fit the caller's buffer
    HSM_ERR_NO_MEMORY = 14,        ///< an allocation failed (in the layer or the module)
    HSM_ERR_INTERNAL = 15          ///< encoding the result failed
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

#ifdef __cplusplus
}
#endif

/// The name of a result ("HSM_ERR_LOGIN"), or null for an unknown value.
static inline const char* hsmlib2ResultName(int32_t result) {
    switch (result) {
        case HSM_OK: return "HSM_OK";
        case HSM_ERR_INVALID_ARGUMENT: return "HSM_ERR_INVALID_ARGUMENT";
        case HSM_ERR_MECHANISM: return "HSM_ERR_MECHANISM";
        case HSM_ERR_MODULE: return "HSM_ERR_MODULE";
        case HSM_ERR_TOKEN_NOT_FOUND: return "HSM_ERR_TOKEN_NOT_FOUND";
        case HSM_ERR_PIN_SOURCE: return "HSM_ERR_PIN_SOURCE";
        case HSM_ERR_LOGIN: return "HSM_ERR_LOGIN";
        case HSM_ERR_PIN_LOCKED: return "HSM_ERR_PIN_LOCKED";
        case HSM_ERR_KEY_NOT_FOUND: return "HSM_ERR_KEY_NOT_FOUND";
        case HSM_ERR_KEY_AMBIGUOUS: return "HSM_ERR_KEY_AMBIGUOUS";
        case HSM_ERR_KEY_TYPE: return "HSM_ERR_KEY_TYPE";
        case HSM_ERR_TOKEN_GONE: return "HSM_ERR_TOKEN_GONE";
        case HSM_ERR_DEVICE: return "HSM_ERR_DEVICE";
        case HSM_ERR_OUTPUT_TOO_LONG: return "HSM_ERR_OUTPUT_TOO_LONG";
        case HSM_ERR_NO_MEMORY: return "HSM_ERR_NO_MEMORY";
        case HSM_ERR_INTERNAL: return "HSM_ERR_INTERNAL";
        default: return 0;
    }
}

#endif  // HSMLIB2_H
