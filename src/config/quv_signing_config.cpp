#include "config/quv_signing_config.h"

#include "util/encoding.h"
#include "util/files.h"

#include <new>

namespace quv {

const std::string kNotSet = "NOTSET";

namespace {

// A blank is the space character alone; tabs are not blanks.
bool hasBlank(const String& s) { return s.find(' ') != String::npos; }

}  // namespace

QUVSigningConfig::QUVSigningConfig()
    : keyFile(kNotSet),
      passphrase(kNotSet),
      hsmParam1(kNotSet),
      hsmParam2(kNotSet),
      hexId(kNotSet),
      clientFile1(kNotSet),
      clientFile2(kNotSet),
      clientParam(kNotSet) {}

// Every setter builds the new values first and commits them with operations
// that cannot fail (moves), so that an allocation failure part way leaves the
// configuration as it was.

ResultCode QUVSigningConfig::setLocalKeyParams(const LocalKeyParams* params) noexcept {
    if (params == nullptr || params->keyFile == nullptr || params->passphrase == nullptr) {
        return SIGN_ERR_NULL_PARAM;
    }
    if (params->keyFile->empty() || params->passphrase->empty()) return SIGN_ERR_EMPTY_PARAM;
    try {
        if (!fileReadable(*params->keyFile)) return SIGN_ERR_KEY_FILE;
        if (hasBlank(*params->passphrase)) return SIGN_ERR_BLANK_IN_PARAM;
        String newKeyFile = *params->keyFile;
        String newPassphrase = *params->passphrase;
        keyFile.swap(newKeyFile);
        passphrase.swap(newPassphrase);
        mode = SIGNING_MODE_LOCAL_KEY;
        return SIGN_OK;
    } catch (const std::bad_alloc&) {
        return SIGN_ERR_NO_MEMORY;
    }
}

ResultCode QUVSigningConfig::setHsmParams(const HsmParams* params) noexcept {
    if (params == nullptr || params->hsmParam1 == nullptr || params->hsmParam2 == nullptr) {
        return SIGN_ERR_NULL_PARAM;
    }
    if (params->hsmParam1->empty() || params->hsmParam2->empty()) return SIGN_ERR_EMPTY_PARAM;
    // The second parameter is tested before the first.
    if (hasBlank(*params->hsmParam2)) return SIGN_ERR_BLANK_IN_HSM_PARAM2;
    if (hasBlank(*params->hsmParam1)) return SIGN_ERR_BLANK_IN_HSM_PARAM1;
    try {
        String newParam1 = *params->hsmParam1;
        String newParam2 = *params->hsmParam2;
        hsmParam1.swap(newParam1);
        hsmParam2.swap(newParam2);
        mode = SIGNING_MODE_HSM;
        return SIGN_OK;
    } catch (const std::bad_alloc&) {
        return SIGN_ERR_NO_MEMORY;
    }
}

ResultCode QUVSigningConfig::setServiceParams(const ServiceParams* params) noexcept {
    if (params == nullptr || params->hexId == nullptr || params->spid == nullptr ||
        params->keyId == nullptr || params->clientFile1 == nullptr ||
        params->clientFile2 == nullptr || params->clientParam == nullptr) {
        return SIGN_ERR_NULL_PARAM;
    }
    if (params->clientFile1->empty() || params->clientFile2->empty() ||
        params->clientParam->empty() || params->hexId->empty()) {
        return SIGN_ERR_EMPTY_PARAM;
    }
    // The caller's hexId is normalised in place, whatever the later tests say.
    if (!normalizeHexId(*params->hexId)) return SIGN_ERR_HEX_ID;
    const auto idLength = params->hexId->size();
    if (idLength != 24 && idLength != 44) return SIGN_ERR_HEX_ID;
    try {
        if (!fileReadable(*params->clientFile1)) return SIGN_ERR_CLIENT_FILE1;
        if (!fileReadable(*params->clientFile2)) return SIGN_ERR_CLIENT_FILE2;
        if (hasBlank(*params->clientParam)) return SIGN_ERR_BLANK_IN_PARAM;
        String newHexId = *params->hexId;
        String newClientFile1 = *params->clientFile1;
        String newClientFile2 = *params->clientFile2;
        String newClientParam = *params->clientParam;
        hexId.swap(newHexId);
        spid = *params->spid;
        keyId = *params->keyId;
        clientFile1.swap(newClientFile1);
        clientFile2.swap(newClientFile2);
        clientParam.swap(newClientParam);
        mode = SIGNING_MODE_SERVICE;
        return SIGN_OK;
    } catch (const std::bad_alloc&) {
        return SIGN_ERR_NO_MEMORY;
    }
}

ResultCode QUVSigningConfig::setClientFile1(const String* path) noexcept {
    if (path == nullptr) return SIGN_ERR_NULL_PARAM;
    if (path->empty()) return SIGN_ERR_EMPTY_PARAM;
    try {
        if (!fileReadable(*path)) return SIGN_ERR_CLIENT_FILE1;
        String newClientFile1 = *path;
        clientFile1.swap(newClientFile1);
        return SIGN_OK;
    } catch (const std::bad_alloc&) {
        return SIGN_ERR_NO_MEMORY;
    }
}

void QUVSigningConfig::getLocalKeyParams(LocalKeyParams* params) noexcept {
    if (params == nullptr) return;
    params->keyFile = &keyFile;
    params->passphrase = &passphrase;
}

void QUVSigningConfig::getHsmParams(HsmParams* params) noexcept {
    if (params == nullptr) return;
    params->hsmParam1 = &hsmParam1;
    params->hsmParam2 = &hsmParam2;
}

void QUVSigningConfig::getServiceParams(ServiceParams* params) noexcept {
    if (params == nullptr) return;
    params->hexId = &hexId;
    params->spid = &spid;
    params->keyId = &keyId;
    params->clientFile1 = &clientFile1;
    params->clientFile2 = &clientFile2;
    params->clientParam = &clientParam;
}

SigningMode QUVSigningConfig::getMode() noexcept { return mode; }

void QUVSigningConfig::release() noexcept { delete this; }

}  // namespace quv
