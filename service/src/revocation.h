// Revocation of client certificates: the client CA and its CRLs as one store,
// and the check of a connection's certificate against the store in force at
// each request, so that a reloaded CRL refuses a revoked client at once, on
// an open or resumed connection too.
#ifndef QUV_SERVICE_REVOCATION_H
#define QUV_SERVICE_REVOCATION_H

#include "net/exchange.h"
#include "quv/ossl.h"

#include <string>

namespace quv_service {

/// The CA certificates of `clientCaFile` and the CRLs of `crlFile` as one
/// store that checks CRLs. Each CRL must be signed by one of the CA
/// certificates and be current: an expired list would refuse every client, so
/// it is refused here, where the configuration in force can stay. False with
/// a message naming the configuration entry.
bool loadRevocationStore(const std::string& clientCaFile, const std::string& crlFile,
                         quv::ossl::X509Store& out, std::string& error);

/// True when the peer's certificate (and the chain it sent) verifies against
/// `store` as a TLS client's, CRLs included.
bool notRevoked(X509_STORE& store, const PeerIdentity& peer);

}  // namespace quv_service

#endif  // QUV_SERVICE_REVOCATION_H
