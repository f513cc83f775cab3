// Helpers for the library's mode-2 tests: owners for the host objects,
// configurations for each mode, and a ZNR header's 16 caller fields.
#ifndef QUV_TESTS_HSM_HSM_LIBRARY_H
#define QUV_TESTS_HSM_HSM_LIBRARY_H

#include "quv_mobile_signing.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace quv_hsm_test {

struct ReleaseConfig {
    void operator()(ISigningConfig* c) const { c->release(); }
};
struct ReleaseBlob {
    void operator()(ISigningBlob* b) const { b->release(); }
};
using Config = std::unique_ptr<ISigningConfig, ReleaseConfig>;
using Blob = std::unique_ptr<ISigningBlob, ReleaseBlob>;

/// A configuration in mode 2 for token `token` and key `key`.
inline Config hsmConfig(std::string token, std::string key) {
    Config config(createQUVSigningConfig());
    HsmParams params{&token, &key};
    if (!config || config->setHsmParams(&params) != SIGN_OK) return nullptr;
    return config;
}

/// A configuration in mode 1 for the unencrypted PEM key file `keyFile`.
inline Config localConfig(std::string keyFile) {
    Config config(createQUVSigningConfig());
    std::string passphrase = "NOTSET";
    LocalKeyParams params{&keyFile, &passphrase};
    if (!config || config->setLocalKeyParams(&params) != SIGN_OK) return nullptr;
    return config;
}

/// A type-0 store holding the 15 fixed caller fields (ids 0-5 and 7-15, filled
/// with bytes derived from their ids) and the payload (id 19).
inline Blob headerFields(const std::vector<std::uint8_t>& payload) {
    struct Row {
        std::uint32_t id, offset, size;
    };
    static constexpr Row kRows[] = {
        {0, 0, 4},   {1, 4, 4},   {2, 8, 4},   {3, 12, 4},  {4, 16, 4},  {5, 20, 4},
        {7, 28, 4},  {8, 32, 4},  {9, 36, 4},  {10, 40, 4}, {11, 44, 4}, {12, 48, 8},
        {13, 56, 64}, {14, 120, 4}, {15, 124, 4},
    };
    Blob blob(createQUVSigningBlob());
    if (!blob || blob->setType(0) != SIGN_OK) return nullptr;
    for (const Row& row : kRows) {
        std::vector<std::uint8_t> bytes(row.size);
        for (std::uint32_t i = 0; i < row.size; ++i) {
            bytes[i] = static_cast<std::uint8_t>(row.id * 16 + i);
        }
        if (blob->addFieldValues(row.id, row.size, row.offset, bytes.data()) != SIGN_OK) {
            return nullptr;
        }
    }
    if (blob->addFieldValues(19, static_cast<std::uint32_t>(payload.size()), 644,
                             payload.data()) != SIGN_OK) {
        return nullptr;
    }
    return blob;
}

/// The bytes of stored field `id`, empty when it is missing.
inline std::vector<std::uint8_t> field(ISigningBlob& blob, std::uint32_t id) {
    HeaderField f{};
    if (blob.getField(id, &f) != SIGN_OK || f.data == nullptr) return {};
    return std::vector<std::uint8_t>(f.data, f.data + f.size);
}

/// What a finished header signs: fields 0..15 in id order, then the payload.
inline std::vector<std::uint8_t> signedHeaderBytes(ISigningBlob& blob) {
    std::vector<std::uint8_t> out;
    for (std::uint32_t id = 0; id <= 15; ++id) {
        const auto bytes = field(blob, id);
        out.insert(out.end(), bytes.begin(), bytes.end());
    }
    const auto payload = field(blob, 19);
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

}  // namespace quv_hsm_test

#endif  // QUV_TESTS_HSM_HSM_LIBRARY_H
