// The session over a plain stream, which the service does not serve (it
// serves TLS; a TLS-terminating proxy in front would use this one): compiled
// with the regular test build only, so that the template stays generic.
#include "net/http_session.h"

namespace quv_service {

template class HttpSession<PlainStream>;

}  // namespace quv_service
