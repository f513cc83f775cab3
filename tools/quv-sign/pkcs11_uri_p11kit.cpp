// PKCS#11 URIs decoded by p11-kit (Linux). libp11-kit is loaded at the first
// URI, not at every start of quv-sign: only the HSM key source needs it.
#include "pkcs11_uri_decode.h"

#include <p11-kit/uri.h>

#include <dlfcn.h>

#include <cstring>
#include <memory>
#include <string>

namespace quv_sign {
namespace {

// The functions of libp11-kit.so.0 that decoding a URI calls.
struct P11Kit {
    decltype(&p11_kit_uri_new) uriNew = nullptr;
    decltype(&p11_kit_uri_parse) uriParse = nullptr;
    decltype(&p11_kit_uri_message) uriMessage = nullptr;
    decltype(&p11_kit_uri_get_token_info) tokenInfo = nullptr;
    decltype(&p11_kit_uri_get_attribute) attribute = nullptr;
    decltype(&p11_kit_uri_get_module_path) modulePath = nullptr;
    decltype(&p11_kit_uri_get_pin_source) pinSource = nullptr;
    decltype(&p11_kit_uri_free) uriFree = nullptr;
    std::string error;  ///< empty when all of the above are at hand, else why not
};

template <typename Function>
bool resolve(void* library, const char* name, Function& function) {
    function = reinterpret_cast<Function>(::dlsym(library, name));
    return function != nullptr;
}

// Loaded once per process and kept (p11-kit is never unloaded).
const P11Kit& p11Kit() {
    static const P11Kit loaded = [] {
        P11Kit kit;
        void* library = ::dlopen("libp11-kit.so.0", RTLD_NOW | RTLD_LOCAL);
        if (library == nullptr) {
            const char* why = ::dlerror();
            kit.error = std::string("p11-kit, which parses PKCS#11 URIs, cannot be loaded: ") +
                        (why != nullptr ? why : "libp11-kit.so.0 not found");
            return kit;
        }
        if (!resolve(library, "p11_kit_uri_new", kit.uriNew) ||
            !resolve(library, "p11_kit_uri_parse", kit.uriParse) ||
            !resolve(library, "p11_kit_uri_message", kit.uriMessage) ||
            !resolve(library, "p11_kit_uri_get_token_info", kit.tokenInfo) ||
            !resolve(library, "p11_kit_uri_get_attribute", kit.attribute) ||
            !resolve(library, "p11_kit_uri_get_module_path", kit.modulePath) ||
            !resolve(library, "p11_kit_uri_get_pin_source", kit.pinSource) ||
            !resolve(library, "p11_kit_uri_free", kit.uriFree)) {
            kit.error = "libp11-kit.so.0 lacks the URI functions quv-sign calls";
        }
        return kit;
    }();
    return loaded;
}

struct UriFree {
    decltype(&p11_kit_uri_free) free;
    void operator()(P11KitUri* uri) const { free(uri); }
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
    const P11Kit& kit = p11Kit();
    if (!kit.error.empty()) {
        error = kit.error;
        return false;
    }
    const Uri uri(kit.uriNew(), UriFree{kit.uriFree});
    if (!uri) {
        error = "no memory to parse the PKCS#11 URI";
        return false;
    }
    const int rc = kit.uriParse(text.c_str(), P11_KIT_URI_FOR_ANY, uri.get());
    if (rc != P11_KIT_URI_OK) {
        const char* why = kit.uriMessage(rc);
        error = std::string("an attribute of the PKCS#11 URI has no valid value (p11-kit: ") +
                (why != nullptr ? why : "cannot parse it") + ")";
        return false;
    }
    // The token label as CK_TOKEN_INFO holds it: 32 bytes padded with blanks,
    // all zero when the URI gives none (or one longer than 32 bytes, which
    // p11-kit counts as unrecognised: it cannot name a token).
    const CK_TOKEN_INFO* token = kit.tokenInfo(uri.get());
    const auto* label = reinterpret_cast<const char*>(token->label);
    std::string padded(label, sizeof token->label);
    if (padded.find_first_not_of('\0') != std::string::npos) {
        out.tokenGiven = true;
        padded.erase(padded.find_last_not_of(' ') + 1);
        out.uri.token = padded;
    }
    if (const CK_ATTRIBUTE* object = kit.attribute(uri.get(), CKA_LABEL)) {
        out.objectGiven = true;
        out.uri.object.assign(static_cast<const char*>(object->pValue), object->ulValueLen);
    }
    const CK_ATTRIBUTE* type = kit.attribute(uri.get(), CKA_CLASS);
    if (type != nullptr && type->ulValueLen == sizeof(CK_OBJECT_CLASS)) {
        CK_OBJECT_CLASS objectClass = 0;
        std::memcpy(&objectClass, type->pValue, sizeof objectClass);
        out.type = className(objectClass);
    }
    if (const char* path = kit.modulePath(uri.get())) out.uri.modulePath = path;
    if (const char* source = kit.pinSource(uri.get())) out.uri.pinSource = source;
    return true;
}

}  // namespace quv_sign
