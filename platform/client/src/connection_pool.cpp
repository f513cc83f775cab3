#include "connection_pool.h"

#include "quv/passphrase.h"

#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <cstring>
#include <map>

namespace quv_client {

namespace {

// Largest number of configurations kept at once; beyond it the cache starts
// afresh (pools in use stay alive until their calls end).
constexpr std::size_t kMaxPools = 32;

std::uint32_t loadCredentials(const std::string& pem, const std::string& passphrase,
                              X509Ptr& certificate, quv::ossl::PKey& key) {
    quv::ossl::Bio certBio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    quv::ossl::Bio keyBio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    if (!certBio || !keyBio) return kStatusInternal;
    X509Ptr cert(PEM_read_bio_X509(certBio.get(), nullptr, quv::neverPromptingPassphrase, nullptr));
    quv::ossl::PKey pkey(PEM_read_bio_PrivateKey(keyBio.get(), nullptr,
                                                 quv::neverPromptingPassphrase,
                                                 quv::passphraseArgument(passphrase)));
    quv::ossl::clearErrors();
    if (!cert || !pkey || X509_check_private_key(cert.get(), pkey.get()) != 1) {
        quv::ossl::clearErrors();
        return kStatusClientCertInvalid;
    }
    certificate = std::move(cert);
    key = std::move(pkey);
    return kStatusOk;
}

// Identifies a configuration by what the files hold, so that a changed file
// takes effect at the next call. Only a digest is kept, never a secret.
std::string cacheKey(const std::string& path1, const std::string& config,
                     const std::string& caText, const std::string& credentials,
                     const std::string& passphrase) {
    const quv::ossl::MdCtx ctx(EVP_MD_CTX_new());
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return {};
    for (const std::string* part : {&path1, &config, &caText, &credentials, &passphrase}) {
        const std::uint64_t size = part->size();
        EVP_DigestUpdate(ctx.get(), &size, sizeof size);
        EVP_DigestUpdate(ctx.get(), part->data(), part->size());
    }
    if (EVP_DigestFinal_ex(ctx.get(), digest, &length) != 1) return {};
    return std::string(reinterpret_cast<const char*>(digest), length);
}

class PoolRegistry {
public:
    // OpenSSL is initialised before the registry is complete, so the
    // registry's connections are closed before OpenSSL's own clean-up at exit.
    PoolRegistry() { OPENSSL_init_ssl(0, nullptr); }

    std::shared_ptr<ConnectionPool> find(const std::string& key) {
        const std::lock_guard<std::mutex> lock(mutex_);
        const auto it = pools_.find(key);
        return it == pools_.end() ? nullptr : it->second;
    }
    void add(const std::string& key, std::shared_ptr<ConnectionPool> pool) {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (pools_.size() >= kMaxPools) pools_.clear();
        pools_.emplace(key, std::move(pool));
    }

private:
    std::mutex mutex_;
    std::map<std::string, std::shared_ptr<ConnectionPool>> pools_;
};

PoolRegistry& registry() {
    static PoolRegistry instance;
    return instance;
}

}  // namespace

ConnectionPool::ConnectionPool(ClientSettings settings, X509Ptr certificate, quv::ossl::PKey key)
    : settings_(std::move(settings)), certificate_(std::move(certificate)), key_(std::move(key)) {}

std::unique_ptr<httplib::SSLClient> ConnectionPool::makeClient() const {
    auto client = std::make_unique<httplib::SSLClient>(settings_.host, settings_.port,
                                                       certificate_.get(), key_.get());
    if (!client->is_valid()) return nullptr;
    SSL_CTX_set_min_proto_version(client->ssl_context(), TLS1_2_VERSION);
    // Only the configured CA is trusted, and the service's name is checked
    // against its certificate on every connection.
    client->set_ca_cert_path(settings_.caFile);
    client->enable_server_certificate_verification(true);
    client->set_keep_alive(true);
    client->set_tcp_nodelay(true);
    client->set_follow_location(false);
    // The settings' chrono overloads split into seconds and microseconds in
    // time_t, which is 32 bits on Windows: the time-outs (at most 300 s) fit.
    client->set_connection_timeout(settings_.connectTimeout);
    client->set_read_timeout(settings_.timeout);
    client->set_write_timeout(settings_.timeout);
    return client;
}

ConnectionPool::Lease ConnectionPool::lease() {
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (!idle_.empty()) {
            Lease lease{std::move(idle_.back()), true};
            idle_.pop_back();
            return lease;
        }
    }
    return Lease{makeClient(), false};
}

void ConnectionPool::giveBack(std::unique_ptr<httplib::SSLClient> client) {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (client && idle_.size() < kMaxIdle) idle_.push_back(std::move(client));
}

std::uint32_t poolFor(const char* clientFile1, const char* clientParam, const char* clientFile2,
                      std::shared_ptr<ConnectionPool>& out) {
    const std::string path1 = clientFile1;
    std::string configText;
    if (!readWholeFile(path1, configText)) return kStatusConfigUnreadable;
    ClientSettings settings;
    if (const std::uint32_t st = parseClientSettings(path1, configText, settings); st != kStatusOk) {
        return st;
    }
    std::string caText;
    if (!readWholeFile(settings.caFile, caText) || caText.empty()) return kStatusConfigInvalid;
    std::string credentials;
    if (!readWholeFile(clientFile2, credentials)) return kStatusClientCertInvalid;
    const std::string passphrase = clientParam;

    const std::string key = cacheKey(path1, configText, caText, credentials, passphrase);
    if (key.empty()) return kStatusInternal;
    if (auto pool = registry().find(key)) {
        out = std::move(pool);
        return kStatusOk;
    }

    // The CA file must hold at least one certificate.
    {
        quv::ossl::Bio bio(BIO_new_mem_buf(caText.data(), static_cast<int>(caText.size())));
        X509Ptr ca(bio ? PEM_read_bio_X509(bio.get(), nullptr, quv::neverPromptingPassphrase, nullptr)
                       : nullptr);
        quv::ossl::clearErrors();
        if (!ca) return kStatusConfigInvalid;
    }
    X509Ptr certificate;
    quv::ossl::PKey privateKey;
    if (const std::uint32_t st = loadCredentials(credentials, passphrase, certificate, privateKey);
        st != kStatusOk) {
        return st;
    }
    auto pool = std::make_shared<ConnectionPool>(std::move(settings), std::move(certificate),
                                                 std::move(privateKey));
    registry().add(key, pool);
    out = std::move(pool);
    return kStatusOk;
}

}  // namespace quv_client
