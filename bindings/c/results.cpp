// The functions without a handle: result names and meanings, the version and
// the last error detail.
#include "detail.h"
#include "output.h"

#include "quv_mobile_signing.h"

#include <cstring>

extern "C" {

QUV_C_API const char* QUV_C_CALL quv_result_name(quv_result code) {
    if (const char* name = signResultName(code)) return name;
    switch (code) {
#define QUV_C_NAME_CASE(name, value, meaning) \
    case value:                               \
        return #name;
        QUV_C_RESULT_CODES(QUV_C_NAME_CASE)
#undef QUV_C_NAME_CASE
        default:
            return nullptr;
    }
}

QUV_C_API const char* QUV_C_CALL quv_result_meaning(quv_result code) {
    if (const char* meaning = signResultMeaning(code)) return meaning;
    switch (code) {
#define QUV_C_MEANING_CASE(name, value, meaning) \
    case value:                                  \
        return meaning;
        QUV_C_RESULT_CODES(QUV_C_MEANING_CASE)
#undef QUV_C_MEANING_CASE
        default:
            return nullptr;
    }
}

QUV_C_API const char* QUV_C_CALL quv_signing_version(void) { return QUV_MOBILE_SIGNING_VERSION; }

QUV_C_API uint32_t QUV_C_CALL quv_signing_version_number(void) {
    return QUV_MOBILE_SIGNING_VERSION_NUMBER;
}

QUV_C_API quv_result QUV_C_CALL quv_last_error_detail(char* out, size_t capacity, size_t* size) {
    // Not recorded: reading the detail leaves it as it is, whatever the
    // result.
    if (const quv_result rc = quv_c::checkOutput(out, capacity, size); rc != QUV_SIGN_OK) return rc;
    const char* text = quv_c::lastErrorDetail();
    const std::size_t needed = std::strlen(text) + 1;
    *size = needed;
    if (out == nullptr) return QUV_SIGN_OK;
    if (capacity < needed) return QUV_C_ERR_BUFFER_TOO_SMALL;
    std::memcpy(out, text, needed);
    return QUV_SIGN_OK;
}

}  // extern "C"
