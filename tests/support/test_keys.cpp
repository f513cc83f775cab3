/*
 * Hands out test keys as files and in memory, and checks signatures with OpenSSL directly or
 * through its command-line tool. testKey() makes a key on first request: it reads the pool's PEM
 * file, writes a private and a public copy into one temporary folder, and keeps the result in a
 * store shared by the whole process. Later requests get the same object. Failures in making keys
 * or handling files are thrown by check(), whereas a signature that does not verify is simply
 * false.
 */
#include "test_keys.h"

#include "key_pool.h"
#include "process.h"

#include "quv/base64.h"
#include "quv/ossl.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>

namespace quv_test {

namespace {

using quv::ossl::Bio;
using quv::ossl::MdCtx;
using quv::ossl::PKey;

void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("test key fixture: ") + what);
}

// The pool's key NAME (key_pool.h).
PKey poolKey(const std::string& name) {
    PKey key = readPoolKey(name);
    check(key != nullptr, "read a key of the pool");
    return key;
}

// The BIO keeps ownership of `data`, so the text is copied out. The length is passed because the
// buffer need not end in a NUL.
std::string bioText(BIO* bio) {
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio, &data);
    return std::string(data, static_cast<std::size_t>(length));
}

// Owns the process's key folder; removed at exit.
struct KeyStore {
    TempDir dir;
    std::mutex lock;
    std::map<KeyKind, TestKey> keys;
};

// Built at the first request for a key, so a process that needs none makes no folder for them.
KeyStore& store() {
    static KeyStore instance;
    return instance;
}

TestKey makeKey(KeyKind kind, const std::string& base) {
    PKey key;
    const EVP_CIPHER* cipher = nullptr;
    switch (kind) {
        case KeyKind::Rsa2048: key = poolKey("rsa2048"); break;
        case KeyKind::Rsa2048E3: key = poolKey("rsa2048-e3"); break;
        case KeyKind::Rsa3072: key = poolKey("rsa3072"); break;
        case KeyKind::Rsa2040: key = poolKey("rsa2040"); break;
        case KeyKind::Rsa2048BigE: key = poolKey("rsa2048-big-e"); break;
        case KeyKind::Rsa2048Encrypted:
            // The pool's file is not encrypted; the cipher chosen here encrypts the copy as it is
            // written.
            key = poolKey("rsa2048-encrypted");
            cipher = EVP_aes_256_cbc();
            break;
        case KeyKind::Ec: key = poolKey("ec-p256"); break;
    }
    TestKey out;
    out.privatePath = base + "-private.pem";
    out.publicPath = base + "-public.pem";

    Bio priv(BIO_new(BIO_s_mem()));
    // Without a cipher the pass phrase is null with length 0, and the key is written in the clear.
    const auto* pass = reinterpret_cast<const unsigned char*>(kTestPassphrase.c_str());
    check(PEM_write_bio_PrivateKey(priv.get(), key.get(), cipher, cipher ? pass : nullptr,
                                   cipher ? static_cast<int>(kTestPassphrase.size()) : 0,
                                   nullptr, nullptr) == 1,
          "write private key");
    writeFile(out.privatePath, bioText(priv.get()));

    Bio pub(BIO_new(BIO_s_mem()));
    check(PEM_write_bio_PUBKEY(pub.get(), key.get()) == 1, "write public key");
    out.publicPem = bioText(pub.get());
    writeFile(out.publicPath, out.publicPem);

    unsigned char* der = nullptr;
    // With `der` null, OpenSSL allocates the buffer, which must go back through OPENSSL_free. A
    // length of 0 or less means failure and must not reach assign.
    const int length = i2d_PublicKey(key.get(), &der);
    check(length > 0, "encode public key");
    out.publicDer.assign(der, der + length);
    OPENSSL_free(der);
    return out;
}

}  // namespace

TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "quv-test-XXXXXX").string();
    // mkdtemp replaces the six X in place, so it needs a writable string, and `path_` is taken
    // only afterwards.
    check(::mkdtemp(pattern.data()) != nullptr, "mkdtemp");
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ec;
    // The error code keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(path_, ec);
}

const TestKey& testKey(KeyKind kind) {
    KeyStore& s = store();
    // Held while the key is made, so threads asking for the same kind cannot both write its files.
    // The returned reference outlives the lock: map entries stay where they are, and none is
    // erased.
    std::lock_guard<std::mutex> guard(s.lock);
    auto it = s.keys.find(kind);
    if (it == s.keys.end()) {
        // Rsa3072 has the value 2, which gives key2-private.pem and key2-public.pem. If makeKey
        // throws, nothing is stored and the next call tries again.
        const std::string base = s.dir.file("key" + std::to_string(static_cast<int>(kind)));
        it = s.keys.emplace(kind, makeKey(kind, base)).first;
    }
    return it->second;
}

bool verifiesWith(const std::string& publicPem, const std::vector<std::uint8_t>& data,
                  const std::vector<std::uint8_t>& signature) {
    Bio bio(BIO_new_mem_buf(publicPem.data(), static_cast<int>(publicPem.size())));
    PKey key(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
    if (!key) return false;
    MdCtx ctx(EVP_MD_CTX_new());
    // No padding is set, so an RSA key uses OpenSSL's default, PKCS#1 v1.5. Only 1 means valid; 0
    // and negative results both become false.
    return EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()) == 1 &&
           EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), data.data(),
                            data.size()) == 1;
}

bool opensslToolVerifies(const std::string& publicPath, const std::vector<std::uint8_t>& data,
                         const std::vector<std::uint8_t>& signature) {
    TempDir dir;
    writeFile(dir.file("data.bin"), data);
    writeFile(dir.file("sig.bin"), signature);
    // A tool that cannot be started gives -1, hence false as well. The folder lives until the tool
    // has ended.
    return runToEnd({"openssl", "dgst", "-sha256", "-verify", publicPath, "-signature",
                     dir.file("sig.bin"), dir.file("data.bin")}) == 0;
}

std::string base64(const std::vector<std::uint8_t>& bytes) { return quv::base64::encode(bytes); }

std::vector<std::uint8_t> readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    check(in.good(), "read file");
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

void writeFile(const std::string& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    check(out.good(), "write file");
}

void writeFile(const std::string& path, const std::string& text) {
    writeFile(path, std::vector<std::uint8_t>(text.begin(), text.end()));
}

}  // namespace quv_test
