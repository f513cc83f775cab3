// Arbitrary sequences of store operations and createSigningHeader calls in
// mode 1 with a key made at start-up. Whatever the sequence, nothing crashes
// or leaks, and every SIGN_OK header holds 20 fields whose signature verifies.
#include "quv_mobile_signing.h"

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

EVP_PKEY* publicKey = nullptr;
ISigningConfig* config = nullptr;

// Reads the input front to back; past its end every read gives zeros.
struct Reader {
    const std::uint8_t* data;
    std::size_t size;
    std::size_t pos = 0;
    bool done() const { return pos >= size; }
    std::uint8_t byte() { return pos < size ? data[pos++] : 0; }
    std::uint32_t u16() { return static_cast<std::uint32_t>(byte()) << 8 | byte(); }
    std::uint32_t u32() { return u16() << 16 | u16(); }
    std::vector<std::uint8_t> bytes(std::size_t n) {
        n = std::min(n, size - std::min(pos, size));
        std::vector<std::uint8_t> out(data + pos, data + pos + n);
        pos += n;
        return out;
    }
};

constexpr std::uint32_t kLayout[15][3] = {
    {0, 0, 4},   {1, 4, 4},   {2, 8, 4},   {3, 12, 4},  {4, 16, 4},   {5, 20, 4},   {7, 28, 4},  {8, 32, 4},
    {9, 36, 4},  {10, 40, 4}, {11, 44, 4}, {12, 48, 8}, {13, 56, 64}, {14, 120, 4}, {15, 124, 4},
};

bool verifies(ISigningBlob* blob) {
    std::vector<std::uint8_t> signedBytes;
    for (std::uint32_t id = 0; id < 20; ++id) {
        HeaderField f{};
        if (blob->getField(id, &f) != SIGN_OK || f.data == nullptr) return false;
    }
    // Bytes 0..127 in id order (fields 0..15), then the payload.
    for (std::uint32_t id = 0; id <= 15; ++id) {
        HeaderField f{};
        blob->getField(id, &f);
        signedBytes.insert(signedBytes.end(), f.data, f.data + f.size);
    }
    HeaderField payload{}, signature{};
    blob->getField(19, &payload);
    blob->getField(18, &signature);
    signedBytes.insert(signedBytes.end(), payload.data, payload.data + payload.size);
    if (signedBytes.size() != 128 + payload.size || signature.size != 256) return false;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    const bool ok = EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, publicKey) == 1 &&
                    EVP_DigestVerify(ctx, signature.data, 256, signedBytes.data(), signedBytes.size()) == 1;
    EVP_MD_CTX_free(ctx);
    return ok;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(2048));
    char path[] = "/tmp/quv-fuzz-key-XXXXXX";
    const int fd = mkstemp(path);
    FILE* f = fdopen(fd, "w");
    PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(f);
    publicKey = key;  // verification uses its public half
    config = createQUVSigningConfig();
    std::string keyFile = path, pass = "NOTSET";
    const LocalKeyParams params{&keyFile, &pass};
    if (config->setLocalKeyParams(&params) != SIGN_OK) std::abort();
    // The file stays readable for the run; it is removed when the process ends.
    static std::string keep = path;
    std::atexit([] { std::remove(keep.c_str()); });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Reader in{data, size};
    ISigningBlob* blob = createQUVSigningBlob();
    int signings = 0;
    while (!in.done()) {
        switch (in.byte() % 6) {
            case 0: {  // add one field, near the layout or anywhere
                const std::uint8_t sel = in.byte();
                const std::uint32_t id = (sel & 0x80) ? in.u32() : sel % 24;
                const std::uint32_t offset = (sel & 0x40) ? in.u16() : (id < 16 ? id * 4 : 644);
                const std::uint32_t fieldSize = (sel & 0x20) ? in.byte() : 4;
                std::vector<std::uint8_t> bytes = in.bytes(fieldSize);
                bytes.resize(fieldSize);
                blob->addFieldValues(id, fieldSize, offset, bytes.data());
                break;
            }
            case 1:
                blob->setType(in.byte() % 3);
                break;
            case 2: {  // read a field back, touching every byte
                HeaderField f{};
                if (blob->getField(in.byte() % 24, &f) == SIGN_OK) {
                    volatile std::uint8_t sum = 0;
                    for (std::uint32_t i = 0; i < f.size; ++i) sum = static_cast<std::uint8_t>(sum + f.data[i]);
                }
                break;
            }
            case 3:
                if (signings++ < 3 && createSigningHeader(blob, config) == SIGN_OK && !verifies(blob)) {
                    std::abort();
                }
                break;
            case 4: {  // a complete caller layout with a payload from the input
                blob->setType(0);
                for (const auto& row : kLayout) {
                    std::vector<std::uint8_t> bytes = in.bytes(row[2]);
                    bytes.resize(row[2]);
                    blob->addFieldValues(row[0], row[2], row[1], bytes.data());
                }
                std::vector<std::uint8_t> payload = in.bytes(in.u16());
                blob->addFieldValues(19, static_cast<std::uint32_t>(payload.size()), 644, payload.data());
                break;
            }
            case 5:
                blob->release();
                blob = createQUVSigningBlob();
                break;
        }
    }
    blob->release();
    return 0;
}
