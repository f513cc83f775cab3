/* quv_signing_c.h: the signing client library for hosts in any language.
 *
 * A plain C interface (C99, also valid C++) over the library's six exports and
 * the slots of its two interfaces, in the companion library
 * libquv_signing_c.so.0 (quv_signing_c.dll on Windows). The companion is built
 * with the library's own toolchain and is the only module that touches the
 * library's C++ strings, so a host built with any compiler or language (C, an
 * MSVC program, Python's ctypes, ...) can use it: nothing but integers, byte
 * pointers and the two opaque handles below crosses this interface.
 *
 * Conventions of every function:
 * - The result is a quv_result: QUV_SIGN_OK (0) on success, otherwise one of
 *   the library's own codes (QUV_SIGN_ERR_..., the values of the table in
 *   quv_signing_result_codes.h) or one of this interface's own codes
 *   (QUV_C_ERR_...). quv_result_name() and quv_result_meaning() name them.
 * - A null handle gives QUV_SIGN_ERR_NULL_OBJECT, a null input pointer
 *   QUV_SIGN_ERR_NULL_PARAM, a null output pointer QUV_SIGN_ERR_NULL_OUTPUT,
 *   before anything else is done.
 * - Every handle carries a type tag that each function checks with the null
 *   test: a configuration passed as a store or the reverse, a pointer that is
 *   no handle of this interface, or a handle already freed gives
 *   QUV_C_ERR_BAD_HANDLE and nothing is done. A freed handle is recognised as
 *   long as its memory has not been given to a new handle since (the free
 *   clears the tag); using a freed handle remains a bug of the host, which
 *   the tag catches only while the memory still holds what the free left.
 * - Strings in: file paths are NUL-terminated (the file is opened by the
 *   characters up to the first NUL); every other string is a pointer and a
 *   length in bytes, taken as it is (it need not be NUL-terminated and may
 *   hold any byte). A pointer may not be null even for an empty string.
 * - Outputs go to the caller's buffer `out` of `capacity` bytes, and `*size`
 *   receives the number of bytes the output takes. Texts are written with a
 *   terminating NUL, which `*size` counts. When the output does not fit,
 *   nothing is written, `*size` receives the size needed and the result is
 *   QUV_C_ERR_BUFFER_TOO_SMALL. A null `out` with capacity 0 asks for the
 *   size: the operation runs, `*size` receives the size, nothing is written
 *   and the result is QUV_SIGN_OK. A null `out` with a non-zero capacity is
 *   QUV_SIGN_ERR_NULL_OUTPUT.
 * - A failing function changes none of the caller's outputs, but for `*size`
 *   on QUV_C_ERR_BUFFER_TOO_SMALL.
 * - Why a call failed, in the words of the layer below (OpenSSL's reason, the
 *   HSM or Client layer's result), is the calling thread's last error detail:
 *   quv_last_error_detail() below.
 * - Nothing here prompts, reads or changes settings; the library's own
 *   diagnostic lines ("[WARNING]..." from the store, "[ERROR]..." in mode 3) go
 *   to standard output as they do for C++ hosts.
 *
 * Threads: the interface takes no lock; its only state is each thread's last
 * error detail, which belongs to that thread alone. Calls may run at the same
 * time in several threads as long as no handle is used by two calls at once,
 * and no configuration setter runs while another call uses the same
 * configuration. quv_result_name, quv_result_meaning, the version functions
 * and quv_last_error_detail may be called from any thread at any time.
 */
#ifndef QUV_SIGNING_C_H
#define QUV_SIGNING_C_H

#include <stddef.h>
#include <stdint.h>

#include "quv_mobile_signing_version.h"
#include "quv_signing_result_codes.h"

#if defined(_WIN32)
#  if defined(QUV_SIGNING_C_BUILDING)
#    define QUV_C_API __declspec(dllexport)
#  else
#    define QUV_C_API __declspec(dllimport)
#  endif
/* Every function is __cdecl with its plain name (no decoration). */
#  define QUV_C_CALL __cdecl
#else
#  define QUV_C_API __attribute__((visibility("default")))
#  define QUV_C_CALL
#endif

