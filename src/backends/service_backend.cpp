// Mode 3: the remote signing service, reached through the Client layer
// (platform/client), which is linked in at link time.
//
// The service's status word never reaches the caller: a failing call prints
// its message once on standard output, and the operation returns its own code.

#include "backends/service_status.h"
#include "backends/user_permissions_fetcher.h"
#include "handlers/public_key_fetcher.h"
#include "handlers/signing_handler.h"

#include "quv/service_status.h"
#include "quv_client.h"

#include <cstring>
#include <iostream>
#include <string>
#include <vector>

namespace quv {

namespace {

constexpr std::uint32_t kStatusPreset = 0x11111111u;
constexpr std::uint32_t kSignatureBufferSize = 256;
constexpr std::uint32_t kExtraBufferSize = 2048;
constexpr std::uint32_t kKeyBufferSize = 2048;
// fetch_public_key's selector: the SPID's published key.
constexpr std::int32_t kPublishedKeySelector = 1;

// The service parameters as the Client layer takes them.
struct ServiceArgs {
    ServiceParams params{};
    explicit ServiceArgs(ISigningConfig* config) { config->getServiceParams(&params); }
    const char* hexId() const { return params.hexId->c_str(); }
    const char* clientFile1() const { return params.clientFile1->c_str(); }
    const char* clientFile2() const { return params.clientFile2->c_str(); }
    const char* clientParam() const { return params.clientParam->c_str(); }
};

}  // namespace

const char* serviceStatusText(std::uint32_t status) { return service_status::message(status); }

void reportServiceStatus(std::uint32_t status) {
    std::cout << "[ERROR]Signing server says: " << serviceStatusText(status) << '\n'
              << std::flush;
}

ResultCode SigningHandler::signWithService() {
    std::uint8_t sig[kSignatureBufferSize] = {};
    std::uint32_t sigSize = kSignatureBufferSize;
    std::vector<std::uint8_t> extra(kExtraBufferSize);
    std::uint32_t extraSize = kExtraBufferSize;
    std::uint32_t status = kStatusPreset;

    const ServiceArgs args(config);
    const std::int32_t rc =
        sign_binary(args.hexId(), args.params.spid, args.params.keyId, dataToSign.data(),
                    &dataToSignLength, sig, &sigSize, extra.data(), &extraSize,
                    args.clientFile1(), args.clientParam(), args.clientFile2(), &status);
    if (rc != 0) {
        reportServiceStatus(status);
        return SIGN_ERR_SIGNING;
    }
    // A length beyond the buffer would mean reading past it: refused.
    if (sigSize > kSignatureBufferSize) return SIGN_ERR_SIGNING;
    setSignature(std::vector<std::uint8_t>(sig, sig + sigSize));
    return SIGN_OK;
}

ResultCode PublicKeyFetcher::fetchServicePublicKey() {
    std::vector<std::uint8_t> buffer(kKeyBufferSize);
    std::uint32_t keySize = kKeyBufferSize;
    std::uint32_t status = kStatusPreset;

    const ServiceArgs args(config);
    const std::int32_t rc =
        fetch_public_key(args.hexId(), args.params.spid, kPublishedKeySelector, buffer.data(),
                         &keySize, args.clientFile1(), args.clientParam(), args.clientFile2(),
                         &status);
    if (rc != 0) {
        reportServiceStatus(status);
        return SIGN_ERR_PUBLIC_KEY;
    }
    if (keySize > kKeyBufferSize) return SIGN_ERR_PUBLIC_KEY;
    buffer.resize(keySize);
    key = std::move(buffer);
    return SIGN_OK;
}

ResultCode UserPermissionsFetcher::fetchPermissions() {
    const char* text = nullptr;
    std::uint32_t status = kStatusPreset;

    const ServiceArgs args(config);
    const std::int32_t rc = fetch_user_permissions(&text, args.clientFile1(), args.clientParam(),
                                                   args.clientFile2(), &status);
    if (rc != 0) {
        reportServiceStatus(status);
        return SIGN_ERR_PERMISSIONS;
    }
    if (text == nullptr) return SIGN_ERR_PERMISSIONS;
    String copy(text);
    // The service writes its text with apostrophes; the caller gets JSON.
    for (std::size_t pos = copy.find('\''); pos != String::npos; pos = copy.find('\'', pos + 1)) {
        copy[pos] = '"';
    }
    permissionsText = std::move(copy);
    return SIGN_OK;
}

}  // namespace quv
