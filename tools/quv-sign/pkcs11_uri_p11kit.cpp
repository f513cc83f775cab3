// PKCS#11 URIs decoded by p11-kit (Linux).
#include "pkcs11_uri_decode.h"

#include <p11-kit/uri.h>

#include <cstring>
#include <memory>

namespace quv_sign {
namespace {

struct UriFree {
    void operator()(P11KitUri* uri) const { p11_kit_uri_free(uri); }
};
using Uri = std::unique_ptr<P11KitUri, UriFree>;

// p11-kit's names of the object classes a URI's "type" gives.
const char* className(CK_OBJECT_CLASS objectClass) {
    switch (objectClass) {
        case CKO_PRIVATE_KEY: return "private";
        case CKO_PUBLIC_KEY: return "public";
        case CKO_CERTIFICATE: return "cert";
        case CKO_SECRET_KEY: return "secret-key";
        case CKO_DATA: return "data";
        default: return "unknown";
    }
}

}  // namespace

bool decodePkcs11Uri(const std::string& text, DecodedUri& out, std::string& error) {
    out = DecodedUri{};
    const Uri uri(p11_kit_uri_new());
    if (!uri) {
        error = "no memory to parse the PKCS#11 URI";
        return false;
    }
    const int rc = p11_kit_uri_parse(text.c_str(), P11_KIT_URI_FOR_ANY, uri.get());
    if (rc != P11_KIT_URI_OK) {
        const char* why = p11_kit_uri_message(rc);
        error = std::string("an attribute of the PKCS#11 URI has no valid value (p11-kit: ") +
                (why != nullptr ? why : "cannot parse it") + ")";
        return false;
    }
    // The token label as CK_TOKEN_INFO holds it: 32 bytes padded with blanks,
    // all zero when the URI gives none (or one longer than 32 bytes, which
    // p11-kit counts as unrecognised: it cannot name a token).
    const CK_TOKEN_INFO* token = p11_kit_uri_get_token_info(uri.get());
    const auto* label = reinterpret_cast<const char*>(token->label);
    std::string padded(label, sizeof token->label);
    if (padded.find_first_not_of('\0') != std::string::npos) {
        out.tokenGiven = true;
        padded.erase(padded.find_last_not_of(' ') + 1);
        out.uri.token = padded;
    }
    if (const CK_ATTRIBUTE* object = p11_kit_uri_get_attribute(uri.get(), CKA_LABEL)) {
        out.objectGiven = true;
        out.uri.object.assign(static_cast<const char*>(object->pValue), object->ulValueLen);
    }
    const CK_ATTRIBUTE* type = p11_kit_uri_get_attribute(uri.get(), CKA_CLASS);
    if (type != nullptr && type->ulValueLen == sizeof(CK_OBJECT_CLASS)) {
        CK_OBJECT_CLASS objectClass = 0;
        std::memcpy(&objectClass, type->pValue, sizeof objectClass);
        out.type = className(objectClass);
    }
    if (const char* path = p11_kit_uri_get_module_path(uri.get())) out.uri.modulePath = path;
    if (const char* source = p11_kit_uri_get_pin_source(uri.get())) out.uri.pinSource = source;
    return true;
}

}  // namespace quv_sign
