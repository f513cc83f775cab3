// The library's four operations. The library runs in this module: a failing
// export leaves its line in the library's state for this thread, which
// becomes the interface's detail.
#include "detail.h"
#include "handles.h"
#include "output.h"

using namespace quv_c;

extern "C" {

QUV_C_API quv_result QUV_C_CALL quv_create_signing_header(quv_blob* blob, quv_config* config) {
    return recorded(__func__, [&]() -> quv_result {
        if (const quv_result rc = checkHandle(blob); rc != QUV_SIGN_OK) return rc;
        if (const quv_result rc = checkHandle(config); rc != QUV_SIGN_OK) return rc;
        const ResultCode rc = createSigningHeader(&object(blob), &object(config));
        return rc == SIGN_OK ? rc : libraryFailure(rc);
    });
}

QUV_C_API quv_result QUV_C_CALL quv_sign(quv_config* config, const uint8_t* data,
                                         uint32_t data_size, uint8_t* out, size_t capacity,
                                         size_t* size) {
    return recorded(__func__, [&]() -> quv_result {
        if (const quv_result rc = checkHandle(config); rc != QUV_SIGN_OK) return rc;
        if (data == nullptr || data_size == 0) return QUV_SIGN_ERR_NO_DATA;
        if (const quv_result rc = checkOutput(out, capacity, size); rc != QUV_SIGN_OK) return rc;
        return throughScratch(
            [&](std::uint8_t* signature, std::uint32_t* length) {
                return getSignatureDataToSign(&object(config), data, data_size, signature, length);
            },
            out, capacity, size);
    });
}

QUV_C_API quv_result QUV_C_CALL quv_fetch_public_key(quv_config* config, uint8_t* out,
                                                     size_t capacity, size_t* size) {
    return recorded(__func__, [&]() -> quv_result {
        if (const quv_result rc = checkHandle(config); rc != QUV_SIGN_OK) return rc;
        if (const quv_result rc = checkOutput(out, capacity, size); rc != QUV_SIGN_OK) return rc;
        return throughScratch(
            [&](std::uint8_t* key, std::uint32_t* length) {
                return fetchPublicKey(&object(config), key, length);
            },
            out, capacity, size);
    });
}

QUV_C_API quv_result QUV_C_CALL quv_fetch_user_permissions(quv_config* config, char* out,
                                                           size_t capacity, size_t* size) {
    return recorded(__func__, [&]() -> quv_result {
        if (const quv_result rc = checkHandle(config); rc != QUV_SIGN_OK) return rc;
        if (const quv_result rc = checkOutput(out, capacity, size); rc != QUV_SIGN_OK) return rc;
        return guarded([&] {
            String text;
            const ResultCode rc = fetchUserPermissions(&object(config), &text);
            if (rc != SIGN_OK) return libraryFailure(rc);
            return deliver(text.data(), text.size(), true, out, capacity, size);
        });
    });
}

}  // extern "C"
