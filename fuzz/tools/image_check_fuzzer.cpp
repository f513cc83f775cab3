// quv-sign's verify and inspect on arbitrary image files, and its reader of
// --pubkey files. No input may crash them, and a verdict of OK must mean the
// image really is complete and signed.
#include "crypto.h"
#include "image.h"

#include <cstdlib>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::vector<std::uint8_t> image(data, data + size);

    const quv_sign::Verdict alone = quv_sign::verifyImage(image, nullptr);
    if (alone.reason.empty() || alone.reason.find('\n') != std::string::npos) std::abort();
    if (alone.ok && size < quv_sign::kHeaderSize) std::abort();

    const quv_sign::ImageDescription description = quv_sign::describeImage(image);
    if (description.length != size) std::abort();
    if (alone.ok && !description.complete) std::abort();
    for (const quv_sign::ShownField& f : description.fields) {
        if (f.offset + f.size > size && f.id != quv_sign::kPayloadId) std::abort();
    }

    // The same bytes as a --pubkey file, and as the key an image must carry.
    const quv_sign::PKey key = quv_sign::decodePublicKey(image);
    if (key) {
        const quv_sign::Verdict withKey = quv_sign::verifyImage(image, key.get());
        if (withKey.ok && !alone.ok) std::abort();
    }
    return 0;
}
