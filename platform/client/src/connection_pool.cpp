#include "connection_pool.h"

#include "failure.h"
#include "no_sigpipe.h"
#include "process_wide.h"
#include "reply.h"
#include "quv/passphrase.h"

#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <map>

namespace quv_client {

namespace {

// Largest number of configurations kept at once; beyond it the cache starts
// afresh (pools in use stay alive until their calls end).
constexpr std::size_t kMaxPools = 32;

// The pass phrase callback of the client key, which also tells whether the
// key asked for one (it is encrypted).
struct PassphraseAsked {
    void* passphrase;  // as quv::passphraseArgument gives it
    bool asked = false;
};

int askedPassphrase(char* buf, int size, int rwflag, void* userdata) noexcept {
    auto* ask = static_cast<PassphraseAsked*>(userdata);
    ask->asked = true;
    return quv::neverPromptingPassphrase(buf, size, rwflag, ask->passphrase);
}

std::uint32_t loadCredentials(const std::string& path, const std::string& pem,
                              const std::string& passphrase, X509Ptr& certificate,
                              quv::ossl::PKey& key) {
    quv::ossl::Bio certBio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    quv::ossl::Bio keyBio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    if (!certBio || !keyBio) return kStatusInternal;
    X509Ptr cert(PEM_read_bio_X509(certBio.get(), nullptr, quv::neverPromptingPassphrase, nullptr));
    PassphraseAsked ask{quv::passphraseArgument(passphrase)};
    quv::ossl::PKey pkey(PEM_read_bio_PrivateKey(keyBio.get(), nullptr, askedPassphrase, &ask));
    quv::ossl::clearErrors();
    if (!cert) return failed(kStatusClientCertInvalid, path + " holds no PEM certificate");
    if (!pkey && ask.asked && ask.passphrase == nullptr) {
        return failed(kStatusClientCertInvalid,
                      "the client key in " + path + " is encrypted and no pass phrase was given");
    }
    if (!pkey && ask.asked) {
        return failed(kStatusClientCertInvalid,
                      "the pass phrase does not decrypt the client key in " + path);
    }
    if (!pkey) return failed(kStatusClientCertInvalid, path + " holds no PEM private key");
    if (X509_check_private_key(cert.get(), pkey.get()) != 1) {
        quv::ossl::clearErrors();
        return failed(kStatusClientCertInvalid,
                      "the private key in " + path + " is not the key of its certificate");
    }
    certificate = std::move(cert);
    key = std::move(pkey);
    return kStatusOk;
}

const EVP_MD* sha256();

// A SHA-256 digest of the parts, each with its length. Only a digest is kept,
// never a secret.
std::string digestOf(std::initializer_list<const std::string*> parts) {
    const EVP_MD* md = sha256();
    const quv::ossl::MdCtx ctx(EVP_MD_CTX_new());
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (md == nullptr || !ctx || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1) return {};
    for (const std::string* part : parts) {
        const std::uint64_t size = part->size();
        EVP_DigestUpdate(ctx.get(), &size, sizeof size);
        EVP_DigestUpdate(ctx.get(), part->data(), part->size());
    }
    if (EVP_DigestFinal_ex(ctx.get(), digest, &length) != 1) return {};
    return std::string(reinterpret_cast<const char*>(digest), length);
}

// Identifies a configuration by what the files hold, so that a changed file
// takes effect at the next call.
std::string cacheKey(const std::string& path1, const std::string& config,
                     const std::string& caText, const std::string& credentials,
                     const std::string& passphrase) {
    return digestOf({&path1, &config, &caText, &credentials, &passphrase});
}

// The files a pool was made from, as the file system showed them just before
// they were read. While the three stamps stay the same (and were settled),
// the files hold what was read, and a call goes to the pool without reading
// them again.
struct FilesSeen {
    FileStamp config;
    std::string caFile;
    FileStamp ca;
    FileStamp credentials;
    std::shared_ptr<ConnectionPool> pool;

    bool settled() const { return config.settled() && ca.settled() && credentials.settled(); }
};

class PoolRegistry {
public:
    // OpenSSL is initialised before the registry is complete, so the
    // registry's connections are closed before OpenSSL's own clean-up at exit.
    PoolRegistry() { networkReady(); }
    // Closing a connection writes TLS's close notice, which must not raise
    // SIGPIPE in the exiting thread either.
    ~PoolRegistry() {
        [[maybe_unused]] const NoSigpipe noSigpipe;
        pools_.clear();
    }
    PoolRegistry(const PoolRegistry&) = delete;
    PoolRegistry& operator=(const PoolRegistry&) = delete;

