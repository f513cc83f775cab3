// Why the signing library failed: quv-sign carries the library's core inside
// it, so the cause of the calling thread's last failing call is read from the
// library's own state and shown under quv-sign's error line.
#ifndef QUV_SIGN_LIBRARY_CAUSES_H
#define QUV_SIGN_LIBRARY_CAUSES_H

#include <string>

namespace quv_sign {

/// The cause of the library's last failing call on this thread ("the pass
/// phrase does not decrypt key.pem"), or empty when the last call succeeded.
std::string lastLibraryCause();

}  // namespace quv_sign

#endif  // QUV_SIGN_LIBRARY_CAUSES_H
