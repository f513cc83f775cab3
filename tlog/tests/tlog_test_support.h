// What the log's tests share: a fresh Ed25519 log key, valid entries, and a
// scratch directory that is removed afterwards.
#ifndef QUV_TLOG_TEST_SUPPORT_H
#define QUV_TLOG_TEST_SUPPORT_H

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <filesystem>
#include <memory>
#include <random>
#include <string>

#include "quv/hex.h"
#include "quv/ossl.h"
#include "quv/tlog/entry.h"
#include "quv/tlog/file_storage.h"
#include "quv/tlog/note.h"
#include "quv/tlog/store.h"

namespace tlog_test {

/// The origin line of the tests' logs.
inline const std::string kOrigin = "signing.example/log";

/// A new Ed25519 private key as PEM (PKCS#8).
inline std::string newEd25519Pem() {
    quv::ossl::PKey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
    quv::ossl::Bio bio(BIO_new(BIO_s_mem()));
    if (!key || !bio ||
        PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
        return {};
    }
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(length));
}

inline std::unique_ptr<quv::tlog::NoteSigner> newSigner(const std::string& name) {
    std::string error;
    return quv::tlog::NoteSigner::fromPem(newEd25519Pem(), name, error);
}

/// Entry number `i`, valid and different from every other number's.
inline quv::tlog::Entry entryNumber(std::uint64_t i) {
    quv::tlog::Entry e;
    e.time = "2026-12-31T15:07:36.123Z";
    e.spid = 7;
    e.keyId = static_cast<std::uint32_t>(i % 3);
    e.hexId = "0a1b2c3d4e5f60718293a4b5";
    const std::string data = "data " + std::to_string(i);
    e.dataSha256 = quv::tlog::sha256(data.data(), data.size());
    const std::string sig = "signature " + std::to_string(i);
    e.signatureSha256 = quv::tlog::sha256(sig.data(), sig.size());
    e.certificateSha256 = quv::tlog::sha256("cert", 4);
    return e;
}

inline std::string lineNumber(std::uint64_t i) {
    std::string line;
    std::string error;
    quv::tlog::formatEntry(entryNumber(i), line, error);
    return line;
}

/// The store options of the log of `signer` and `origin` in `directory`.
inline quv::tlog::StoreOptions storeOptions(const std::string& directory,
                                            const quv::tlog::NoteSigner& signer,
                                            const std::string& origin = kOrigin) {
    quv::tlog::StoreOptions options;
    options.directory = directory;
    options.identity = {origin, signer.verifierKey()};
    return options;
}

/// Makes `directory` the log of `signer` and `origin`, as log-init does;
/// the reason when it cannot.
inline std::string initLog(const std::string& directory, const quv::tlog::NoteSigner& signer,
                           const std::string& origin = kOrigin) {
    std::string report;
    std::string error;
    if (quv::tlog::initLogDirectory(directory, std::nullopt, {origin, signer.verifierKey()}, report,
                                    error)) {
        return {};
    }
    return error.empty() ? "initLogDirectory failed" : error;
}

/// A directory of its own under the system's temporary folder, removed with the object.
class ScratchDir {
public:
    ScratchDir() {
        std::random_device random;
        path_ = std::filesystem::temp_directory_path() /
                ("quv-tlog-test-" + std::to_string(random()) + std::to_string(random()));
        std::filesystem::create_directories(path_);
    }
    ~ScratchDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    std::string path(const std::string& name = {}) const {
        return name.empty() ? path_.string() : (path_ / name).string();
    }

private:
    std::filesystem::path path_;
};

}  // namespace tlog_test

#endif
