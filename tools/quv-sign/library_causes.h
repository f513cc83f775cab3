// Why the signing library failed: quv-sign carries the library's core inside
// it, so the cause of the calling thread's last failing call is read from the
// library's own state and shown under quv-sign's error line, followed by what
// to do about it in quv-sign's own options.
#ifndef QUV_SIGN_LIBRARY_CAUSES_H
#define QUV_SIGN_LIBRARY_CAUSES_H

#include <string>

namespace quv_sign {

/// The cause of the library's last failing call on this thread ("the pass
/// phrase does not decrypt key.pem"), or empty when the last call succeeded.
std::string lastLibraryCause();

/// What to do about `cause`, in quv-sign's options and the files they name
/// ("give the client key's pass phrase: --client-passphrase SOURCE ..."), or
/// empty when quv-sign has nothing to add. The causes come from the library
/// and its two layers, whose phrases this knows.
std::string adviceFor(const std::string& cause);

}  // namespace quv_sign

#endif  // QUV_SIGN_LIBRARY_CAUSES_H
