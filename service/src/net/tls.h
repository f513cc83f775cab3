// The service's TLS side: its identity and the client CA, and who a
// connection's client certificate names.
#ifndef QUV_SERVICE_NET_TLS_H
#define QUV_SERVICE_NET_TLS_H

#include "net/exchange.h"
#include "service_config.h"

#include <boost/asio/ssl/context.hpp>

#include <string>

namespace quv_service {

/// Loads the configuration's identity and client CA into `context` (TLS 1.2
/// at least; see applyTlsSettings). The handshake asks for a client
/// certificate and accepts any, so that a client with a refused one gets an
/// answer instead of a broken connection; the verdict is read afterwards with
/// identifyPeer. False with a message that names the configuration entry.
bool loadServerTls(boost::asio::ssl::context& context, const ServiceConfig& config,
                   std::string& error);

/// The verdict on the client certificate of an established connection.
PeerIdentity identifyPeer(SSL* ssl);

}  // namespace quv_service

#endif  // QUV_SERVICE_NET_TLS_H
