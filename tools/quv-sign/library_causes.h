// Why the signing library failed, as it tells its opt-in diagnostics channel:
// quv-sign points the channel (QUV_SIGNING_DIAGNOSTICS) at a private file for
// its own calls and shows the cause under its error line.
#ifndef QUV_SIGN_LIBRARY_CAUSES_H
#define QUV_SIGN_LIBRARY_CAUSES_H

#include <string>

namespace quv_sign {

/// Turns the library's diagnostics channel on for this process, into a
/// temporary file that is removed at exit; called before the first call into
/// the library, again it does nothing. Without a temporary folder the channel
/// stays off and no cause is shown.
void collectLibraryCauses();

/// The cause of the library's last failing call ("the pass phrase does not
/// decrypt key.pem"), or empty when none was told.
std::string lastLibraryCause();

}  // namespace quv_sign

#endif  // QUV_SIGN_LIBRARY_CAUSES_H
