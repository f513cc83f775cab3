// A key on a token named by a PKCS#11 URI (RFC 7512), as far as the HSM layer
// can follow it: the layer finds tokens and keys by their labels, and takes
// its module and PIN source from its own settings.
//
//   pkcs11:token=release;object=image-signing?module-path=/usr/lib/x.so&pin-source=file:/etc/pin
//
// The text comes from the user and is checked here in full: every attribute
// the layer cannot honour is refused rather than ignored, since ignoring one
// (an id, a serial number) could pick another key than the one meant. The
// values are decoded by p11-kit's p11_kit_uri_parse on Linux and by our own
// percent-decoding on Windows (pkcs11_uri_decode.h).
#ifndef QUV_SIGN_PKCS11_URI_H
#define QUV_SIGN_PKCS11_URI_H

#include <string>

namespace quv_sign {

struct Pkcs11Uri {
    std::string token;       ///< "token": the token's label (CK_TOKEN_INFO.label)
    std::string object;      ///< "object": the key's label (CKA_LABEL)
    std::string modulePath;  ///< query "module-path", or empty
    std::string pinSource;   ///< query "pin-source" (file:PATH or env:NAME), or empty
};

/// Parses `text`. Accepted: the scheme "pkcs11:" (in any case), the path
/// attributes token (at most 32 bytes), object and type (private or public),
/// the query attributes module-path and pin-source, each at most once, values
/// percent-decoded (on Linux, as p11-kit does it, literal white space left
/// out). Refused with a one-line reason in `error`: anything else, a missing
/// or empty token or object, a value holding a NUL byte, and pin-value (a PIN
/// on the command line).
bool parsePkcs11Uri(const std::string& text, Pkcs11Uri& out, std::string& error);

}  // namespace quv_sign

#endif  // QUV_SIGN_PKCS11_URI_H
