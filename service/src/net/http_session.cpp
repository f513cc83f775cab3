/*
 * Instantiates the session template for TLS and starts one session per accepted socket.
 */
#include "net/http_session.h"
#include "net/session_start.h"

namespace quv_service {

template class HttpSession<TlsStream>;

void startTlsSession(ServerContext& context, std::string address,
                     boost::asio::ip::tcp::socket socket, boost::asio::ssl::context& tls) {
    // Pending handlers hold the only lasting references; when the last goes, the destructor
    // unregisters the session.
    std::make_shared<HttpSession<TlsStream>>(context, std::move(address), std::move(socket), tls)
        ->start();
}

}  // namespace quv_service
