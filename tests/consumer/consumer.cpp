// A program of a library user, built outside this project against an installed
// or unpacked package only (CMake's find_package, pkg-config, or the Windows
// import library): it links the library at build time and signs in mode 1.
//
//   quv_consumer KEY.pem PREFIX.bin PAYLOAD.bin DATA.bin OUT-DIR
//
// PREFIX.bin holds header bytes 0..127 (the caller's fields; bytes 24..27, the
// size field, are ignored). Writes OUT-DIR/image.bin (the signed header, fields
// 0..18 at their offsets, then the payload), OUT-DIR/data.sig (the raw
// signature of DATA.bin) and OUT-DIR/public-key.der, and prints the header's
// version. Exit status 0 on success, 1 when a call failed, 2 on bad input.
// Besides the package it uses only the standard file helpers it shares with
// the Windows host test (tests/support/host_files.h).
#include <quv_image_layout.h>
#include <quv_mobile_signing.h>

#include "../support/host_files.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace {

using quv_host::Bytes;
using quv_host::readFile;
using quv_host::writeFile;

bool ok(const char* step, ResultCode rc) {
    if (rc == SIGN_OK) return true;
    const char* name = signResultName(rc);
    std::fprintf(stderr, "consumer: %s: %s (0x%08X)\n", step, name ? name : "?",
                 static_cast<unsigned>(rc));
    return false;
}

// The header's layout, from the package's layout table.
namespace layout = quv::layout;
constexpr std::uint32_t kPayloadId = layout::kPayloadId;
constexpr std::uint32_t kPayloadOffset = layout::field(kPayloadId).offset;

int run(ISigningConfig* config, ISigningBlob* blob, const Bytes& prefix, const Bytes& payload,
        const Bytes& data, const std::string& out) {
    for (const layout::Field& row : layout::kFields) {
        if (row.supplier != layout::Supplier::kCaller || row.id == kPayloadId) continue;
        if (!ok("addFieldValues", blob->addFieldValues(row.id, row.size, row.offset,
                                                        prefix.data() + row.offset)))
            return 1;
    }
    if (!ok("addFieldValues(payload)",
            blob->addFieldValues(kPayloadId, static_cast<std::uint32_t>(payload.size()),
                                 kPayloadOffset, payload.data())) ||
        !ok("createSigningHeader", createSigningHeader(blob, config)))
        return 1;
    Bytes image(kPayloadOffset + payload.size(), 0);
    for (std::uint32_t id = 0; id <= kPayloadId; ++id) {
        HeaderField field{};
        if (!ok("getField", blob->getField(id, &field))) return 1;
        if (field.offset > image.size() || field.size > image.size() - field.offset) {
            std::fprintf(stderr, "consumer: field %u lies outside the image\n", id);
            return 1;
        }
        std::copy(field.data, field.data + field.size, image.begin() + field.offset);
    }

    std::uint8_t signature[256];
    std::uint32_t signatureLength = 0;
    if (!ok("getSignatureDataToSign",
            getSignatureDataToSign(config, data.data(), static_cast<std::uint32_t>(data.size()),
                                   signature, &signatureLength)))
        return 1;
    std::uint8_t key[1024];
    std::uint32_t keyLength = 0;
    if (!ok("fetchPublicKey", fetchPublicKey(config, key, &keyLength))) return 1;

    if (!writeFile(out + "/image.bin", image.data(), image.size()) ||
        !writeFile(out + "/data.sig", signature, signatureLength) ||
        !writeFile(out + "/public-key.der", key, keyLength)) {
        std::fprintf(stderr, "consumer: cannot write into %s\n", out.c_str());
        return 2;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 6) {
        std::fprintf(stderr, "usage: quv_consumer KEY.pem PREFIX.bin PAYLOAD.bin DATA.bin OUT-DIR\n");
        return 2;
    }
    std::printf("quv_mobile_signing header %s (%d.%d.%d, %d)\n", QUV_MOBILE_SIGNING_VERSION,
                QUV_MOBILE_SIGNING_VERSION_MAJOR, QUV_MOBILE_SIGNING_VERSION_MINOR,
                QUV_MOBILE_SIGNING_VERSION_PATCH, QUV_MOBILE_SIGNING_VERSION_NUMBER);
    Bytes prefix, payload, data;
    if (!readFile(argv[2], prefix) || prefix.size() != layout::kSignedPrefixSize ||
        !readFile(argv[3], payload) || payload.empty() || !readFile(argv[4], data) || data.empty()) {
        std::fprintf(stderr, "consumer: PREFIX must be 128 bytes, PAYLOAD and DATA not empty\n");
        return 2;
    }
    ISigningConfig* config = createQUVSigningConfig();
    ISigningBlob* blob = createQUVSigningBlob();
    int status = 1;
    String keyFile = argv[1], passphrase = "NOTSET";
    const LocalKeyParams params{&keyFile, &passphrase};
    if (config != nullptr && blob != nullptr &&
        ok("setLocalKeyParams", config->setLocalKeyParams(&params)) &&
        ok("setType", blob->setType(0)))
        status = run(config, blob, prefix, payload, data, argv[5]);
    if (blob != nullptr) blob->release();
    if (config != nullptr) config->release();
    return status;
}