    std::shared_ptr<ConnectionPool> find(const std::string& key) {
        const std::lock_guard<std::mutex> lock(mutex_);
        const auto it = pools_.find(key);
        return it == pools_.end() ? nullptr : it->second;
    }
    void add(const std::string& key, std::shared_ptr<ConnectionPool> pool) {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (pools_.size() >= kMaxPools) {
            pools_.clear();
            seen_.clear();
        }
        pools_.emplace(key, std::move(pool));
    }

    /// The pool of the files named by `names` (their paths and the pass
    /// phrase), when none of the files changed since they were last read.
    std::shared_ptr<ConnectionPool> unchanged(const std::string& names, const std::string& path1,
                                              const std::string& path2) {
        std::string caFile;
        FileStamp config;
        FileStamp ca;
        FileStamp credentials;
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            const auto it = seen_.find(names);
            if (it == seen_.end() || !it->second.settled()) return nullptr;
            caFile = it->second.caFile;
            config = it->second.config;
            ca = it->second.ca;
            credentials = it->second.credentials;
        }
        // Outside the lock: a slow file system holds up this call only.
        if (!stampOf(path1).sameAs(config) || !stampOf(caFile).sameAs(ca) ||
            !stampOf(path2).sameAs(credentials)) {
            return nullptr;
        }
        const std::lock_guard<std::mutex> lock(mutex_);
        const auto it = seen_.find(names);
        return it == seen_.end() ? nullptr : it->second.pool;
    }

    void remember(const std::string& names, FilesSeen seen) {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (seen_.size() >= kMaxPools) seen_.clear();
        seen_[names] = std::move(seen);
    }

private:
    std::mutex mutex_;
    std::map<std::string, std::shared_ptr<ConnectionPool>> pools_;
    std::map<std::string, FilesSeen> seen_;
};

PoolRegistry& registry() { return processWide<PoolRegistry>(); }

// Fetched once: every call digests the names of its files, and a fetch by
// name on each would cost as much as the digest.
struct FetchedSha256 {
    quv::ossl::Md md{EVP_MD_fetch(nullptr, "SHA256", nullptr)};
};

const EVP_MD* sha256() {
    registry();  // OpenSSL initialised first, so that its clean-up comes after this
    return processWide<FetchedSha256>().md.get();
}

// Set when a handshake on this thread refused the service's certificate.
thread_local bool refusedCertificate = false;
// OpenSSL's verification error of that refusal, and for a name that does not
// match, the names the certificate holds.
thread_local int refusalError = X509_V_OK;
thread_local std::string refusedNames;

// At most this much of the names a refused certificate holds is shown.
constexpr std::size_t kMaxNamesShown = 200;

// Printable ASCII only: the names come from the network.
std::string printable(std::string text) {
    for (char& c : text) {
        if (c < 0x20 || c > 0x7e) c = '?';
    }
    if (text.size() > kMaxNamesShown) text = text.substr(0, kMaxNamesShown) + "...";
    return text;
}

// "DNS:a.example, IP Address:10.0.0.1", or the CN of a certificate without
// subjectAltName.
std::string namesOf(X509* certificate) {
    if (certificate == nullptr) return {};
    std::string out;
    if (auto* names = static_cast<GENERAL_NAMES*>(
            X509_get_ext_d2i(certificate, NID_subject_alt_name, nullptr, nullptr))) {
        quv::ossl::Bio bio(BIO_new(BIO_s_mem()));
        for (int i = 0; bio && i < sk_GENERAL_NAME_num(names); ++i) {
            if (i > 0) BIO_puts(bio.get(), ", ");
            GENERAL_NAME_print(bio.get(), sk_GENERAL_NAME_value(names, i));
        }
        GENERAL_NAMES_free(names);
        char* data = nullptr;
        const long length = bio ? BIO_get_mem_data(bio.get(), &data) : 0;
        if (length > 0) out.assign(data, static_cast<std::size_t>(length));
    } else {
        const X509_NAME* subject = X509_get_subject_name(certificate);
        const int at = subject ? X509_NAME_get_index_by_NID(subject, NID_commonName, -1) : -1;
        const ASN1_STRING* cn =
            at >= 0 ? X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, at)) : nullptr;
        if (cn != nullptr) {
            out = "CN " +
                  std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(cn)),
                              static_cast<std::size_t>(ASN1_STRING_length(cn))) +
                  ", no subjectAltName";
        }
    }
    quv::ossl::clearErrors();
    return printable(std::move(out));
}

