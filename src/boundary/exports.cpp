// The six exports. Each checks its arguments in the documented order, builds
// its worker, delegates and copies the result out. No exception leaves an
// export: an allocation failure becomes SIGN_ERR_NO_MEMORY and anything else
// the operation's own failure code.

#include "quv_mobile_signing.h"

#include "backends/user_permissions_fetcher.h"
#include "blob/quv_signing_blob.h"
#include "config/quv_signing_config.h"
#include "handlers/any_handler.h"
#include "handlers/public_key_fetcher.h"
#include "handlers/znr_handler.h"
#include "util/diagnostics.h"

#include "util/guarded.h"

#include <cstring>
#include <new>

namespace {

using quv::guarded;

// One export call for the diagnostics channel: the causes of the previous
// call are forgotten first, and a failure is reported with its cause.
template <typename Body>
ResultCode reported(const char* operation, Body&& body) noexcept {
    quv::diagnostics::beginCall();
    const ResultCode rc = body();
    if (rc != SIGN_OK) quv::diagnostics::reportFailure(operation, rc);
    return rc;
}

}  // namespace

extern "C" {

QUV_SIGNING_API ISigningBlob* QUV_SIGNING_FACTORY_CALL createQUVSigningBlob() {
    return new (std::nothrow) quv::QUVSigningBlob();
}

QUV_SIGNING_API ISigningConfig* QUV_SIGNING_FACTORY_CALL createQUVSigningConfig() {
    try {
        return new quv::QUVSigningConfig();
    } catch (...) {
        return nullptr;
    }
}

QUV_SIGNING_API ResultCode QUV_SIGNING_CALL createSigningHeader(ISigningBlob* blob,
                                                                ISigningConfig* config) {
    return reported("createSigningHeader", [&]() noexcept -> ResultCode {
        if (config == nullptr || blob == nullptr) return SIGN_ERR_NULL_OBJECT;
        return guarded(SIGN_ERR_SIGNING, [&]() -> ResultCode {
            if (blob->getType() != 0) return SIGN_ERR_BLOB_TYPE;
            quv::HandlerPtr<quv::ZNRHandler> handler;
            try {
                handler = quv::ZNRHandler::create(blob, config);
            } catch (...) {
                return SIGN_ERR_NO_MEMORY;
            }
            return quv::runPipeline(*handler);
        });
    });
}

QUV_SIGNING_API ResultCode QUV_SIGNING_CALL getSignatureDataToSign(ISigningConfig* config,
                                                                   const std::uint8_t* data,
                                                                   std::uint32_t size,
                                                                   std::uint8_t* signature,
                                                                   std::uint32_t* signatureLength) {
    return reported("getSignatureDataToSign", [&]() noexcept -> ResultCode {
        if (config == nullptr) return SIGN_ERR_NULL_OBJECT;
        if (data == nullptr || size == 0) return SIGN_ERR_NO_DATA;
        if (signature == nullptr || signatureLength == nullptr) return SIGN_ERR_NULL_OUTPUT;
        return guarded(SIGN_ERR_SIGNING, [&]() -> ResultCode {
            // The caller's data is read in place while the call runs, not
            // copied: memory does not grow with the data.
            auto handler = quv::AnyHandler::create(config, data, size);
            if (const ResultCode rc = handler->prepareDataToSign(); rc != SIGN_OK) return rc;
            if (const ResultCode rc = handler->signData(); rc != SIGN_OK) return rc;
            const std::uint32_t length = handler->getSignatureLength();
            const std::uint8_t* bytes = handler->getSignature();
            if (length == 0 || bytes == nullptr) return SIGN_ERR_SIGNING;
            std::memcpy(signature, bytes, length);
            *signatureLength = length;
            return SIGN_OK;
        });
    });
}

QUV_SIGNING_API ResultCode QUV_SIGNING_CALL fetchPublicKey(ISigningConfig* config,
                                                           std::uint8_t* key,
                                                           std::uint32_t* keyLength) {
    return reported("fetchPublicKey", [&]() noexcept -> ResultCode {
        if (config == nullptr) return SIGN_ERR_NULL_OBJECT;
        if (key == nullptr || keyLength == nullptr) return SIGN_ERR_NULL_OUTPUT;
        return guarded(SIGN_ERR_PUBLIC_KEY, [&]() -> ResultCode {
            quv::PublicKeyFetcher fetcher(config);
            if (fetcher.fetch() != SIGN_OK) return SIGN_ERR_PUBLIC_KEY;
            const std::uint32_t length = fetcher.getKeyLength();
            if (length != 0) std::memcpy(key, fetcher.getKey(), length);
            *keyLength = length;
            return SIGN_OK;
        });
    });
}

QUV_SIGNING_API ResultCode QUV_SIGNING_CALL fetchUserPermissions(ISigningConfig* config,
                                                                 String* text) {
    return reported("fetchUserPermissions", [&]() noexcept -> ResultCode {
        if (config == nullptr) return SIGN_ERR_NULL_OBJECT;
        if (text == nullptr) return SIGN_ERR_NULL_OUTPUT;
        return guarded(SIGN_ERR_PERMISSIONS, [&]() -> ResultCode {
            quv::UserPermissionsFetcher fetcher(config);
            if (fetcher.fetchPermissions() != SIGN_OK) return SIGN_ERR_PERMISSIONS;
            *text = fetcher.getPermissionsText();
            return SIGN_OK;
        });
    });
}

}  // extern "C"
