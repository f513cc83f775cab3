#include "net/tls.h"

#include "quv/hex.h"
#include "quv/ossl.h"

#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace quv_service {

namespace {

constexpr long kSessionCacheSize = 1024;
constexpr long kSessionSeconds = 300;

int acceptAnyCertificate(int /*preverifyOk*/, X509_STORE_CTX* /*ctx*/) { return 1; }

bool failAt(std::string& error, const char* entry, const std::string& what) {
    error = std::string(entry) + ": " + what;
    return false;
}

}  // namespace

bool applyTlsSettings(SSL_CTX& ctx, const TlsFiles& files, std::string& error) {
    const bool ok = [&] {
        if (SSL_CTX_set_min_proto_version(&ctx, TLS1_2_VERSION) != 1 ||
            SSL_CTX_use_certificate_chain_file(&ctx, files.certificate.c_str()) != 1) {
            return failAt(error, "tls.certificate", "cannot load " + files.certificate);
        }
        if (SSL_CTX_use_PrivateKey_file(&ctx, files.key.c_str(), SSL_FILETYPE_PEM) != 1 ||
            SSL_CTX_check_private_key(&ctx) != 1) {
            return failAt(error, "tls.key",
                        "cannot load " + files.key + ", or it does not match the certificate");
        }
        if (SSL_CTX_load_verify_locations(&ctx, files.clientCa.c_str(), nullptr) != 1) {
            return failAt(error, "tls.clientCa", "cannot load " + files.clientCa);
        }
        STACK_OF(X509_NAME)* names = SSL_load_client_CA_file(files.clientCa.c_str());
        if (names != nullptr) SSL_CTX_set_client_CA_list(&ctx, names);  // owned by ctx
        return true;
    }();
    quv::ossl::clearErrors();
    return ok;
}

bool loadServerTls(boost::asio::ssl::context& context, const TlsFiles& files,
                   std::string& error) {
    SSL_CTX* ctx = context.native_handle();
    if (!applyTlsSettings(*ctx, files, error)) return false;
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, acceptAnyCertificate);
    // Renegotiation would let a peer restart the costly part at will.
    SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION);
    // Resumed sessions: OpenSSL refuses to resume a session that asked for a
    // client certificate unless the context names its sessions. Resumption
    // stays stateful (no self-contained tickets): the server's cache keeps the
    // whole session with the client's certificate chain, so every request on
    // a resumed session is authorised against the clients and the CRLs in
    // force, as on a new one.
    static constexpr unsigned char kSessionContext[] = "quv-signing-service";
    if (SSL_CTX_set_session_id_context(ctx, kSessionContext, sizeof kSessionContext - 1) != 1) {
        error = "cannot set the TLS session id context";
        quv::ossl::clearErrors();
        return false;
    }
    SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_SERVER);
    // Each cached session holds the client's certificate chain (some kilobytes):
    // a bounded cache (the oldest go first), so that a flood of new clients
    // does not keep its sessions' memory. Enough for the balancer's checks and
    // the clients that come back.
    SSL_CTX_sess_set_cache_size(ctx, kSessionCacheSize);
    SSL_CTX_set_timeout(ctx, kSessionSeconds);
    // A connection's TLS read and write buffers (some 34 KB) are given back
    // while it waits for its next request: idle keep-alive connections are
    // most of what the service holds.
    SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);
    quv::ossl::clearErrors();
    return true;
}

PeerIdentity identifyPeer(SSL* ssl) {
    PeerIdentity peer;
    if (ssl == nullptr) return peer;
    const X509* cert = SSL_get0_peer_certificate(ssl);
    if (cert == nullptr || SSL_get_verify_result(ssl) != X509_V_OK) return peer;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (X509_digest(cert, EVP_sha256(), digest, &length) != 1) {
        quv::ossl::clearErrors();
        return peer;
    }
    peer.fingerprint = quv::hex::encode(digest, length);
    const X509_NAME* subject = X509_get_subject_name(cert);
    const int index = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
    if (index >= 0) {
        const ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, index));
        unsigned char* utf8 = nullptr;
        const int n = ASN1_STRING_to_UTF8(&utf8, data);
        if (n >= 0) {
            const quv::ossl::Bytes owner(utf8);
            peer.commonName.assign(reinterpret_cast<const char*>(utf8),
                                   static_cast<std::size_t>(n));
        }
    }
    // Kept for a later check against the CRLs in force at each request.
    peer.certificate = quv::ossl::X509Ptr(SSL_get1_peer_certificate(ssl));
    if (STACK_OF(X509)* chain = SSL_get_peer_cert_chain(ssl)) {
        peer.chain = quv::ossl::X509Chain(X509_chain_up_ref(chain));
    }
    peer.valid = true;
    return peer;
}

}  // namespace quv_service