// OpenSSL has checked the chain and the name (X509_VERIFY_PARAM). For a DNS
// name it also takes the CN of a certificate without DNS subjectAltName; here
// a certificate with any subjectAltName must name the host in one.
int checkServiceCertificate(int ok, X509_STORE_CTX* store) {
    if (ok == 1 && X509_STORE_CTX_get_error_depth(store) == 0) {
        X509* leaf = X509_STORE_CTX_get_current_cert(store);
        const char* host = X509_VERIFY_PARAM_get0_host(X509_STORE_CTX_get0_param(store), 0);
        if (leaf != nullptr && host != nullptr &&
            X509_get_ext_by_NID(leaf, NID_subject_alt_name, -1) >= 0 &&
            X509_check_host(leaf, host, 0,
                            X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS |
                                X509_CHECK_FLAG_NEVER_CHECK_SUBJECT,
                            nullptr) != 1) {
            X509_STORE_CTX_set_error(store, X509_V_ERR_HOSTNAME_MISMATCH);
            ok = 0;
        }
    }
    if (ok != 1 && !refusedCertificate) {
        refusedCertificate = true;
        refusalError = X509_STORE_CTX_get_error(store);
        refusedNames = refusalError == X509_V_ERR_HOSTNAME_MISMATCH ||
                               refusalError == X509_V_ERR_IP_ADDRESS_MISMATCH
                           ? namesOf(X509_STORE_CTX_get0_cert(store))
                           : std::string();
    }
    return ok;
}

// A request body up to this size goes out with its head in one write: one
// TLS record and one send, and the service reads the whole request at once.
constexpr std::size_t kGatheredBody = 64 * 1024;

// Writes all `size` bytes at `data` to `stream`; false when a write fails.
bool writeWhole(httplib::Stream& stream, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = stream.write(data, size);
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// The connection's stream for one exchange: reads stop after `limit` bytes,
// and when `gather` is not zero, the first write (the request's head) is held
// until the next `gather` bytes (its body) have come, and all goes in one.
class CappedStream final : public httplib::Stream {
public:
    CappedStream(httplib::Stream& inner, std::size_t limit, std::size_t gather)
        : inner_(inner), left_(limit), gather_(gather) {}

    bool is_readable() const override { return inner_.is_readable(); }
    bool is_writable() const override { return inner_.is_writable(); }
    ssize_t read(char* ptr, size_t size) override {
        if (left_ == 0) return -1;
        const ssize_t n = inner_.read(ptr, std::min(size, left_));
        if (n > 0) left_ -= static_cast<std::size_t>(n);
        return n;
    }
    using httplib::Stream::write;
    ssize_t write(const char* ptr, size_t size) override {
        if (gather_ == 0) return inner_.write(ptr, size);
        const bool head = held_.empty();
        held_.append(ptr, size);
        if (!head) gather_ -= std::min(gather_, size);
        if (gather_ != 0) return static_cast<ssize_t>(size);
        const bool sent = writeWhole(inner_, held_.data(), held_.size());
        held_.clear();
        return sent ? static_cast<ssize_t>(size) : -1;
    }
    void get_remote_ip_and_port(std::string& ip, int& port) const override {
        inner_.get_remote_ip_and_port(ip, port);
    }
    void get_local_ip_and_port(std::string& ip, int& port) const override {
        inner_.get_local_ip_and_port(ip, port);
    }
    socket_t socket() const override { return inner_.socket(); }

private:
    httplib::Stream& inner_;
    std::size_t left_;
    std::size_t gather_;  ///< body bytes still to come before the held writes go
    std::string held_;
};

}  // namespace

bool networkReady() {
    static const bool ready = [] {
#if defined(_WIN32)
        WSADATA data;
        if (WSAStartup(MAKEWORD(2, 2), &data) != 0) return false;
#endif
        return OPENSSL_init_ssl(0, nullptr) == 1;
    }();
    return ready;
}

ServiceConnection::ServiceConnection(const ClientSettings& settings, X509* certificate,
                                     EVP_PKEY* key, std::size_t replyLimit)
    : httplib::SSLClient(settings.host, settings.port, certificate, key), replyLimit_(replyLimit) {}

