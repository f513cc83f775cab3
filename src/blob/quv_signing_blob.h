// QUVSigningBlob: the header field store behind ISigningBlob.
#ifndef QUV_BLOB_QUV_SIGNING_BLOB_H
#define QUV_BLOB_QUV_SIGNING_BLOB_H

#include "quv_mobile_signing.h"

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

namespace quv {

/// Keeps each field under its id with its own copy of the bytes. Knows no
/// layout. Never throws out of a slot.
class QUVSigningBlob final : public ISigningBlob {
public:
    /// Type reported until a setType succeeds: not the supported type 0.
    static constexpr std::uint32_t kTypeUnset = 0xFFFFFFFFu;

    std::uint32_t getType() noexcept override;
    std::uint32_t getFieldCount() noexcept override;
    ResultCode getField(std::uint32_t id, HeaderField* field) noexcept override;
    ResultCode addFieldValues(std::uint32_t id, std::uint32_t size, std::uint32_t offset,
                              const std::uint8_t* data) noexcept override;
    ResultCode addField(const HeaderField* field) noexcept override;
    ResultCode setType(std::uint32_t type) noexcept override;
    void release() noexcept override;

private:
    struct StoredField {
        std::uint32_t offset;
        // Exactly `size` bytes; its data() is never null, also for size 0.
        std::vector<std::uint8_t> bytes;
    };

    std::unique_ptr<std::map<std::uint32_t, StoredField>> fieldMap;
    std::uint32_t blobType = kTypeUnset;
};

}  // namespace quv

#endif  // QUV_BLOB_QUV_SIGNING_BLOB_H
