// The header field store's functions: its handle and its slots.
#include "detail.h"
#include "handles.h"
#include "output.h"

using namespace quv_c;

extern "C" {

QUV_C_API quv_blob* QUV_C_CALL quv_blob_create(void) {
    // The factory goes in as a lambda, so newHandle decides when createQUVSigningBlob runs.
    return newHandle<quv_blob>([] { return createQUVSigningBlob(); });
}

QUV_C_API void QUV_C_CALL quv_blob_free(quv_blob* blob) { freeHandle(blob, kBlobTag); }

QUV_C_API quv_result QUV_C_CALL quv_blob_get_type(quv_blob* blob, uint32_t* type) {
    return recorded(__func__, [&]() -> quv_result {
        if (const quv_result rc = checkHandle(blob); rc != QUV_SIGN_OK) return rc;
        // Tested before the write below, which goes straight through the pointer. The handle is
        // checked first, so a call with both wrong reports the handle.
        if (type == nullptr) return QUV_SIGN_ERR_NULL_OUTPUT;
        *type = object(blob).getType();
        return QUV_SIGN_OK;
    });
}

QUV_C_API quv_result QUV_C_CALL quv_blob_set_type(quv_blob* blob, uint32_t type) {
    return recorded(__func__, [&]() -> quv_result {
        if (const quv_result rc = checkHandle(blob); rc != QUV_SIGN_OK) return rc;
        // The value is not examined here: the slot's own result code is what the caller gets.
        return object(blob).setType(type);
    });
}

QUV_C_API quv_result QUV_C_CALL quv_blob_get_field_count(quv_blob* blob, uint32_t* count) {
    return recorded(__func__, [&]() -> quv_result {
        if (const quv_result rc = checkHandle(blob); rc != QUV_SIGN_OK) return rc;
        if (count == nullptr) return QUV_SIGN_ERR_NULL_OUTPUT;
        *count = object(blob).getFieldCount();
        return QUV_SIGN_OK;
    });
}

// The order is offset, data, size here but size, offset, data in quv_blob_add_field_values. Offset
// and size are both uint32_t, so a mix-up between the two compiles without complaint.
QUV_C_API quv_result QUV_C_CALL quv_blob_add_field(quv_blob* blob, uint32_t id, uint32_t offset,
                                                   const uint8_t* data, uint32_t size) {
    return recorded(__func__, [&]() -> quv_result {
        if (const quv_result rc = checkHandle(blob); rc != QUV_SIGN_OK) return rc;
        // A null pointer is accepted only with size 0, as an empty field: null with size 0 goes on
        // to the slot, null with size 4 is refused here.
        if (data == nullptr && size != 0) return QUV_SIGN_ERR_NULL_PARAM;
        // The record's data member is not const; the slot only reads it.
        const HeaderField field{id, offset, size, const_cast<std::uint8_t*>(data)};
        return object(blob).addField(&field);
    });
}

QUV_C_API quv_result QUV_C_CALL quv_blob_add_field_values(quv_blob* blob, uint32_t id,
                                                          uint32_t size, uint32_t offset,
                                                          const uint8_t* data) {
    return recorded(__func__, [&]() -> quv_result {
        if (const quv_result rc = checkHandle(blob); rc != QUV_SIGN_OK) return rc;
        if (data == nullptr && size != 0) return QUV_SIGN_ERR_NULL_PARAM;
        return object(blob).addFieldValues(id, size, offset, data);
    });
}

QUV_C_API quv_result QUV_C_CALL quv_blob_get_field(quv_blob* blob, uint32_t id, uint32_t* offset,
                                                   uint8_t* out, size_t capacity, size_t* size) {
    return recorded(__func__, [&]() -> quv_result {
        if (const quv_result rc = checkHandle(blob); rc != QUV_SIGN_OK) return rc;
        if (offset == nullptr) return QUV_SIGN_ERR_NULL_OUTPUT;
        // The output arguments are checked before the lookup, so a bad buffer is reported even
        // when the id would not be found.
        if (const quv_result rc = checkOutput(out, capacity, size); rc != QUV_SIGN_OK) return rc;
        HeaderField field{0, 0, 0, nullptr};
        if (const ResultCode rc = object(blob).getField(id, &field); rc != SIGN_OK) return rc;
        const quv_result rc = deliver(field.data, field.size, false, out, capacity, size);
        // Written last and only on success: if the lookup or the delivery fails, the caller's
        // *offset keeps its old value.
        if (rc == QUV_SIGN_OK) *offset = field.offset;
        return rc;
    });
}

}  // extern "C"
