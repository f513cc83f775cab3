#include "net/http_session.h"

namespace quv_service {

// The service serves TLS; the plain instantiation is kept compiling with it
// (a TLS-terminating proxy in front would use it).
template class HttpSession<TlsStream>;
template class HttpSession<PlainStream>;

}  // namespace quv_service
