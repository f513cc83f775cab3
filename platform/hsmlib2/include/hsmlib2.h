// hsmlib2: the hardware security module layer that the signing library's mode 2
// calls. Two C functions; each returns 0 on success and a nonzero HSM_ERR_*
// value on failure. hsmParam1 names the token, hsmParam2 the key.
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

#ifdef __cplusplus
extern "C" {
#endif

/// Signs dataLength bytes at data with the key hsmParam2 on token hsmParam1.
/// mechanism must point to 15 (RSA PKCS#1 v1.5 with SHA-256). Writes the
/// signature as base64 text into text (no size is given: the caller's buffer
/// must hold the longest text this layer writes, HSMLIB2_MAX_SIGNATURE_TEXT) and
/// the number of characters written into *textLength. *reserved is not used.
HSMLIB2_API int32_t HSMLIB2_CALL HSM_RSA_Sign_b64(const int32_t* mechanism, const uint8_t* data,
                                                  const uint32_t* dataLength,
                                                  const char* hsmParam1, const char* hsmParam2,
                                                  char* text, uint32_t* reserved,
                                                  uint32_t* textLength);

/// Writes the public key of hsmParam2 on token hsmParam1 as a PEM public key
/// (SubjectPublicKeyInfo, label PUBLIC KEY, LF line ends) into pem, which holds
/// 2048 bytes, and its length into *pemLength.
HSMLIB2_API int32_t HSMLIB2_CALL HSM_publicToPEM(const char* hsmParam1, const char* hsmParam2,
                                                 char* pem, uint32_t* pemLength);

#ifdef __cplusplus
}
#endif

/// The longest signature text HSM_RSA_Sign_b64 writes, in characters.
#define HSMLIB2_MAX_SIGNATURE_TEXT 1024
/// The size of the PEM buffer HSM_publicToPEM writes into.
#define HSMLIB2_PEM_BUFFER_SIZE 2048

#endif  // HSMLIB2_H
