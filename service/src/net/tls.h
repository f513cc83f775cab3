// The service's TLS side: its identity and the client CA, and who a
// connection's client certificate names.
#ifndef QUV_SERVICE_NET_TLS_H
#define QUV_SERVICE_NET_TLS_H

#include "net/exchange.h"

#include <boost/asio/ssl/context.hpp>
#include <openssl/ssl.h>

#include <string>

namespace quv_service {

/// The files of the service's TLS identity (PEM): as the configuration's
/// "tls" entries certificate, key and clientCa name them.
struct TlsFiles {
    std::string certificate;  ///< the server's certificate chain
    std::string key;          ///< its private key, unencrypted
    std::string clientCa;     ///< the CA(s) of the client certificates
};

/// Puts the identity and the client CA into `ctx` (TLS 1.2 at least; a
/// client certificate is asked for). False with a message that names the
/// configuration entry when a file cannot be loaded or the key does not match
/// the certificate.
bool applyTlsSettings(SSL_CTX& ctx, const TlsFiles& files, std::string& error);

/// applyTlsSettings, and the server's handshake: it asks for a client
/// certificate and accepts any, so that a client with a refused one gets an
/// answer instead of a broken connection; the verdict is read afterwards with
/// identifyPeer. Sessions resume from a stateful server cache.
bool loadServerTls(boost::asio::ssl::context& context, const TlsFiles& files,
                   std::string& error);

/// The verdict on the client certificate of an established connection.
PeerIdentity identifyPeer(SSL* ssl);

}  // namespace quv_service

#endif  // QUV_SERVICE_NET_TLS_H
