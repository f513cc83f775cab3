// Arbitrary sequences of store operations and createSigningHeader calls in
// mode 1 with a key made at start-up. Whatever the sequence, nothing crashes
// or leaks, and every SIGN_OK header holds 20 fields whose signature verifies.
#include "quv_image_layout.h"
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

// Both are set once in LLVMFuzzerInitialize and shared by the inputs that follow; the blob, by
// contrast, belongs to one input.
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
        // Cuts n to what is left, so the result can be shorter than asked: with size 10 and pos 8,
        // a request for 4 gives 2 bytes. Callers that pass on a fixed size must resize the result.
        n = std::min(n, size - std::min(pos, size));
        std::vector<std::uint8_t> out(data + pos, data + pos + n);
        pos += n;
        return out;
    }
};

namespace layout = quv::layout;

bool verifies(ISigningBlob* blob) {
    std::vector<std::uint8_t> signedBytes;
    // Proves first that each id is present with data, which is why the later getField calls go
    // unchecked.
    for (std::uint32_t id = 0; id < layout::kFieldCount; ++id) {
        HeaderField f{};
        if (blob->getField(id, &f) != SIGN_OK || f.data == nullptr) return false;
    }
    // Bytes 0..127 in id order (fields 0..15), then the payload.
    for (std::uint32_t id = 0; id < layout::kModulusId; ++id) {
        HeaderField f{};
        blob->getField(id, &f);
        signedBytes.insert(signedBytes.end(), f.data, f.data + f.size);
    }
    HeaderField payload{}, signature{};
    blob->getField(layout::kPayloadId, &payload);
    blob->getField(layout::kSignatureId, &signature);
    signedBytes.insert(signedBytes.end(), payload.data, payload.data + payload.size);
    // The prefix fields must add up to exactly kSignedPrefixSize. The signature's size is checked
    // here because 256 is passed as a constant below.
    if (signedBytes.size() != layout::kSignedPrefixSize + payload.size || signature.size != 256) {
        return false;
    }
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // Compared with 1 because OpenSSL reports a mismatch as 0 and some errors as negative values,
    // which would count as true.
    const bool ok = EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, publicKey) == 1 &&
                    EVP_DigestVerify(ctx, signature.data, 256, signedBytes.data(), signedBytes.size()) == 1;
    EVP_MD_CTX_free(ctx);
    return ok;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The key size is a variadic argument that OpenSSL reads as a size_t, so the cast is needed: a
    // plain int could be read wrongly.
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(2048));
    char path[] = "/tmp/quv-fuzz-key-XXXXXX";
    // mkstemp writes the final name over the X's, so path must be a writable array and is the real
    // file name from here on.
    const int fd = mkstemp(path);
    FILE* f = fdopen(fd, "w");
    PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
    // Closing flushes the PEM text to disk, which has to happen before the config is given the
    // path.
    std::fclose(f);
    publicKey = key;  // verification uses its public half
    config = createQUVSigningConfig();
    std::string keyFile = path, pass = "NOTSET";
    const LocalKeyParams params{&keyFile, &pass};
    if (config->setLocalKeyParams(&params) != SIGN_OK) std::abort();
    // The file stays readable for the run; it is removed when the process ends.
    static std::string keep = path;
    // atexit takes a plain function pointer, so the lambda cannot capture and the path has to be
    // static. That string is constructed before this registration, so it is destroyed after the
    // handler has run.
    std::atexit([] { std::remove(keep.c_str()); });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Reader in{data, size};
    ISigningBlob* blob = createQUVSigningBlob();
    int signings = 0;
    // Ends for any input, since each pass consumes at least the operation byte.
    while (!in.done()) {
        switch (in.byte() % 6) {
            case 0: {  // add one field, near the layout or anywhere
                const std::uint8_t sel = in.byte();
                // One selector byte steers the whole case. 0x05 gives id 5, offset 20 and size 4.
                // 0x25 is 37, so id 13 at offset 52, with the size taken from the next input byte.
                const std::uint32_t id = (sel & 0x80) ? in.u32() : sel % 24;
                const std::uint32_t offset =
                    (sel & 0x40) ? in.u16() : (id < 16 ? id * 4 : layout::kHeaderSize);
                const std::uint32_t fieldSize = (sel & 0x20) ? in.byte() : 4;
                std::vector<std::uint8_t> bytes = in.bytes(fieldSize);
                // Near the end of the input fewer bytes may have come back; zeros fill the rest,
                // so addFieldValues can read fieldSize bytes.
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
                    // Volatile keeps the compiler from dropping the reads, so a dangling or short
                    // field is really touched.
                    volatile std::uint8_t sum = 0;
                    for (std::uint32_t i = 0; i < f.size; ++i) sum = static_cast<std::uint8_t>(sum + f.data[i]);
                }
                break;
            }
            case 3:
                // At most three signing calls per input, as RSA signing is slow; the count carries
                // on across a new blob. A refused header is a valid outcome, and only SIGN_OK
                // obliges the signature to verify.
                if (signings++ < 3 && createSigningHeader(blob, config) == SIGN_OK && !verifies(blob)) {
                    std::abort();
                }
                break;
            case 4: {  // a complete caller layout with a payload from the input
                blob->setType(0);
                for (const layout::Field& row : layout::kFields) {
                    if (row.supplier != layout::Supplier::kCaller) continue;
                    std::vector<std::uint8_t> bytes =
                        row.id == layout::kPayloadId ? in.bytes(in.u16()) : in.bytes(row.size);
                    // Fixed fields are padded with zeros to their table size. The payload keeps
                    // the length it got, from 0 to 65535 bytes, so it may be shorter than the
                    // length read for it.
                    if (row.id != layout::kPayloadId) bytes.resize(row.size);
                    blob->addFieldValues(row.id, static_cast<std::uint32_t>(bytes.size()),
                                         row.offset, bytes.data());
                }
                break;
            }
            case 5:
                // The replacement is made at once, so blob can be used by the next operation and
                // by the release after the loop.
                blob->release();
                blob = createQUVSigningBlob();
                break;
        }
    }
    blob->release();
    return 0;
}
