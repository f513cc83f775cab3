// quv_mobile_signing: the signing client library's public boundary.
//
// A host builds the signed header of a software image, signs arbitrary data,
// obtains the signing public key and queries the signing service's permissions
// through the six exports declared at the end of this header and the two
// interfaces ISigningBlob and ISigningConfig.
//
// The boundary is binary and fixed: the order of the virtual slots, the record
// layouts, the result-code values and the export names never change. Every
// signature is RSA-2048 (256 bytes) over SHA-256.
//
// `String` crosses the boundary by pointer, so host and library must be built
// with the same C++ standard library (same implementation, same heap).
#ifndef QUV_MOBILE_SIGNING_H
#define QUV_MOBILE_SIGNING_H

#include <cstdint>
#include <string>

// The version of this header as macros: QUV_MOBILE_SIGNING_VERSION ("0.4.3"),
// QUV_MOBILE_SIGNING_VERSION_MAJOR / _MINOR / _PATCH and
// QUV_MOBILE_SIGNING_VERSION_NUMBER (MAJOR * 10000 + MINOR * 100 + PATCH). They
// tell a host which header it was built with; the library exports no version
// function. A library with the same major version keeps this boundary.
#include "quv_mobile_signing_version.h"
#include "quv_signing_result_codes.h"

#if defined(QUV_SIGNING_IN_PROCESS)
// The library's own modules that carry its core inside them (the C interface,
// quv-sign): the functions are theirs and leave neither module.
#  define QUV_SIGNING_API
#  if defined(_WIN32)
#    define QUV_SIGNING_FACTORY_CALL __stdcall
#    define QUV_SIGNING_CALL __cdecl
#  else
#    define QUV_SIGNING_FACTORY_CALL
#    define QUV_SIGNING_CALL
#  endif
#elif defined(_WIN32)
#  if defined(QUV_SIGNING_BUILDING_LIBRARY)
#    define QUV_SIGNING_API __declspec(dllexport)
#  else
#    define QUV_SIGNING_API __declspec(dllimport)
#  endif
// The factories are __stdcall and so are exported as createQUVSigningBlob@0 and
// createQUVSigningConfig@0; the four operations are cdecl with plain names.
#  define QUV_SIGNING_FACTORY_CALL __stdcall
#  define QUV_SIGNING_CALL __cdecl
#else
#  define QUV_SIGNING_API __attribute__((visibility("default")))
#  define QUV_SIGNING_FACTORY_CALL
#  define QUV_SIGNING_CALL
#endif

/// The byte string that every string parameter crosses the boundary as.
typedef std::string String;

/// Result of every export but the factories and of every slot that can fail.
typedef std::uint32_t ResultCode;

// The complete table of result codes (name, value, meaning) is
// QUV_SIGN_RESULT_CODES in quv_signing_result_codes.h, the one place that
// defines them.
#define QUV_SIGN_DEFINE_CODE(name, value, meaning) inline constexpr ResultCode name = value;
QUV_SIGN_RESULT_CODES(QUV_SIGN_DEFINE_CODE)
#undef QUV_SIGN_DEFINE_CODE

/// The name of a result code ("SIGN_ERR_SIGNING"), or null for a value that is
/// not in the table. Header-only, so it adds nothing to the library's exports.
inline const char* signResultName(ResultCode code) {
    switch (code) {
#define QUV_SIGN_NAME_CASE(name, value, meaning) \
    case value:                                  \
        return #name;
        QUV_SIGN_RESULT_CODES(QUV_SIGN_NAME_CASE)
#undef QUV_SIGN_NAME_CASE
        default:
            return nullptr;
    }
}

/// The meaning of a result code as one sentence, or null for an unknown value.
inline const char* signResultMeaning(ResultCode code) {
    switch (code) {
#define QUV_SIGN_MEANING_CASE(name, value, meaning) \
    case value:                                     \
        return meaning;
        QUV_SIGN_RESULT_CODES(QUV_SIGN_MEANING_CASE)
#undef QUV_SIGN_MEANING_CASE
        default:
            return nullptr;
    }
}

/// Where the private key lives. A new configuration is in SIGNING_MODE_UNSET.
typedef std::uint32_t SigningMode;
inline constexpr SigningMode SIGNING_MODE_UNSET = 0;      ///< no mode set yet
inline constexpr SigningMode SIGNING_MODE_LOCAL_KEY = 1;  ///< PEM private key file
inline constexpr SigningMode SIGNING_MODE_HSM = 2;        ///< hardware security module
inline constexpr SigningMode SIGNING_MODE_SERVICE = 3;    ///< remote signing service

/// One header field. In a record that the store fills, `data` points to the
/// store's own copy: readable for `size` bytes, never to be freed by the host.
struct HeaderField {
    std::uint32_t id;
    std::uint32_t offset;
    std::uint32_t size;
    std::uint8_t* data;
};

