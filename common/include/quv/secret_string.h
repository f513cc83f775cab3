// A string for secrets (pass phrases, PINs): its bytes are overwritten when it
// is reassigned, wiped or destroyed.
#ifndef QUV_COMMON_SECRET_STRING_H
#define QUV_COMMON_SECRET_STRING_H

#include <openssl/crypto.h>

#include <cstddef>
#include <string>

namespace quv {

/// Holds one secret. Neither copied nor moved: a moved-from short string would
/// keep its bytes in the old object's inline buffer.
class SecretString {
public:
    SecretString() = default;
    SecretString(const SecretString&) = delete;
    SecretString& operator=(const SecretString&) = delete;
    ~SecretString() { wipe(); }

    /// Replaces the secret with `length` bytes at `data`; the old bytes are
    /// overwritten first.
    void assign(const char* data, std::size_t length) {
        wipe();
        value_.assign(data, length);
    }
    /// The secret, for reading.
    const std::string& value() const noexcept { return value_; }
    /// The secret in place, for an interface that takes a string to fill or to
    /// point at. Whoever writes through it must not let it reallocate after
    /// the secret is in (fill it once, from empty).
    std::string& value() noexcept { return value_; }
    bool empty() const noexcept { return value_.empty(); }

    /// Overwrites the bytes and empties the string.
    void wipe() noexcept {
        if (!value_.empty()) OPENSSL_cleanse(&value_[0], value_.size());
        value_.clear();
    }

private:
    std::string value_;
};

}  // namespace quv

#endif  // QUV_COMMON_SECRET_STRING_H
