// The signing service's configuration file: its TLS identity, the CA that
// client certificates must chain to, its signing keys, which client may use
// which key, and the screening rule. The file's own entries are read here;
// config_json.h does the typed reads, config_keys.h the keys and clients,
// revocation.h the CRL store, and net/tls.h puts the TLS identity to use.
#ifndef QUV_SERVICE_SERVICE_CONFIG_H
#define QUV_SERVICE_SERVICE_CONFIG_H

#include "hsm_key.h"
#include "quv/ossl.h"
#include "quv/tlog/note.h"

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace quv_service {

struct TlsFiles;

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

/// One entry of "transparencyLog.witnesses": a witness the checkpoint
/// thread's new checkpoints are sent to (plain HTTP only).
struct LogWitness {
    std::string url;     ///< as configured: http://HOST:PORT[/PATH]
    std::string host;    ///< read from url
    std::string port;    ///< read from url (digits)
    std::string target;  ///< PATH + "/add-checkpoint"
    std::string keyText;           ///< the witness's verifier key as configured
    quv::tlog::VerifierKey key;    ///< read from keyText at load
};

/// The "transparencyLog" entry: the log every answered signature goes to.
struct TransparencyLogConfig {
    std::string origin;     ///< the checkpoints' first line
    std::string keyName;    ///< the signer's name in the checkpoints' signature line
    std::string keyFile;    ///< Ed25519 private key (PEM PKCS#8), the log's only
    std::string directory;  ///< the log's files (tlog/README.md)
    /// Where the checkpoint thread publishes the log as tiles after each
    /// checkpoint (tlog/README.md, "Tiles"); empty: nowhere.
    std::string publishDirectory;
    /// The witnesses that cosign the checkpoints (none: no cosignatures).
    std::vector<LogWitness> witnesses;
    /// The key read from keyFile at load.
    std::shared_ptr<const quv::tlog::NoteSigner> signer;
};

struct ServiceConfig {
    std::string certificateFile;  ///< server certificate chain (PEM)
    std::string keyFile;          ///< server private key (PEM, unencrypted)
    std::string clientCaFile;     ///< CA of the client certificates (PEM)
    std::string crlFile;          ///< CRL(s) of that CA (PEM); empty: none
    /// The client CA and its CRLs, set when crlFile is: a client certificate
    /// is checked against it for every request, so that a CRL reload counts at once.
    quv::ossl::X509Store revocationStore;
    std::uint64_t maxDataSize = 64u << 20;  ///< screening: largest data signed
    std::string auditLog;                   ///< file; empty: standard error
    std::optional<gid_t> auditGroup;        ///< group of a created audit log (0640)
    unsigned threads = 0;  ///< signing workers; 0: one per processor
    unsigned keepAliveSeconds = 5;          ///< idle time before a connection closes
    std::map<KeyName, SigningKey> keys;
    std::vector<ClientRule> clients;
    /// Without it the service keeps no transparency log.
    std::optional<TransparencyLogConfig> transparencyLog;

    /// The published key of a SPID: the one marked "publish", or else the one
    /// with the lowest KeyID. Null when the SPID has no key.
    const SigningKey* publishedKey(std::int32_t spid) const;
};

/// Reads and checks the file; on failure returns false with a message that
/// names the JSON path of the fault (e.g. `keys[2].spid`) and leaves `out`
/// alone. Unknown entries are refused. Every key is loaded, a token key
/// checked through the hsmlib2 layer; a CRL is checked against the client CA.
bool loadServiceConfig(const std::string& path, ServiceConfig& out, std::string& error);

/// The configuration's TLS identity as the transport loads it (net/tls.h).
TlsFiles tlsFilesOf(const ServiceConfig& config);

/// Everything the service checks at start, without starting it: the file,
/// its keys (token keys signed with once), the CRL and the TLS identity.
/// False with a message naming the fault.
bool checkServiceConfig(const std::string& path, std::string& error);

/// What a configuration reload may not change while the service runs (the
/// listening TLS identity, the workers, the audit log, the transparency log): empty when `next` only
/// differs from `current` in what a reload applies (keys, clients, CRL,
/// screening rule), else a message naming the entries.
std::string restartOnlyChanges(const ServiceConfig& current, const ServiceConfig& next);

}  // namespace quv_service

#endif  // QUV_SERVICE_SERVICE_CONFIG_H