/// Mode 1 parameters. Setters read the pointed-to values; getters fill the
/// record with pointers to the configuration's own members.
struct LocalKeyParams {
    String* keyFile;
    String* passphrase;  ///< "NOTSET" means the key has no pass phrase
};

/// Mode 2 parameters: token and key of the hardware security module.
struct HsmParams {
    String* hsmParam1;
    String* hsmParam2;
};

/// Mode 3 parameters for the signing service.
struct ServiceParams {
    String* hexId;  ///< normalised in place by setServiceParams
    std::int32_t* spid;
    std::int32_t* keyId;
    String* clientFile1;
    String* clientFile2;
    String* clientParam;
};

/// The header field store. Slot order is part of the boundary. Destroy only
/// through release(); the host must never delete it.
class ISigningBlob {
public:
    /// The blob type; 0xFFFFFFFF until a setType succeeds.
    virtual std::uint32_t getType() = 0;
    /// Number of stored fields.
    virtual std::uint32_t getFieldCount() = 0;
    /// Fills *field from the stored field `id`: SIGN_OK, SIGN_ERR_NO_SUCH_FIELD
    /// (record untouched) or SIGN_ERR_NULL_PARAM for a null record.
    virtual ResultCode getField(std::uint32_t id, HeaderField* field) = 0;
    /// Same as addField({id, offset, size, data}); note size before offset.
    virtual ResultCode addFieldValues(std::uint32_t id, std::uint32_t size, std::uint32_t offset,
                                      const std::uint8_t* data) = 0;
    /// Stores a copy of the field, replacing one with the same id (with a
    /// warning on standard output): SIGN_OK, SIGN_ERR_NO_MEMORY or
    /// SIGN_ERR_NULL_PARAM.
    virtual ResultCode addField(const HeaderField* field) = 0;
    /// Only type 0 is supported: SIGN_OK or SIGN_ERR_BLOB_TYPE.
    virtual ResultCode setType(std::uint32_t type) = 0;
    /// Frees every field and the store itself.
    virtual void release() = 0;

protected:
    ~ISigningBlob() = default;
};

/// The signing configuration. Slot order is part of the boundary. A failing
/// setter changes nothing (but the normalisation of the caller's hexId).
class ISigningConfig {
public:
    virtual ResultCode setLocalKeyParams(const LocalKeyParams* params) = 0;
    virtual ResultCode setHsmParams(const HsmParams* params) = 0;
    virtual ResultCode setServiceParams(const ServiceParams* params) = 0;
    /// Replaces clientFile1 in any mode without switching the mode.
    virtual ResultCode setClientFile1(const String* path) = 0;
    /// Getters point the record's members at the configuration's own values;
    /// they stay valid until release(). A null record is ignored.
    virtual void getLocalKeyParams(LocalKeyParams* params) = 0;
    virtual void getHsmParams(HsmParams* params) = 0;
    virtual void getServiceParams(ServiceParams* params) = 0;
    virtual SigningMode getMode() = 0;
    virtual void release() = 0;

protected:
    ~ISigningConfig() = default;
};

extern "C" {

/// A new, empty header field store, or null if it cannot be allocated.
QUV_SIGNING_API ISigningBlob* QUV_SIGNING_FACTORY_CALL createQUVSigningBlob();

/// A new configuration in mode 0, or null if it cannot be allocated.
QUV_SIGNING_API ISigningConfig* QUV_SIGNING_FACTORY_CALL createQUVSigningConfig();

/// Validates the 16 caller fields of a type-0 store, signs header bytes 0..127
/// plus the payload and adds fields 6, 16, 17 and 18 to the store.
QUV_SIGNING_API ResultCode QUV_SIGNING_CALL createSigningHeader(ISigningBlob* blob,
                                                                ISigningConfig* config);

/// Signs `size` bytes at `data`; writes the raw signature (256 bytes for
/// RSA-2048, so the buffer must hold 256) and its length.
QUV_SIGNING_API ResultCode QUV_SIGNING_CALL getSignatureDataToSign(ISigningConfig* config,
                                                                   const std::uint8_t* data,
                                                                   std::uint32_t size,
                                                                   std::uint8_t* signature,
                                                                   std::uint32_t* signatureLength);

/// Writes the public key as PKCS#1 RSAPublicKey DER (270 bytes for RSA-2048
/// with exponent 65537) and its length. The buffer has no capacity argument;
/// 2048 bytes are always enough: a longer key is refused in every mode.
QUV_SIGNING_API ResultCode QUV_SIGNING_CALL fetchPublicKey(ISigningConfig* config,
                                                           std::uint8_t* key,
                                                           std::uint32_t* keyLength);

/// Replaces *text by the signing service's permissions text (mode 3 only).
QUV_SIGNING_API ResultCode QUV_SIGNING_CALL fetchUserPermissions(ISigningConfig* config,
                                                                 String* text);

}  // extern "C"

#endif  // QUV_MOBILE_SIGNING_H