// The close notice goes out here, through a BIO that raises no SIGPIPE (the
// base class would send it later on whichever BIO the connection has).
ServiceConnection::~ServiceConnection() {
    if (socket_.ssl == nullptr) return;
    // No request is in flight: stop() sends the notice and closes.
    if (useNoSignalBio(socket_.ssl, static_cast<int>(socket_.sock))) {
        stop();
    } else {
        [[maybe_unused]] const NoSigpipe noSigpipe;
        stop();
    }
}

bool ServiceConnection::exchange(httplib::Request& request, httplib::Response& response,
                                 httplib::Error& error) {
    // A body of its own (not from a provider) is written in one piece after
    // the head.
    gatheredBody_ = request.body.size() <= kGatheredBody ? request.body.size() : 0;
    const bool done = send(request, response, error);
    gatheredBody_ = 0;
    handshakeGuard_.reset();  // a handshake that failed
    return done;
}

bool ServiceConnection::create_and_connect_socket(Socket& socket, httplib::Error& error) {
    if (!handshakeGuard_) handshakeGuard_.emplace();
    // What SSLClient's own does (it is private there).
    return is_valid() && httplib::ClientImpl::create_and_connect_socket(socket, error);
}

bool ServiceConnection::verifyService(const ClientSettings& settings,
                                      const std::vector<X509Ptr>& cas) {
    SSL_CTX* ctx = ssl_context();
    if (ctx == nullptr || SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1) return false;
    X509_STORE* store = SSL_CTX_get_cert_store(ctx);
    for (const X509Ptr& ca : cas) {
        if (store == nullptr || X509_STORE_add_cert(store, ca.get()) != 1) return false;
    }
    X509_VERIFY_PARAM* param = SSL_CTX_get0_param(ctx);
    if (param == nullptr) return false;
    // An address literal is matched as an address, anything else as a name.
    if (X509_VERIFY_PARAM_set1_ip_asc(param, settings.host.c_str()) != 1) {
        quv::ossl::clearErrors();
        X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        if (X509_VERIFY_PARAM_set1_host(param, settings.host.data(), settings.host.size()) != 1) {
            return false;
        }
    }
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, checkServiceCertificate);
    // httplib's own name check is looser (CN fallback, addresses compared
    // without their length): OpenSSL's above is the one that counts.
    enable_server_certificate_verification(false);
    return true;
}

bool ServiceConnection::certificateRefused() { return refusedCertificate; }
void ServiceConnection::clearCertificateRefused() { refusedCertificate = false; }

std::string ServiceConnection::certificateRefusal(const ClientSettings& settings) {
    if (refusalError == X509_V_ERR_HOSTNAME_MISMATCH ||
        refusalError == X509_V_ERR_IP_ADDRESS_MISMATCH) {
        return "TLS: the service's certificate does not name " + settings.host +
               (refusedNames.empty() ? std::string() : " (it names " + refusedNames + ")");
    }
    return std::string("TLS: the service's certificate is not trusted (OpenSSL: ") +
           X509_verify_cert_error_string(refusalError) + "; the CAs trusted are those of " +
           settings.caFile + ")";
}

bool ServiceConnection::process_socket(const Socket& socket,
                                       std::function<bool(httplib::Stream& strm)> callback) {
    // The handshake is done: from here on the connection writes without
    // raising SIGPIPE, or, where it cannot, the guard stays for this request.
    if (useNoSignalBio(socket.ssl, static_cast<int>(socket.sock))) {
        handshakeGuard_.reset();
    } else if (!handshakeGuard_) {
        handshakeGuard_.emplace();
    }
    return processTlsSocket(
        socket.ssl, socket.sock, read_timeout_sec_, read_timeout_usec_, write_timeout_sec_,
        write_timeout_usec_, [&](httplib::Stream& strm) {
            CappedStream capped(strm, replyLimit_, gatheredBody_);
            return callback(capped);
        });
}

ConnectionPool::ConnectionPool(ClientSettings settings, std::vector<X509Ptr> cas,
                               X509Ptr certificate, quv::ossl::PKey key)
    : settings_(std::move(settings)),
      cas_(std::move(cas)),
      certificate_(std::move(certificate)),
      key_(std::move(key)) {}

