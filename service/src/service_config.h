// The signing service's configuration file: its TLS identity, the CA that
// client certificates must chain to, its signing keys, which client may use
// which key, and the screening rule.
#ifndef QUV_SERVICE_SERVICE_CONFIG_H
#define QUV_SERVICE_SERVICE_CONFIG_H

#include "hsm_key.h"
#include "quv/ossl.h"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace quv_service {

using KeyName = std::pair<std::int32_t, std::int32_t>;  ///< SPID, KeyID

struct SigningKey {
    KeyName name;
    bool published = false;  ///< the SPID's key handed out by a key fetch
    quv::ossl::PKey key;                  ///< a PEM key's private key; null for a token key
    std::optional<HsmKeyRef> hsm;         ///< set for a key on a PKCS#11 token
    std::vector<std::uint8_t> publicDer;  ///< PKCS#1 RSAPublicKey (read at start-up)
};

struct ClientRule {
    std::string commonName;   ///< matches the certificate subject's CN, if set
    std::string fingerprint;  ///< lower-case hex SHA-256 of the certificate, if set
    std::set<KeyName> keys;   ///< the keys this client may sign with
};

struct ServiceConfig {
    std::string certificateFile;  ///< server certificate chain (PEM)
    std::string keyFile;          ///< server private key (PEM, unencrypted)
    std::string clientCaFile;     ///< CA of the client certificates (PEM)
    std::uint64_t maxDataSize = 64u << 20;  ///< screening: largest data signed
    std::string auditLog;                   ///< file; empty: standard error
    unsigned threads = 0;  ///< signing workers; 0: one per processor
    unsigned keepAliveSeconds = 5;          ///< idle time before a connection closes
    std::map<KeyName, SigningKey> keys;
    std::vector<ClientRule> clients;

    /// The published key of a SPID: the one marked "publish", or else the one
    /// with the lowest KeyID. Null when the SPID has no key.
    const SigningKey* publishedKey(std::int32_t spid) const;
};

/// Reads and checks the file; on failure returns false with a message. Every
/// key is loaded, a token key checked through the hsmlib2 layer.
bool loadServiceConfig(const std::string& path, ServiceConfig& out, std::string& error);

}  // namespace quv_service

#endif  // QUV_SERVICE_SERVICE_CONFIG_H
