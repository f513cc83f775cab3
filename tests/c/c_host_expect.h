// What every mode's outputs through the C interface must be: the signature and
// the header's signature verify under the key, the key is the expected DER, and
// the image carries the prefix and the payload that went in.
#ifndef QUV_TESTS_C_C_HOST_EXPECT_H
#define QUV_TESTS_C_C_HOST_EXPECT_H

#include "c_host_checks.h"
#include "header_fixture.h"
#include "test_keys.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace quv_c_test {

struct ConfigFree {
    void operator()(quv_config* c) const { quv_config_free(c); }
};
using Config = std::unique_ptr<quv_config, ConfigFree>;

inline const std::vector<std::uint8_t> kData = {'i', 'm', 'a', 'g', 'e', 0, 0xFF, '\n'};

inline void expectOutputs(const c_host_outputs& out, const std::string& publicPem,
                          const std::vector<std::uint8_t>& publicDer) {
    const std::vector<std::uint8_t> signature(out.signature, out.signature + out.signature_size);
    EXPECT_TRUE(quv_test::verifiesWith(publicPem, kData, signature));
    EXPECT_EQ(std::vector<std::uint8_t>(out.key, out.key + out.key_size), publicDer);

    ASSERT_EQ(out.image_size, 744u);
    const std::vector<std::uint8_t> image(out.image, out.image + out.image_size);
    std::uint8_t prefix[128], payload[100];
    c_host_prefix(prefix);
    c_host_payload(payload);
    EXPECT_EQ(std::memcmp(image.data(), prefix, 24), 0);
    EXPECT_EQ(std::memcmp(image.data() + 28, prefix + 28, 100), 0);
    EXPECT_EQ(std::memcmp(image.data() + 644, payload, 100), 0);
    const std::vector<std::uint8_t> headerSignature(image.begin() + 388, image.begin() + 644);
    EXPECT_TRUE(quv_test::verifiesWith(publicPem, quv_test::signedPart(image), headerSignature));
}

inline c_host_outputs runMode(quv_config* config, bool permissions = false) {
    c_host_outputs out;
    EXPECT_EQ(c_host_run_mode(config, kData.data(), static_cast<std::uint32_t>(kData.size()),
                              permissions ? 1 : 0, &out),
              0);
    return out;
}

}  // namespace quv_c_test

#endif  // QUV_TESTS_C_C_HOST_EXPECT_H
