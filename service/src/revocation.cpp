/*
 * Builds one OpenSSL store from the client CA certificates and their CRLs, and verifies a peer's
 * certificate against such a store. The loader fills a local store and hands it over only after
 * the last list has passed, so a failed load leaves the caller's store as it was. The check at
 * request time relies on the CRL flag that the loader sets.
 */
#include "revocation.h"

#include "config_json.h"

#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <vector>

namespace quv_service {

using config_json::fail;

bool loadRevocationStore(const std::string& clientCaFile, const std::string& crlFile,
                         quv::ossl::X509Store& out, std::string& error) {
    quv::ossl::X509Store store(X509_STORE_new());
    std::vector<quv::ossl::X509Ptr> cas;
    {
        // A file that cannot be opened gives a null BIO: the loop does not run and the empty list
        // is reported below.
        const quv::ossl::Bio in(BIO_new_file(clientCaFile.c_str(), "r"));
        while (in) {
            quv::ossl::X509Ptr cert(PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr));
            if (!cert) break;
            cas.push_back(std::move(cert));
        }
    }
    // The PEM reader leaves an error queued at the end of the file; it must not be taken for a
    // later call's failure.
    quv::ossl::clearErrors();
    if (!store || cas.empty()) return fail(error, "tls.clientCa", "holds no certificate");
    for (const auto& ca : cas) X509_STORE_add_cert(store.get(), ca.get());

    const quv::ossl::Bio in(BIO_new_file(crlFile.c_str(), "r"));
    if (!in) {
        quv::ossl::clearErrors();
        return fail(error, "tls.crl", "cannot read " + crlFile);
    }
    std::size_t count = 0;
    for (;;) {
        quv::ossl::X509Crl crl(PEM_read_bio_X509_CRL(in.get(), nullptr, nullptr, nullptr));
        if (!crl) break;
        ++count;
        // Name and signature must match on the same certificate, since two CA certificates may
        // share a name and differ in key.
        const bool signedByCa = std::any_of(cas.begin(), cas.end(), [&](const auto& ca) {
            return X509_NAME_cmp(X509_get_subject_name(ca.get()),
                                 X509_CRL_get_issuer(crl.get())) == 0 &&
                   X509_CRL_verify(crl.get(), X509_get0_pubkey(ca.get())) == 1;
        });
        if (!signedByCa) {
            quv::ossl::clearErrors();
            return fail(error, "tls.crl", "list " + std::to_string(count) +
                                              " is not signed by a certificate of tls.clientCa");
        }
        const ASN1_TIME* next = X509_CRL_get0_nextUpdate(crl.get());
        // The comparison gives 0 when the date cannot be read, so such a list is refused too; one
        // without a next update passes.
        if (next != nullptr && X509_cmp_current_time(next) <= 0) {
            return fail(error, "tls.crl", "list " + std::to_string(count) + " has expired");
        }
        X509_STORE_add_crl(store.get(), crl.get());
    }
    quv::ossl::clearErrors();
    if (count == 0) return fail(error, "tls.crl", "holds no CRL");
    X509_STORE_set_flags(store.get(), X509_V_FLAG_CRL_CHECK);
    out = std::move(store);
    return true;
}

bool notRevoked(X509_STORE& store, const PeerIdentity& peer) {
    if (!peer.certificate) return false;
    const quv::ossl::X509StoreCtx ctx(X509_STORE_CTX_new());
    // The peer's chain only helps to build a path and is not trusted. Any step that fails counts
    // as revoked.
    const bool ok = ctx &&
                    X509_STORE_CTX_init(ctx.get(), &store, peer.certificate.get(),
                                        peer.chain.get()) == 1 &&
                    X509_STORE_CTX_set_purpose(ctx.get(), X509_PURPOSE_SSL_CLIENT) == 1 &&
                    X509_verify_cert(ctx.get()) == 1;
    quv::ossl::clearErrors();
    return ok;
}

}  // namespace quv_service
