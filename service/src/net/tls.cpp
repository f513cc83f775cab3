#include "net/tls.h"

#include "quv/hex.h"
#include "quv/ossl.h"

#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace quv_service {

namespace {

int acceptAnyCertificate(int /*preverifyOk*/, X509_STORE_CTX* /*ctx*/) { return 1; }

}  // namespace

bool loadServerTls(boost::asio::ssl::context& context, const ServiceConfig& config,
                   std::string& error) {
    SSL_CTX* ctx = context.native_handle();
    if (!applyTlsSettings(*ctx, config, error)) return false;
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
    SSL_CTX_sess_set_cache_size(ctx, 20000);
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
