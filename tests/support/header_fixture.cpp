#include "header_fixture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>

namespace quv_test {

const LayoutField kCallerFields[15] = {
    {0, 0, 4},   {1, 4, 4},   {2, 8, 4},   {3, 12, 4},  {4, 16, 4},   {5, 20, 4},   {7, 28, 4},  {8, 32, 4},
    {9, 36, 4},  {10, 40, 4}, {11, 44, 4}, {12, 48, 8}, {13, 56, 64}, {14, 120, 4}, {15, 124, 4},
};

std::vector<std::uint8_t> samplePrefix() {
    std::vector<std::uint8_t> prefix(128);
    for (std::size_t i = 0; i < prefix.size(); ++i) prefix[i] = static_cast<std::uint8_t>(0xA0 ^ i);
    std::memset(prefix.data() + 24, 0, 4);
    return prefix;
}

std::vector<std::uint8_t> samplePayload(std::size_t size) {
    std::vector<std::uint8_t> payload(size);
    for (std::size_t i = 0; i < size; ++i) payload[i] = static_cast<std::uint8_t>((i * 7 + 3) & 0xFF);
    return payload;
}

void fillStore(ISigningBlob& blob, const std::vector<std::uint8_t>& prefix,
               const std::vector<std::uint8_t>& payload) {
    if (prefix.size() != 128) throw std::invalid_argument("prefix must be 128 bytes");
    if (blob.setType(0) != SIGN_OK) throw std::runtime_error("setType(0) failed");
    for (const LayoutField& f : kCallerFields) {
        if (blob.addFieldValues(f.id, f.size, f.offset, prefix.data() + f.offset) != SIGN_OK) {
            throw std::runtime_error("addFieldValues failed");
        }
    }
    if (blob.addFieldValues(kPayloadId, static_cast<std::uint32_t>(payload.size()), kPayloadOffset,
                            payload.data()) != SIGN_OK) {
        throw std::runtime_error("adding the payload failed");
    }
}

quv::ConfigPtr localKeyConfig(const std::string& keyFile, const std::string& passphrase) {
    quv::ConfigPtr config(createQUVSigningConfig());
    if (!config) throw std::runtime_error("createQUVSigningConfig failed");
    String path = keyFile, pass = passphrase;
    const LocalKeyParams params{&path, &pass};
    EXPECT_EQ(config->setLocalKeyParams(&params), SIGN_OK) << keyFile;
    return config;
}

quv::BlobPtr sampleStore(const std::vector<std::uint8_t>& payload) {
    quv::BlobPtr store(createQUVSigningBlob());
    if (!store) throw std::runtime_error("createQUVSigningBlob failed");
    fillStore(*store, samplePrefix(), payload);
    return store;
}

std::vector<std::uint8_t> signedBytes(ISigningBlob& blob) { return signedPart(layOutImage(blob)); }

std::vector<std::uint8_t> fieldBytes(ISigningBlob& blob, std::uint32_t id) {
    HeaderField f{};
    if (blob.getField(id, &f) != SIGN_OK) return {};
    return std::vector<std::uint8_t>(f.data, f.data + f.size);
}

std::vector<std::uint8_t> layOutImage(ISigningBlob& blob) {
    HeaderField payload{};
    if (blob.getField(kPayloadId, &payload) != SIGN_OK) throw std::runtime_error("no payload");
    std::vector<std::uint8_t> image(kHeaderSize + payload.size);
    for (std::uint32_t id = 0; id < 20; ++id) {
        HeaderField f{};
        if (blob.getField(id, &f) != SIGN_OK) throw std::runtime_error("missing field");
        const std::uint32_t offset = id == kPayloadId ? kPayloadOffset : f.offset;
        if (offset + f.size > image.size()) throw std::runtime_error("field outside the image");
        if (f.size != 0) std::memcpy(image.data() + offset, f.data, f.size);
    }
    return image;
}

std::vector<std::uint8_t> signedPart(const std::vector<std::uint8_t>& image) {
    if (image.size() < kHeaderSize) throw std::invalid_argument("image shorter than its header");
    std::vector<std::uint8_t> part(128 + image.size() - kHeaderSize);
    std::memcpy(part.data(), image.data(), 128);
    if (image.size() > kHeaderSize) {
        std::memcpy(part.data() + 128, image.data() + kHeaderSize, image.size() - kHeaderSize);
    }
    return part;
}

}  // namespace quv_test
