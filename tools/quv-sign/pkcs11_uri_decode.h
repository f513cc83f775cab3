// The values of a PKCS#11 URI, decoded by the platform's parser: p11-kit's
// p11_kit_uri_parse on Linux (pkcs11_uri_p11kit.cpp), our own RFC 3986
// percent-decoding on Windows (pkcs11_uri_own.cpp). pkcs11_uri.cpp has made
// sure before that the URI names only attributes quv-sign can follow, each at
// most once, and checks the values afterwards.
#ifndef QUV_SIGN_PKCS11_URI_DECODE_H
#define QUV_SIGN_PKCS11_URI_DECODE_H

#include "pkcs11_uri.h"

#include <string>

namespace quv_sign {

struct DecodedUri {
    Pkcs11Uri uri;     ///< the values; a token label without its padding blanks
    std::string type;  ///< the object type ("private", "cert", ...); empty: none or unknown
    bool tokenGiven = false;   ///< the decoder found a token label it can hold
    bool objectGiven = false;  ///< the decoder found an object label
};

/// Decodes `text` (which begins with the pkcs11 scheme). False with a one-line
/// reason in `error` when its syntax or percent-encoding is invalid.
bool decodePkcs11Uri(const std::string& text, DecodedUri& out, std::string& error);

}  // namespace quv_sign

#endif  // QUV_SIGN_PKCS11_URI_DECODE_H
