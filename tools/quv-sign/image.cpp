/*
 * Builds, describes and checks signed images, taking field positions from the layout table. For
 * signing, bytesToSign completes the size field and returns the exact bytes to sign; assembleImage
 * then takes those bytes and their signature and puts modulus, exponent and signature between the
 * prefix and the payload. verifyImage starts from a finished image and reads the same positions
 * back, while describeImage only reports what is there and accepts truncated input. The one thing
 * kept between calls is the field list that headerLayout builds.
 */
#include "image.h"

#include "crypto.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>

namespace quv_sign {

namespace layout = quv::layout;

namespace {

// Where field `id` starts in the image.
const std::uint8_t* at(const std::uint8_t* image, std::uint32_t id) {
    // There is no bounds check here: callers first compare the image length with endOf(id) or with
    // kHeaderSize.
    return image + layout::field(id).offset;
}

// How many bytes an image needs to hold field `id` whole.
constexpr std::uint32_t endOf(std::uint32_t id) {
    return layout::field(id).offset + layout::field(id).size;
}

}  // namespace

const std::vector<FieldLayout>& headerLayout() {
    // Built on the first call, and once even with several threads, so the returned reference stays
    // valid until the program ends.
    static const std::vector<FieldLayout> fields = [] {
        std::vector<FieldLayout> out;
        for (const layout::Field& f : layout::kFields) {
            // The payload is left out because describeImage adds it itself, with the length it has
            // in the image at hand.
            if (f.id != kPayloadId) out.push_back({f.id, f.offset, f.size});
        }
        return out;
    }();
    return fields;
}

std::vector<FieldLayout> hostFields() {
    std::vector<FieldLayout> out;
    for (const layout::Field& f : layout::kFields) {
        if (f.supplier == layout::Supplier::kCaller && f.id != kPayloadId) {
            out.push_back({f.id, f.offset, f.size});
        }
    }
    return out;
}

std::uint32_t readLe32(const std::uint8_t* p) {
    // Each byte is widened before its shift, because a byte of 0x80 or more shifted left by 24
    // does not fit a signed int. The bytes A3 00 00 00 read as 163.
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

std::vector<std::uint8_t> exponentBytes(const std::uint8_t* field17) {
    // The exponent is shorter than 4 bytes, so the last byte is always fill.
    // An RSA exponent is odd, so its last big-endian byte is never 0 and the
    // fill is every zero byte after it.
    if (field17[3] != 0) return {};
    // 01 00 01 00 stays at three bytes and gives 01 00 01 (65537); 03 00 00 00 shrinks to the
    // single byte 03.
    std::size_t len = 3;
    while (len > 0 && field17[len - 1] == 0) --len;
    // Four zero bytes end with len 0, and a leading zero as in 00 01 00 00 is refused too, so a
    // non-empty result is a number without padding on either side. Callers take an empty result as
    // "no exponent".
    if (len == 0 || field17[0] == 0) return {};
    return std::vector<std::uint8_t>(field17, field17 + len);
}

ImageDescription describeImage(const std::vector<std::uint8_t>& image) {
    ImageDescription d;
    d.length = image.size();
    // Reads without a check of its own, so each call below is made only once the field is known to
    // lie inside the image.
    auto show = [&](std::uint32_t id, std::uint32_t offset, std::uint64_t size) {
        ShownField s{id, offset, size, {}, {}};
        const std::uint8_t* p = image.data() + offset;
        if (size <= kShowInFull) {
            s.hex = toHex(p, static_cast<std::size_t>(size));
        } else {
            Sha256 digest = sha256({{p, static_cast<std::size_t>(size)}});
            s.sha256 = toHex(digest.data(), digest.size());
        }
        d.fields.push_back(std::move(s));
    };
    for (const FieldLayout& f : headerLayout()) {
        // The sum is formed in 64 bits so that it cannot wrap around and let a field past the end
        // through.
        if (std::uint64_t(f.offset) + f.size <= image.size()) show(f.id, f.offset, f.size);
    }
    d.complete = image.size() >= kHeaderSize;
    // An empty payload still gets an entry, with size 0, and the payload entry is the last one.
    if (d.complete) show(kPayloadId, kHeaderSize, image.size() - kHeaderSize);
    // Tested apart from `complete`, since the size field ends at byte 28: a 100-byte fragment has
    // no full header but still reports its size field.
    d.hasSizeField = image.size() >= endOf(kSizeFieldId);
    if (d.hasSizeField) d.sizeUnits = readLe32(at(image.data(), kSizeFieldId));
    if (image.size() >= endOf(kExponentId)) d.exponent = exponentBytes(at(image.data(), kExponentId));
    return d;
}

namespace {

Verdict fail(std::string reason) { return Verdict{false, std::move(reason)}; }

void putLe32(std::uint32_t v, std::uint8_t* p) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

}  // namespace

bool bytesToSign(const std::uint8_t* prefix, const std::uint8_t* payload, std::size_t payloadSize,
                 std::vector<std::uint8_t>& out) {
    // Checked before anything is written, so `out` keeps its old content on refusal and the unit
    // count below fits 32 bits.
    if (payloadSize > kMaxPayloadSize) return false;
    // Whatever the given prefix holds in the size field is overwritten below. For a 10-byte
    // payload, (644 + 10) / 4 = 163 is stored as A3 00 00 00.
    out.assign(prefix, prefix + kSignedPrefixSize);
    out.insert(out.end(), payload, payload + payloadSize);
    // Whole 4-byte units of the image: the remainder of a payload whose
    // length is not a multiple of 4 is not counted, as the library does it.
    putLe32(static_cast<std::uint32_t>((kHeaderSize + payloadSize) / layout::kSizeUnit),
            out.data() + layout::field(kSizeFieldId).offset);
    return true;
}

bool assembleImage(const std::vector<std::uint8_t>& signedBytes, EVP_PKEY* key,
                   const std::uint8_t* signature, std::size_t signatureSize,
                   std::vector<std::uint8_t>& image, std::string& error) {
    std::vector<std::uint8_t> modulus;
    std::vector<std::uint8_t> exponent;
    // The length test comes first because the size computation and the copies below subtract or
    // skip kSignedPrefixSize.
    if (signedBytes.size() < kSignedPrefixSize || !rsaParts(key, modulus, exponent) ||
        modulus.size() != kModulusSize) {
        error = "the public key is not an RSA-2048 key";
        return false;
    }
    // At least one zero byte must follow the exponent, as exponentBytes refuses a field whose last
    // byte is not zero.
    if (exponent.size() >= layout::field(kExponentId).size) {
        error = "the public exponent is 4 bytes or longer, more than field 17 holds";
        return false;
    }
    if (signatureSize != kSignatureSize) {
        error = "the signature is " + std::to_string(signatureSize) + " bytes, not " +
                std::to_string(kSignatureSize);
        return false;
    }
    // 138 signed bytes (prefix and 10 payload bytes) give 644 + 138 - 128 = 654. The zero fill
    // matters: it supplies the bytes after a short exponent.
    image.assign(kHeaderSize + signedBytes.size() - kSignedPrefixSize, 0);
    std::copy(signedBytes.begin(), signedBytes.begin() + kSignedPrefixSize, image.begin());
    std::copy(modulus.begin(), modulus.end(), image.begin() + layout::field(kModulusId).offset);
    std::copy(exponent.begin(), exponent.end(), image.begin() + layout::field(kExponentId).offset);
    std::copy(signature, signature + signatureSize, image.begin() + layout::field(kSignatureId).offset);
    std::copy(signedBytes.begin() + kSignedPrefixSize, signedBytes.end(), image.begin() + kHeaderSize);
    return true;
}

// Neither the signature nor the size field is looked at, so a returned key says nothing about
// whether the image verifies.
PKey embeddedKey(const std::vector<std::uint8_t>& image) {
    if (image.size() < kHeaderSize) return nullptr;
    const std::vector<std::uint8_t> exponent = exponentBytes(at(image.data(), kExponentId));
    if (exponent.empty()) return nullptr;
    return rsaFromParts(at(image.data(), kModulusId), kModulusSize, exponent.data(), exponent.size());
}

Verdict verifyImage(const std::vector<std::uint8_t>& image, EVP_PKEY* expectedKey) {
    const std::uint64_t length = image.size();
    // Has to stay the first check, because every field read below relies on a complete header.
    if (length < kHeaderSize) {
        return fail("image is " + std::to_string(length) + " bytes, shorter than its " +
                    std::to_string(kHeaderSize) + "-byte header");
    }
    const std::uint8_t* bytes = image.data();
    // The size field counts whole 4-byte units: a payload whose length is not
    // a multiple of 4 loses the remainder, as the library computes it.
    const std::uint32_t units = readLe32(at(bytes, kSizeFieldId));
    // The division rounds down, so 654 and 655 bytes both match 163 units. Extra bytes that pass
    // here are still part of the payload hashed for the signature check.
    if (static_cast<std::uint64_t>(units) != length / layout::kSizeUnit) {
        return fail("size field says " + std::to_string(units) + " 4-byte units (" +
                    std::to_string(static_cast<std::uint64_t>(units) * layout::kSizeUnit) +
                    " bytes) but the image is " + std::to_string(length) + " bytes");
    }
    const std::uint8_t* modulus = at(bytes, kModulusId);
    // The modulus is big-endian, so the top bit of its first byte decides whether it has the full
    // 2048 bits.
    if ((modulus[0] & 0x80) == 0) {
        return fail("modulus (field 16) is not a 2048-bit number");
    }
    if ((modulus[kModulusSize - 1] & 1) == 0) {
        return fail("modulus (field 16) is even, not an RSA modulus");
    }
    std::vector<std::uint8_t> exponent = exponentBytes(at(bytes, kExponentId));
    if (exponent.empty()) {
        return fail("exponent (field 17) is not an exponent followed by zero bytes");
    }
    // The value 1 is odd and would pass the first test, so it is ruled out separately.
    if ((exponent.back() & 1) == 0 || (exponent.size() == 1 && exponent[0] < 3)) {
        return fail("exponent (field 17) is not a valid RSA public exponent");
    }
    PKey embedded = rsaFromParts(modulus, kModulusSize, exponent.data(), exponent.size());
    if (!embedded || EVP_PKEY_get_bits(embedded.get()) != 2048) {
        return fail("fields 16 and 17 do not make a valid RSA-2048 public key");
    }
    const std::uint8_t* signature = at(bytes, kSignatureId);
    const std::uint8_t* payload = bytes + kHeaderSize;
    const std::size_t payloadSize = image.size() - kHeaderSize;
    // The two pieces are hashed as one message, in the order bytesToSign lays them out. Fields 16
    // to 18 lie between them and are not covered.
    if (!verifySha256(embedded.get(), {{bytes, kSignedPrefixSize}, {payload, payloadSize}},
                      signature, kSignatureSize)) {
        return fail("signature (field 18) does not verify over bytes 0..127 and the payload");
    }
    if (expectedKey) {
        // EVP_PKEY_eq returns 0 for different keys and a negative value for keys it cannot
        // compare, so only 1 counts as equal. Clearing the queue keeps errors left by this step
        // out of later messages.
        int same = EVP_PKEY_eq(embedded.get(), expectedKey);
        ERR_clear_error();
        if (same != 1) {
            return fail("signature is valid, but the embedded key is not the expected public key");
        }
        return Verdict{true, "image verified: signed by the expected public key"};
    }
    return Verdict{true,
                   "signature valid under the embedded key only; that alone proves nothing "
                   "about who signed it (give --pubkey to check the signer)"};
}

}  // namespace quv_sign
