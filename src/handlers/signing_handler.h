// SigningHandler: the short-lived worker that one export call creates, runs
// through its pipeline steps and releases.
#ifndef QUV_HANDLERS_SIGNING_HANDLER_H
#define QUV_HANDLERS_SIGNING_HANDLER_H

#include "quv_mobile_signing.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace quv {

class SigningHandler {
public:
    SigningHandler(const SigningHandler&) = delete;
    SigningHandler& operator=(const SigningHandler&) = delete;

    /// Pipeline steps; each returns SIGN_OK or its own failure code, and
    /// SIGN_ERR_NO_MEMORY when an allocation failed. No step throws.
    virtual ResultCode validateInput() noexcept = 0;
    virtual ResultCode prepareDataToSign() noexcept = 0;
    virtual ResultCode assembleOutput() noexcept = 0;
    /// Destroys the handler; the only way a handler is destroyed.
    virtual void release() noexcept = 0;

    /// Obtains the public key for the configured mode and keeps its exponent
    /// (4-byte buffer) and modulus (256-byte buffer): SIGN_OK,
    /// SIGN_ERR_PUBLIC_KEY, SIGN_ERR_EXPONENT or SIGN_ERR_MODULUS (or
    /// SIGN_ERR_NO_MEMORY).
    ResultCode fetchPublicKeyParts() noexcept;

    /// Signs bytesToSign() with the back-end of the configured mode (see
    /// backends/backend.h): SIGN_OK with `signature` replaced, or
    /// SIGN_ERR_SIGNING, whatever the back-end's own code was, with `signature`
    /// as it was (or SIGN_ERR_NO_MEMORY).
    ResultCode signData() noexcept;

protected:
    SigningHandler(ISigningBlob* store, ISigningConfig* configuration)
        : blob(store), config(configuration) {}
    virtual ~SigningHandler() = default;

    /// The dataToSignLength bytes to sign: the caller's buffer, read in place
    /// for the duration of the call, where the handler was given one; else
    /// the handler's own dataToSign.
    const std::uint8_t* bytesToSign() const noexcept {
        return callerData != nullptr ? callerData : dataToSign.data();
    }

    std::uint32_t payloadSize = 0;     ///< header payload size (ZNR handler only)
    std::uint32_t sizeFieldValue = 0;  ///< value of header field 6 (ZNR handler only)
    std::vector<std::uint8_t> exponent;  ///< 4 bytes once fetched, else empty
    std::uint32_t exponentLength = 0;    ///< significant bytes at the start of exponent
    std::vector<std::uint8_t> modulus;   ///< 256 bytes once fetched, else empty
    std::uint32_t modulusLength = 0;
    std::vector<std::uint8_t> signature;  ///< exactly the signature's bytes
    /// The public key (DER) fetchPublicKeyParts took modulus and exponent from.
    std::vector<std::uint8_t> publicKey;
    /// The public key (DER) the back-end verified the signature with, where the
    /// handler asks for it (wantsSignatureKey) and the back-end tells it
    /// (Backend::signTellingKey); else empty.
    std::vector<std::uint8_t> signatureKey;
    bool wantsSignatureKey = false;
    std::vector<std::uint8_t> dataToSign;
    const std::uint8_t* callerData = nullptr;  ///< the caller's bytes, not owned (AnyHandler)
    std::uint32_t dataToSignLength = 0;  ///< the back-ends' length word
    ISigningBlob* const blob;            ///< caller's store, not owned; null in AnyHandler
    ISigningConfig* const config;        ///< caller's configuration, not owned
};

/// Owns a handler and destroys it through its release slot.
struct HandlerRelease {
    void operator()(SigningHandler* handler) const noexcept { handler->release(); }
};
template <typename Handler>
using HandlerPtr = std::unique_ptr<Handler, HandlerRelease>;

/// Runs validateInput, prepareDataToSign, fetchPublicKeyParts, signData and
/// assembleOutput in order and returns the first failing step's code, or
/// SIGN_OK. Does not release the handler.
ResultCode runPipeline(SigningHandler& handler) noexcept;

}  // namespace quv

#endif  // QUV_HANDLERS_SIGNING_HANDLER_H