std::unique_ptr<ServiceConnection> ConnectionPool::makeConnection() const {
    auto connection = std::make_unique<ServiceConnection>(
        settings_, certificate_.get(), key_.get(), kMaxReplyHead + kMaxReplyBody);
    if (!connection->is_valid() || !connection->verifyService(settings_, cas_)) {
        quv::ossl::clearErrors();
        return nullptr;
    }
    connection->set_keep_alive(true);
    connection->set_tcp_nodelay(true);
    connection->set_follow_location(false);
    // The settings' chrono overloads split into seconds and microseconds in
    // time_t, which is 32 bits on Windows: the time-outs (at most 300 s) fit.
    connection->set_connection_timeout(settings_.connectTimeout);
    connection->set_read_timeout(settings_.timeout);
    connection->set_write_timeout(settings_.timeout);
    WatchedSocket* watched = &connection->watched();
    connection->set_socket_options([watched](socket_t socket) { watched->adopt(socket); });
    return connection;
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
    return Lease{makeConnection(), false};
}

void ConnectionPool::giveBack(std::unique_ptr<ServiceConnection> connection) {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (connection && idle_.size() < kMaxIdle) idle_.push_back(std::move(connection));
}

void ConnectionPool::dropIdle() {
    std::vector<std::unique_ptr<ServiceConnection>> closing;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        closing.swap(idle_);
    }
}

std::uint32_t poolFor(const char* clientFile1, const char* clientParam, const char* clientFile2,
                      std::shared_ptr<ConnectionPool>& out) {
    const std::string path1 = clientFile1;
    const std::string path2 = clientFile2;
    const std::string passphrase = clientParam;
    const std::string names = digestOf({&path1, &path2, &passphrase});
    if (names.empty()) return kStatusInternal;
    if (auto pool = registry().unchanged(names, path1, path2)) {
        out = std::move(pool);
        return kStatusOk;
    }

    // Each file's stamp is taken before it is read: a write after the stamp
    // changes it, so the next call reads again.
    FilesSeen seen;
    seen.config = stampOf(path1);
    std::string configText;
    if (!readWholeFile(path1, configText)) {
        const std::string why = errnoText();
        return failed(kStatusConfigUnreadable,
                      "the client configuration " + path1 + " cannot be read" + why);
    }
    ClientSettings settings;
    if (const std::uint32_t st = parseClientSettings(path1, configText, settings); st != kStatusOk) {
        return st;
    }
    seen.caFile = settings.caFile;
    seen.ca = stampOf(settings.caFile);
    std::string caText;
    if (!readWholeFile(settings.caFile, caText)) {
        const std::string why = errnoText();
        return failed(kStatusConfigInvalid, "the CA file " + settings.caFile + " (\"caFile\" of " +
                                                path1 + ") cannot be read" + why);
    }
    if (caText.empty()) {
        return failed(kStatusConfigInvalid,
                      "the CA file " + settings.caFile + " (\"caFile\" of " + path1 + ") is empty");
    }
    seen.credentials = stampOf(path2);
    std::string credentials;
    if (!readWholeFile(path2, credentials)) {
        const std::string why = errnoText();
        return failed(kStatusClientCertInvalid,
                      "the client certificate file " + path2 + " cannot be read" + why);
    }

    const std::string key = cacheKey(path1, configText, caText, credentials, passphrase);
    if (key.empty()) return kStatusInternal;
    if (auto pool = registry().find(key)) {
        seen.pool = pool;
        registry().remember(names, std::move(seen));
        out = std::move(pool);
        return kStatusOk;
    }

    // The CA file must hold at least one certificate.
    std::vector<X509Ptr> cas;
    {
        quv::ossl::Bio bio(BIO_new_mem_buf(caText.data(), static_cast<int>(caText.size())));
        if (!bio) return kStatusInternal;
        while (X509Ptr ca{PEM_read_bio_X509(bio.get(), nullptr, quv::neverPromptingPassphrase,
                                             nullptr)}) {
            cas.push_back(std::move(ca));
        }
        quv::ossl::clearErrors();
        if (cas.empty()) {
            return failed(kStatusConfigInvalid, "the CA file " + settings.caFile +
                                                    " (\"caFile\" of " + path1 +
                                                    ") holds no PEM certificate");
        }
    }
    X509Ptr certificate;
    quv::ossl::PKey privateKey;
    if (const std::uint32_t st =
            loadCredentials(clientFile2, credentials, passphrase, certificate, privateKey);
        st != kStatusOk) {
        return st;
    }
    auto pool = std::make_shared<ConnectionPool>(std::move(settings), std::move(cas),
                                                 std::move(certificate), std::move(privateKey));
    registry().add(key, pool);
    seen.pool = pool;
    registry().remember(names, std::move(seen));
    out = std::move(pool);
    return kStatusOk;
}

}  // namespace quv_client
