// The service's TLS side: its identity and the client CA, and who a
// connection's client certificate names.
#ifndef QUV_SERVICE_NET_TLS_H
#define QUV_SERVICE_NET_TLS_H

#include "net/exchange.h"

#include <boost/asio/ssl/context.hpp>

#include <string>

namespace quv_service {

struct TlsFiles {
    std::string certificate;  ///< chain, PEM
    std::string key;          ///< PEM, unencrypted
    std::string clientCa;     ///< CA(s) of the client certificates, PEM
};

/// Loads the identity and the client CA into `context` (TLS 1.2 at least).
/// The handshake asks for a client certificate and accepts any, so that a
/// client with a refused one gets an answer instead of a broken connection;
/// the verdict is read afterwards with identifyPeer. False with a message.
bool loadServerTls(boost::asio::ssl::context& context, const TlsFiles& files, std::string& error);

/// The verdict on the client certificate of an established connection.
PeerIdentity identifyPeer(SSL* ssl);

}  // namespace quv_service

#endif  // QUV_SERVICE_NET_TLS_H
