// RAII owners for the OpenSSL types (and the C FILE) used anywhere in the
// project: one deleter and one owner type each. No other file calls an
// OpenSSL *_free function or fclose on a file it owns.
#ifndef QUV_COMMON_OSSL_H
#define QUV_COMMON_OSSL_H

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/decoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdio>
#include <memory>

namespace quv::ossl {

template <typename T, void (*Free)(T*)>
struct Deleter {
    void operator()(T* p) const noexcept { Free(p); }
};

using PKey = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX, EVP_MD_CTX_free>>;
/// Frees the whole chain (a single BIO is a chain of one).
using Bio = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using BigNum = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;
using PKeyCtx = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using ParamBld = std::unique_ptr<OSSL_PARAM_BLD, Deleter<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>>;
using Params = std::unique_ptr<OSSL_PARAM, Deleter<OSSL_PARAM, OSSL_PARAM_free>>;
using DecoderCtx =
    std::unique_ptr<OSSL_DECODER_CTX, Deleter<OSSL_DECODER_CTX, OSSL_DECODER_CTX_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using X509Crl = std::unique_ptr<X509_CRL, Deleter<X509_CRL, X509_CRL_free>>;
using X509Store = std::unique_ptr<X509_STORE, Deleter<X509_STORE, X509_STORE_free>>;
using X509StoreCtx = std::unique_ptr<X509_STORE_CTX, Deleter<X509_STORE_CTX, X509_STORE_CTX_free>>;
inline void freeX509Chain(STACK_OF(X509) * chain) noexcept { sk_X509_pop_free(chain, X509_free); }
/// A certificate chain with a reference on each certificate (X509_chain_up_ref).
using X509Chain = std::unique_ptr<STACK_OF(X509), Deleter<STACK_OF(X509), freeX509Chain>>;
using SslCtx = std::unique_ptr<SSL_CTX, Deleter<SSL_CTX, SSL_CTX_free>>;
using Ssl = std::unique_ptr<SSL, Deleter<SSL, SSL_free>>;
using SslSession = std::unique_ptr<SSL_SESSION, Deleter<SSL_SESSION, SSL_SESSION_free>>;

/// A fetched algorithm (EVP_MD_fetch).
using Md = std::unique_ptr<EVP_MD, Deleter<EVP_MD, EVP_MD_free>>;
using Asn1Type = std::unique_ptr<ASN1_TYPE, Deleter<ASN1_TYPE, ASN1_TYPE_free>>;
using Asn1Integer = std::unique_ptr<ASN1_INTEGER, Deleter<ASN1_INTEGER, ASN1_INTEGER_free>>;
inline void freeSequence(ASN1_SEQUENCE_ANY* sequence) noexcept {
    sk_ASN1_TYPE_pop_free(sequence, ASN1_TYPE_free);
}
/// A SEQUENCE of ASN1_TYPEs, freed with the elements it owns.
using Asn1Sequence = std::unique_ptr<ASN1_SEQUENCE_ANY, Deleter<ASN1_SEQUENCE_ANY, freeSequence>>;

inline void freeBytes(unsigned char* p) noexcept { OPENSSL_free(p); }
/// A buffer that OpenSSL allocated (i2d_* output).
using Bytes = std::unique_ptr<unsigned char, Deleter<unsigned char, freeBytes>>;

inline void closeFile(std::FILE* f) noexcept { std::fclose(f); }
/// An open C file, closed without looking at the result: for files only read.
/// A writer that must know whether its data reached the file closes it itself
/// (`std::fclose(file.release())`).
using File = std::unique_ptr<std::FILE, Deleter<std::FILE, closeFile>>;

/// Empties this thread's OpenSSL error queue, so that one failing call leaves
/// nothing behind for the host or the next call to trip over.
inline void clearErrors() noexcept { ERR_clear_error(); }

}  // namespace quv::ossl

#endif  // QUV_COMMON_OSSL_H
