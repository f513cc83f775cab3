// Test keys, from the build tree's key pool (key_pool.h: made at build time,
// never committed), and checks of signatures that do not go through the
// library.
#ifndef QUV_TEST_SUPPORT_TEST_KEYS_H
#define QUV_TEST_SUPPORT_TEST_KEYS_H

#include <cstdint>
#include <string>
#include <vector>

namespace quv_test {

/// A folder under the system's temporary folder, removed with its contents
/// when the object dies.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    /// Path of `name` inside the folder.
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

enum class KeyKind {
    Rsa2048,           ///< 2048 bits, exponent 65537
    Rsa2048E3,         ///< 2048 bits, exponent 3
    Rsa3072,           ///< 3072 bits, exponent 65537
    Rsa2040,           ///< 2040 bits: a 255-byte modulus
    Rsa2048BigE,       ///< 2048 bits, exponent 2^32+1 (5 bytes)
    Rsa2048Encrypted,  ///< 2048 bits, AES-256-CBC under kTestPassphrase
    Ec,                ///< P-256
};

/// Pass phrase of the encrypted test key; it has no blank.
inline const std::string kTestPassphrase = "fixture-pass-phrase";

struct TestKey {
    std::string privatePath;               ///< PEM private key file
    std::string publicPath;                ///< PEM public key (SubjectPublicKeyInfo) file
    std::string publicPem;                 ///< the same text
    std::vector<std::uint8_t> publicDer;   ///< i2d_PublicKey: PKCS#1 RSAPublicKey for RSA
};

/// The key of that kind, written once per process into a private folder.
const TestKey& testKey(KeyKind kind);

/// True when `signature` is a valid RSA PKCS#1 v1.5 SHA-256 signature of
/// `data` under the public key in `publicPem` (checked with OpenSSL directly).
bool verifiesWith(const std::string& publicPem, const std::vector<std::uint8_t>& data,
                  const std::vector<std::uint8_t>& signature);

/// The same check made by the `openssl dgst -sha256 -verify` command-line tool.
bool opensslToolVerifies(const std::string& publicPath, const std::vector<std::uint8_t>& data,
                         const std::vector<std::uint8_t>& signature);

/// Standard base64 with padding, on one line.
std::string base64(const std::vector<std::uint8_t>& bytes);

/// Reads a whole file.
std::vector<std::uint8_t> readFile(const std::string& path);

/// Writes bytes to a file, replacing it.
void writeFile(const std::string& path, const std::vector<std::uint8_t>& bytes);
void writeFile(const std::string& path, const std::string& text);

}  // namespace quv_test

#endif  // QUV_TEST_SUPPORT_TEST_KEYS_H
