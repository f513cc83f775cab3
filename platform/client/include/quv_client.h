// Client: the signing service client layer that the signing library's mode 3
// calls. Three C functions; each returns 0 on success. On failure it returns
// nonzero and writes a status word into *status (the status words and their
// messages are the signing service's table); a fourth says why in words.
#ifndef QUV_CLIENT_H
#define QUV_CLIENT_H

#include <stdint.h>

#if defined(_WIN32)
#  if defined(QUV_CLIENT_BUILDING)
#    define QUV_CLIENT_API __declspec(dllexport)
#  else
#    define QUV_CLIENT_API __declspec(dllimport)
#  endif
#  define QUV_CLIENT_CALL __cdecl
#else
#  define QUV_CLIENT_API __attribute__((visibility("default")))
#  define QUV_CLIENT_CALL
#endif

#ifdef __cplusplus
extern "C" {
#endif

/// Signs dataLength bytes at data with the service key (spid, keyId).
/// signature holds *signatureSize bytes on entry (256); on success *signatureSize
/// is the signature's length. extra / *extraSize is a second output buffer.
/// clientFile1 is the client configuration file, clientFile2 the client's
/// certificate and key (PEM), clientParam the key's pass phrase ("NOTSET": none).
QUV_CLIENT_API int32_t QUV_CLIENT_CALL sign_binary(const char* hexId, const int32_t* spid,
                                                   const int32_t* keyId, const uint8_t* data,
                                                   const uint32_t* dataLength, uint8_t* signature,
                                                   uint32_t* signatureSize, uint8_t* extra,
                                                   uint32_t* extraSize, const char* clientFile1,
                                                   const char* clientParam,
                                                   const char* clientFile2, uint32_t* status);

/// Writes the public key of (spid, keyId selector) as PKCS#1 RSAPublicKey DER
/// into key (*keySize bytes on entry, 2048); on success *keySize is its length.
QUV_CLIENT_API int32_t QUV_CLIENT_CALL fetch_public_key(const char* hexId, const int32_t* spid,
                                                        int32_t selector, uint8_t* key,
                                                        uint32_t* keySize, const char* clientFile1,
                                                        const char* clientParam,
                                                        const char* clientFile2, uint32_t* status);

/// Points *text at a NUL-terminated permissions text owned by this layer (valid
/// until the calling thread's next call into the layer; never freed by the caller).
QUV_CLIENT_API int32_t QUV_CLIENT_CALL fetch_user_permissions(const char** text,
                                                              const char* clientFile1,
                                                              const char* clientParam,
                                                              const char* clientFile2,
                                                              uint32_t* status);

/// Why the calling thread's last call of the three above failed, as a
/// NUL-terminated phrase owned by this layer ("connection refused by
/// 127.0.0.1:8443 (nothing listens there)", "the client key in client.pem is
/// encrypted and no pass phrase was given"); "" after a call that succeeded
/// or when the layer knows no more than its status word. Valid until the
/// calling thread's next call into the layer; never freed by the caller. It
/// names files, hosts and settings, never a pass phrase or a key byte.
QUV_CLIENT_API const char* QUV_CLIENT_CALL last_failure_cause(void);

#ifdef __cplusplus
}
#endif

#endif  // QUV_CLIENT_H
