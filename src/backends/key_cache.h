// Private keys parsed from mode-1 key files, reused while a file's content and
// the pass phrase stay the same.
//
// The key file is read at every call, so a changed file takes effect at the
// next call. What is compared is the content itself: a SHA-256 digest of the
// pass phrase and the bytes read, never the file's name, size or time stamps.
// When they equal an earlier call's, that call's parsed key (with its public
// half already encoded) is used again instead of parsing the PEM text again.
#ifndef QUV_BACKENDS_KEY_CACHE_H
#define QUV_BACKENDS_KEY_CACHE_H

#include "quv/ossl.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace quv {

/// A private key parsed from one key file content.
class LocalKey {
public:
    explicit LocalKey(ossl::PKey parsed) : key(std::move(parsed)) {}
    LocalKey(const LocalKey&) = delete;
    LocalKey& operator=(const LocalKey&) = delete;

    const ossl::PKey key;  ///< the private key, of any type

    /// i2d_PublicKey of the key (PKCS#1 RSAPublicKey DER for an RSA key),
    /// encoded at the first call and kept: signing alone never needs it.
    /// Empty when the key has no such encoding. Safe from several threads.
    const std::vector<std::uint8_t>& publicDer() const;

    /// The key for one signature: `key` itself, or, while another call has it,
    /// a copy of it (EVP_PKEY_dup) that no other call uses meanwhile. Calls
    /// that share one key object wait for each other inside OpenSSL (RSA
    /// blinding); the copies are made as calls overlap, kept for the next
    /// ones, at most kCopiesPerKey of them (beyond, calls share `key`).
    class Use {
    public:
        Use(const Use&) = delete;
        Use& operator=(const Use&) = delete;
        ~Use();
        EVP_PKEY* get() const { return key_; }

    private:
        friend class LocalKey;
        Use(const LocalKey& owner, EVP_PKEY* key, ossl::PKey copy, bool original)
            : owner_(owner), key_(key), copy_(std::move(copy)), original_(original) {}
        const LocalKey& owner_;
        EVP_PKEY* const key_;
        ossl::PKey copy_;     ///< the copy lent, when one is
        const bool original_; ///< `key` itself was lent
    };
    Use use() const;

private:
    mutable std::once_flag encoded_;
    mutable std::vector<std::uint8_t> publicDer_;

    mutable std::mutex lending_;
    mutable bool keyLent_ = false;
    mutable std::vector<ossl::PKey> spares_;  ///< copies not lent now
    mutable std::size_t copies_ = 0;          ///< copies made
};

/// At most this many copies of one kept key are made for calls that overlap.
inline constexpr std::size_t kCopiesPerKey = 16;

/// At most this many keys are kept; the one used longest ago makes room.
inline constexpr std::size_t kKeyCacheEntries = 4;
/// Key files longer than this are parsed at each call and not kept.
inline constexpr std::size_t kKeyCacheMaxFile = 64 * 1024;

/// OpenSSL's SHA-256, fetched once for the life of the library: with
/// EVP_sha256() OpenSSL 3 looks it up again at every use, under locks that
/// threads signing at once contend for. Null when it cannot be fetched.
const EVP_MD* sha256Digest();

/// Reads the key file at `path` (opened with fopen mode `mode`) and returns the
/// private key it holds, opened with `passphrase` ("NOTSET": no pass phrase, so
/// an encrypted key fails; never a prompt). Null when the file cannot be read
/// or holds no key that opens; failures are not kept. The key returned stays
/// valid while the caller holds it, even when it is dropped from the cache
/// meanwhile. Keys dropped from the cache, and those kept when the library is
/// unloaded, are freed (OpenSSL clears their private numbers). Safe to call
/// from several threads. Nothing is printed.
std::shared_ptr<const LocalKey> loadLocalKey(const std::string& path, const char* mode,
                                             const std::string& passphrase);

}  // namespace quv

#endif  // QUV_BACKENDS_KEY_CACHE_H
