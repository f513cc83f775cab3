// Mode 3: the remote signing service, reached through the Client layer
// (platform/client), called through the layer seam (backends/layers.h).
//
// The service's status word never reaches the caller: a failing call prints
// its message once on standard output, and the operation returns its own code.

#include "backends/backend.h"
#include "backends/layers.h"
#include "backends/service_status.h"

#include "quv/service_status.h"
#include "util/diagnostics.h"

#include <cstdio>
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
    explicit ServiceArgs(ISigningConfig& config) { config.getServiceParams(&params); }
    const char* hexId() const { return params.hexId->c_str(); }
    const char* clientFile1() const { return params.clientFile1->c_str(); }
    const char* clientFile2() const { return params.clientFile2->c_str(); }
    const char* clientParam() const { return params.clientParam->c_str(); }
};

// The cause of a failed Client layer call for the diagnostics channel: the
// call, why the layer says it failed (its result when it says nothing) and
// the status word with its name and message.
void noteClientFailure(const char* call, std::int32_t result, std::uint32_t status) {
    char word[16];
    std::snprintf(word, sizeof word, "0x%08X", static_cast<unsigned>(status));
    const char* name = service_status::name(status);
    const auto causeOf = layers().last_failure_cause;
    const std::string why = layerCauseText(causeOf != nullptr ? causeOf() : nullptr);
    std::string cause = std::string("the Client layer's ") + call + " failed" +
                        (why.empty() ? " (result " + std::to_string(result) + ")" : ": " + why);
    if (status == kStatusPreset) {
        cause += why.empty() ? " and set no status word" : "; no status word";
    } else {
        cause += (why.empty() ? ", status word " : "; status word ") + std::string(word) +
                 (name ? std::string(" ") + name : "") + ": " + service_status::message(status);
    }
    diagnostics::noteCause(cause);
}

}  // namespace

const char* serviceStatusText(std::uint32_t status) { return service_status::message(status); }

void reportServiceStatus(std::uint32_t status) {
    // One write of the whole line, so that lines of calls in several threads
    // never run into each other.
    const std::string line =
        std::string("[ERROR]Signing server says: ") + serviceStatusText(status) + '\n';
    std::cout.write(line.data(), static_cast<std::streamsize>(line.size()));
    std::cout.flush();
}

namespace {

ResultCode signWithService(ISigningConfig& config, const std::uint8_t* data,
                           const std::uint32_t& length, std::vector<std::uint8_t>& signature) {
    std::uint8_t sig[kSignatureBufferSize] = {};
    std::uint32_t sigSize = kSignatureBufferSize;
    std::vector<std::uint8_t> extra(kExtraBufferSize);
    std::uint32_t extraSize = kExtraBufferSize;
    std::uint32_t status = kStatusPreset;

    const ServiceArgs args(config);
    const std::int32_t rc = layers().sign_binary(
        args.hexId(), args.params.spid, args.params.keyId, data, &length, sig, &sigSize,
        extra.data(), &extraSize, args.clientFile1(), args.clientParam(), args.clientFile2(),
        &status);
    if (rc != 0) {
        reportServiceStatus(status);
        noteClientFailure("sign_binary", rc, status);
        return SIGN_ERR_SIGNING;
    }
    // A length beyond the buffer would mean reading past it: refused.
    if (sigSize > kSignatureBufferSize) {
        diagnostics::noteCause("the Client layer reported a " + std::to_string(sigSize) +
                               "-byte signature, more than its 256-byte buffer");
        return SIGN_ERR_SIGNING;
    }
    signature.assign(sig, sig + sigSize);
    return SIGN_OK;
}

ResultCode fetchServicePublicKey(ISigningConfig& config, std::vector<std::uint8_t>& key) {
    std::vector<std::uint8_t> buffer(kKeyBufferSize);
    std::uint32_t keySize = kKeyBufferSize;
    std::uint32_t status = kStatusPreset;

    const ServiceArgs args(config);
    const std::int32_t rc = layers().fetch_public_key(
        args.hexId(), args.params.spid, kPublishedKeySelector, buffer.data(), &keySize,
        args.clientFile1(), args.clientParam(), args.clientFile2(), &status);
    if (rc != 0) {
        reportServiceStatus(status);
        noteClientFailure("fetch_public_key", rc, status);
        return SIGN_ERR_PUBLIC_KEY;
    }
    if (keySize > kKeyBufferSize) {
        diagnostics::noteCause("the Client layer reported a " + std::to_string(keySize) +
                               "-byte key, more than its 2048-byte buffer");
        return SIGN_ERR_PUBLIC_KEY;
    }
    buffer.resize(keySize);
    key = std::move(buffer);
    return SIGN_OK;
}

ResultCode fetchPermissions(ISigningConfig& config, String& permissionsText) {
    const char* text = nullptr;
    std::uint32_t status = kStatusPreset;

    const ServiceArgs args(config);
    const std::int32_t rc = layers().fetch_user_permissions(
        &text, args.clientFile1(), args.clientParam(), args.clientFile2(), &status);
    if (rc != 0) {
        reportServiceStatus(status);
        noteClientFailure("fetch_user_permissions", rc, status);
        return SIGN_ERR_PERMISSIONS;
    }
    if (text == nullptr) {
        diagnostics::noteCause("the Client layer's fetch_user_permissions gave no text");
        return SIGN_ERR_PERMISSIONS;
    }
    String copy(text);
    // The service writes its text with apostrophes; the caller gets JSON.
    for (std::size_t pos = copy.find('\''); pos != String::npos; pos = copy.find('\'', pos + 1)) {
        copy[pos] = '"';
    }
    permissionsText = std::move(copy);
    return SIGN_OK;
}

}  // namespace

const Backend kServiceBackend{signWithService, fetchServicePublicKey, fetchPermissions};

}  // namespace quv
