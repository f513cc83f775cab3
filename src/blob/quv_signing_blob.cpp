#include "blob/quv_signing_blob.h"

#include <cstring>
#include <iostream>
#include <new>

namespace quv {

std::uint32_t QUVSigningBlob::getType() noexcept { return blobType; }

std::uint32_t QUVSigningBlob::getFieldCount() noexcept {
    return fieldMap ? static_cast<std::uint32_t>(fieldMap->size()) : 0u;
}

ResultCode QUVSigningBlob::getField(std::uint32_t id, HeaderField* field) noexcept {
    if (field == nullptr) return SIGN_ERR_NULL_PARAM;
    if (!fieldMap) return SIGN_ERR_NO_SUCH_FIELD;
    const auto it = fieldMap->find(id);
    if (it == fieldMap->end()) return SIGN_ERR_NO_SUCH_FIELD;
    field->id = id;
    field->offset = it->second.offset;
    field->size = static_cast<std::uint32_t>(it->second.bytes.size());
    field->data = it->second.bytes.data();
    return SIGN_OK;
}

ResultCode QUVSigningBlob::addFieldValues(std::uint32_t id, std::uint32_t size,
                                          std::uint32_t offset,
                                          const std::uint8_t* data) noexcept {
    const HeaderField record{id, offset, size, const_cast<std::uint8_t*>(data)};
    // Through the interface slot, as a host's own call would go.
    return static_cast<ISigningBlob*>(this)->addField(&record);
}

ResultCode QUVSigningBlob::addField(const HeaderField* field) noexcept {
    if (field == nullptr || (field->data == nullptr && field->size != 0)) {
        return SIGN_ERR_NULL_PARAM;
    }
    try {
        if (!fieldMap) fieldMap = std::make_unique<std::map<std::uint32_t, StoredField>>();
    } catch (const std::bad_alloc&) {
        return SIGN_ERR_NO_MEMORY;
    }

    const auto existing = fieldMap->find(field->id);
    if (existing != fieldMap->end()) {
        std::cout << "[WARNING]Header field overwrited: " << std::endl;
        std::cout << "ID: " << field->id << std::endl;
    }

    std::vector<std::uint8_t> copy;
    try {
        // At least one byte of capacity, so that a zero-size field still has a
        // buffer of its own and a non-null data pointer.
        copy.reserve(field->size == 0 ? 1 : field->size);
        copy.assign(field->data, field->data + field->size);
    } catch (const std::bad_alloc&) {
        fieldMap.reset();  // frees every stored buffer; the type stays
        return SIGN_ERR_NO_MEMORY;
    }

    if (existing != fieldMap->end()) {
        existing->second.offset = field->offset;
        existing->second.bytes.swap(copy);  // the old buffer dies with `copy`
        return SIGN_OK;
    }
    try {
        fieldMap->emplace(field->id, StoredField{field->offset, std::move(copy)});
    } catch (const std::bad_alloc&) {
        // The node could not be linked: the store is as it was, and the new
        // buffer is freed with `copy`.
        return SIGN_ERR_NO_MEMORY;
    }
    return SIGN_OK;
}

ResultCode QUVSigningBlob::setType(std::uint32_t type) noexcept {
    if (type != 0) return SIGN_ERR_BLOB_TYPE;
    blobType = type;
    return SIGN_OK;
}

void QUVSigningBlob::release() noexcept { delete this; }

}  // namespace quv
