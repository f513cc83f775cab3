// The pass-phrase callback for every PEM private key that the project reads:
// it never prompts.
#ifndef QUV_COMMON_PASSPHRASE_H
#define QUV_COMMON_PASSPHRASE_H

#include <cstring>
#include <string>

namespace quv {

/// A pem_password_cb. `userdata` is null (no pass phrase given: an encrypted
/// key fails to load at once, where OpenSSL's default handling would prompt on
/// the terminal) or points to the pass phrase as a std::string. Writes the pass
/// phrase into `buf` (`size` bytes) and returns its length; returns 0 (no pass
/// phrase) when it does not fit or holds a NUL byte. A pass phrase with an
/// embedded NUL is refused rather than cut at the NUL: cutting would let
/// "secret\0anything" open a key protected by "secret".
inline int neverPromptingPassphrase(char* buf, int size, int /*rwflag*/, void* userdata) noexcept {
    const auto* phrase = static_cast<const std::string*>(userdata);
    if (phrase == nullptr || buf == nullptr || size <= 0) return 0;
    if (phrase->size() > static_cast<std::size_t>(size)) return 0;
    if (phrase->find('\0') != std::string::npos) return 0;
    std::memcpy(buf, phrase->data(), phrase->size());
    return static_cast<int>(phrase->size());
}

/// The `userdata` for neverPromptingPassphrase: null for the word "NOTSET"
/// (exactly: same length, same bytes), which means that no pass phrase is
/// given; otherwise the pass phrase itself.
inline void* passphraseArgument(const std::string& phrase) noexcept {
    return phrase == "NOTSET" ? nullptr : const_cast<std::string*>(&phrase);
}

}  // namespace quv

#endif  // QUV_COMMON_PASSPHRASE_H