#ifdef __cplusplus
extern "C" {
#endif

/** The result of every function that can fail. */
typedef uint32_t quv_result;

/* The library's result codes under this interface's prefix: QUV_SIGN_OK,
 * QUV_SIGN_ERR_SIGNING, ... with the library's values (a C++ host may include
 * this header beside quv_mobile_signing.h). In C they are constants, not
 * constant expressions: compare with ==, or switch on the literal values. */
#define QUV_C_LIBRARY_CODE(name, value, meaning) static const quv_result QUV_##name = value;
QUV_SIGN_RESULT_CODES(QUV_C_LIBRARY_CODE)
#undef QUV_C_LIBRARY_CODE

/* This interface's own codes. They lie in 0x00C10001.., apart from the
 * library's codes (0x00010002..0x00010023, 0xFFFF0001) and from the signing
 * service's status words (0x00010001.., 0x00020001.., 0xFFFF0001..). */
#define QUV_C_RESULT_CODES(X)                                                                     \
    X(QUV_C_ERR_BUFFER_TOO_SMALL, 0x00C10001u,                                                    \
      "the output buffer is too small: nothing was written, the size needed was reported")      \
    X(QUV_C_ERR_BAD_ARGUMENT, 0x00C10002u,                                                        \
      "an argument is outside its allowed values")                                              \
    X(QUV_C_ERR_INTERNAL, 0x00C10003u,                                                            \
      "the interface met a failure it has no code for")                                         \
    X(QUV_C_ERR_BAD_HANDLE, 0x00C10004u,                                                          \
      "a handle argument is not a live handle of its type (another type's, freed, or none)")

#define QUV_C_OWN_CODE(name, value, meaning) static const quv_result name = value;
QUV_C_RESULT_CODES(QUV_C_OWN_CODE)
#undef QUV_C_OWN_CODE

/** Size of every signature: RSA-2048. */
#define QUV_SIGNATURE_SIZE 256u
/** Size of the PKCS#1 RSAPublicKey DER of an RSA-2048 key with exponent 65537. */
#define QUV_PUBLIC_KEY_SIZE 270u
/** A buffer of this many bytes always holds the last error detail with its NUL. */
#define QUV_ERROR_DETAIL_SIZE 1024u

/** Where the private key lives; quv_config_get_mode reports one of them. */
#define QUV_MODE_UNSET 0u     /**< no mode set yet */
#define QUV_MODE_LOCAL_KEY 1u /**< a PEM private key file */
#define QUV_MODE_HSM 2u       /**< a hardware security module */
#define QUV_MODE_SERVICE 3u   /**< the remote signing service */

/** A header field store (the library's ISigningBlob). */
typedef struct quv_blob quv_blob;
/** A signing configuration (the library's ISigningConfig). */
typedef struct quv_config quv_config;

/* ---- Result codes and version ------------------------------------------ */

/** The name of a code ("SIGN_ERR_SIGNING", "QUV_C_ERR_BUFFER_TOO_SMALL"), or
 * null for a value that is in neither table. The library's codes are named as
 * the library names them, without this header's QUV_ prefix. Static text. */
QUV_C_API const char* QUV_C_CALL quv_result_name(quv_result code);

/** One sentence saying what the code means, or null for an unknown value. */
QUV_C_API const char* QUV_C_CALL quv_result_meaning(quv_result code);

/** The version of the loaded interface library, "MAJOR.MINOR.PATCH" (the
 * library's version). Compare with QUV_MOBILE_SIGNING_VERSION (from
 * quv_mobile_signing_version.h, included above) to check at run time that the
 * library loaded is the one the host was built for. Static text. */
QUV_C_API const char* QUV_C_CALL quv_signing_version(void);

/** The same as one number, in QUV_MOBILE_SIGNING_VERSION_NUMBER's form
 * (MAJOR * 10000 + MINOR * 100 + PATCH). */
QUV_C_API uint32_t QUV_C_CALL quv_signing_version_number(void);

/* ---- Configuration ------------------------------------------------------ */

/** A new configuration in mode 0 (QUV_MODE_UNSET), or null when it cannot be
 * allocated. Free it with quv_config_free. */
QUV_C_API quv_config* QUV_C_CALL quv_config_create(void);

/** Frees the configuration (the release slot). A null handle, or one that is
 * not a live configuration (see QUV_C_ERR_BAD_HANDLE), is ignored. */
QUV_C_API void QUV_C_CALL quv_config_free(quv_config* config);

/** Mode 1: a PEM private key file (NUL-terminated path) and its pass phrase
 * (pointer + length; "NOTSET" when the key is not encrypted). The key file is
 * tested first, then the pass phrase (no blank in it). On failure nothing
 * changes. Note: the key is decrypted with the pass phrase's characters up to
 * its first NUL. */
QUV_C_API quv_result QUV_C_CALL quv_config_set_local_key(quv_config* config,
                                                         const char* key_file,
                                                         const char* passphrase,
                                                         size_t passphrase_length);

/** Mode 2: the HSM token and key labels (pointer + length each, no blank). */
QUV_C_API quv_result QUV_C_CALL quv_config_set_hsm(quv_config* config, const char* token,
                                                   size_t token_length, const char* key,
                                                   size_t key_length);

/** Mode 3: the signing service. `hex_id` (pointer + length) is 24 or 44
 * hexadecimal digits, optionally with ':' between them and a leading "0x"; it
 * is stored normalised (read it back with QUV_PARAM_HEX_ID). `client_file1`
 * (the client configuration) and `client_file2` (the client certificate and
 * key) are NUL-terminated paths; `client_param` (pointer + length) is the
 * client key's pass phrase, "NOTSET" for none. On failure nothing changes. */
QUV_C_API quv_result QUV_C_CALL quv_config_set_service(quv_config* config, const char* hex_id,
                                                       size_t hex_id_length, int32_t spid,
                                                       int32_t key_id, const char* client_file1,
                                                       const char* client_file2,
                                                       const char* client_param,
                                                       size_t client_param_length);

/** Replaces the client configuration file (NUL-terminated path) in any mode,
 * without switching the mode. */
QUV_C_API quv_result QUV_C_CALL quv_config_set_client_file1(quv_config* config,
                                                            const char* path);

/** Writes the current mode (QUV_MODE_...) to *mode. */
QUV_C_API quv_result QUV_C_CALL quv_config_get_mode(quv_config* config, uint32_t* mode);

/** The texts the configuration holds, read through the getter slots. Every
 * one is "NOTSET" until a setter stores another value. */
typedef enum quv_config_param {
    QUV_PARAM_KEY_FILE = 1,     /**< getLocalKeyParams: keyFile */
    QUV_PARAM_PASSPHRASE = 2,   /**< getLocalKeyParams: passphrase */
    QUV_PARAM_HSM_TOKEN = 3,    /**< getHsmParams: hsmParam1 */
    QUV_PARAM_HSM_KEY = 4,      /**< getHsmParams: hsmParam2 */
    QUV_PARAM_HEX_ID = 5,       /**< getServiceParams: hexId (normalised) */
    QUV_PARAM_CLIENT_FILE1 = 6, /**< getServiceParams: clientFile1 */
    QUV_PARAM_CLIENT_FILE2 = 7, /**< getServiceParams: clientFile2 */
    QUV_PARAM_CLIENT_PARAM = 8  /**< getServiceParams: clientParam */
} quv_config_param;

/** Copies one stored text, with a terminating NUL, by the output rule. An
 * unknown `param` is QUV_C_ERR_BAD_ARGUMENT. */
QUV_C_API quv_result QUV_C_CALL quv_config_get_param(quv_config* config, quv_config_param param,
                                                     char* out, size_t capacity, size_t* size);

/** Writes the stored SPID and KeyID (0 until mode 3 is set). */
QUV_C_API quv_result QUV_C_CALL quv_config_get_service_ids(quv_config* config, int32_t* spid,
                                                           int32_t* key_id);

/* ---- Header field store ------------------------------------------------- */

/** A new, empty store, or null when it cannot be allocated. Free it with
 * quv_blob_free. */
QUV_C_API quv_blob* QUV_C_CALL quv_blob_create(void);

/** Frees the store and every field in it (the release slot). A null handle,
 * or one that is not a live store (see QUV_C_ERR_BAD_HANDLE), is ignored. */
QUV_C_API void QUV_C_CALL quv_blob_free(quv_blob* blob);

/** Writes the blob type (0xFFFFFFFF until quv_blob_set_type succeeds). */
QUV_C_API quv_result QUV_C_CALL quv_blob_get_type(quv_blob* blob, uint32_t* type);

/** Sets the blob type; only 0 is supported (else QUV_SIGN_ERR_BLOB_TYPE). */
QUV_C_API quv_result QUV_C_CALL quv_blob_set_type(quv_blob* blob, uint32_t type);

/** Writes the number of stored fields. */
QUV_C_API quv_result QUV_C_CALL quv_blob_get_field_count(quv_blob* blob, uint32_t* count);

/** Stores a copy of `size` bytes at `data` as field `id` at `offset` (the
 * addField slot), replacing a field with the same id (with a warning on
 * standard output). `data` may be null only when `size` is 0. */
QUV_C_API quv_result QUV_C_CALL quv_blob_add_field(quv_blob* blob, uint32_t id, uint32_t offset,
                                                   const uint8_t* data, uint32_t size);

/** The same through the addFieldValues slot, in its argument order: size
 * before offset. */
QUV_C_API quv_result QUV_C_CALL quv_blob_add_field_values(quv_blob* blob, uint32_t id,
                                                          uint32_t size, uint32_t offset,
                                                          const uint8_t* data);

/** Copies field `id`'s bytes by the output rule and writes its offset to
 * *offset: QUV_SIGN_ERR_NO_SUCH_FIELD when there is none. */
QUV_C_API quv_result QUV_C_CALL quv_blob_get_field(quv_blob* blob, uint32_t id, uint32_t* offset,
                                                   uint8_t* out, size_t capacity, size_t* size);

/* ---- Operations (the library's exports) --------------------------------- */

/** createSigningHeader: checks the 16 caller fields of a type-0 store, signs
 * header bytes 0..127 plus the payload and adds fields 6, 16, 17 and 18. */
QUV_C_API quv_result QUV_C_CALL quv_create_signing_header(quv_blob* blob, quv_config* config);

/** getSignatureDataToSign: signs `data_size` bytes at `data` and writes the
 * raw signature (QUV_SIGNATURE_SIZE bytes) by the output rule. A null `data`
 * or a `data_size` of 0 is the library's QUV_SIGN_ERR_NO_DATA. A size query
 * signs too. */
QUV_C_API quv_result QUV_C_CALL quv_sign(quv_config* config, const uint8_t* data,
                                         uint32_t data_size, uint8_t* out, size_t capacity,
                                         size_t* size);

/** fetchPublicKey: writes the public key as PKCS#1 RSAPublicKey DER
 * (QUV_PUBLIC_KEY_SIZE bytes for RSA-2048 with exponent 65537, never more
 * than 2048 bytes in any mode) by the output rule. */
QUV_C_API quv_result QUV_C_CALL quv_fetch_public_key(quv_config* config, uint8_t* out,
                                                     size_t capacity, size_t* size);

/** fetchUserPermissions: writes the signing service's permissions text (JSON)
 * with a terminating NUL by the output rule; mode 3 only. A size query asks
 * the service too, and the next call may get a different text. */
QUV_C_API quv_result QUV_C_CALL quv_fetch_user_permissions(quv_config* config, char* out,
                                                           size_t capacity, size_t* size);

/* ---- Last error detail -------------------------------------------------- */

/** Why the calling thread's last call failed, as one line of text
 *
 *     <operation>: <result name> (0x<value>): <cause>
 *
 * written with a terminating NUL by the output rule (at most
 * QUV_ERROR_DETAIL_SIZE bytes with it); the empty text after a call that
 * succeeded.
 *
 * - A failure of one of the library's operations gives the library's own
 *   line, which names its export: "getSignatureDataToSign: SIGN_ERR_SIGNING
 *   (0x0001000B): the pass phrase does not decrypt key.pem (OpenSSL: bad
 *   decrypt)". Any other failure names this interface's function:
 *   "quv_config_set_local_key: SIGN_ERR_KEY_FILE (0x0001001A): key.pem cannot
 *   be opened for reading", "quv_fetch_public_key: QUV_C_ERR_BUFFER_TOO_SMALL
 *   (0x00C10001): the output takes 270 bytes, ...". Where no cause is known,
 *   the cause is the code's meaning (quv_result_meaning).
 * - The text names files, labels, result names and status words; it never
 *   holds a pass phrase, a PIN or a key byte.
 *
 * Thread rule: each thread has its own detail. Every function of this header
 * that returns a quv_result, except this one, sets the calling thread's
 * detail when it returns: to its line when it fails, to the empty text when
 * it succeeds. A call in another thread neither sees nor changes it, so read
 * it on the thread that made the failing call, before that thread's next
 * call. This function changes no detail, whatever its result: a size query
 * and the read that follows it give the same text. Functions that return no
 * quv_result (the create, free, name, meaning and version functions) leave it
 * as it is.
 *
 * How the library's cause reaches the interface: the interface library
 * carries the library's code inside it and calls it in the calling thread,
 * which keeps the failing call's line; no setting, file or other thread is
 * involved. This is apart from the library's own diagnostics channel
 * (QUV_SIGNING_DIAGNOSTICS), which stays the host's to set. */
QUV_C_API quv_result QUV_C_CALL quv_last_error_detail(char* out, size_t capacity, size_t* size);

#ifdef __cplusplus
}  /* extern "C" */
#endif

#endif /* QUV_SIGNING_C_H */
