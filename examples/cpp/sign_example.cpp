// Signs a file with a PEM key through the C++ interface and writes the raw
// signature and the public key (PKCS#1 DER):
//   sign_example KEY.pem DATA SIGNATURE-OUT KEY-OUT
// Built with the library's own toolchain (one C++ runtime for both sides).
#include "quv_mobile_signing.h"
#include "quv_signing_ptr.h"  // quv::ConfigPtr, quv::BlobPtr: owners that call release()

#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <vector>

namespace {

int fail(const char* what, ResultCode rc) {
    std::fprintf(stderr, "%s: %s (0x%08X): %s\n", what, signResultName(rc), rc,
                 signResultMeaning(rc));
    return 1;
}

bool writeFile(const char* path, const std::uint8_t* bytes, std::uint32_t size) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes), size);
    return static_cast<bool>(out.flush());
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::cerr << "usage: sign_example KEY.pem DATA SIGNATURE-OUT KEY-OUT\n";
        return 2;
    }
    std::ifstream in(argv[2], std::ios::binary);
    const std::vector<std::uint8_t> data((std::istreambuf_iterator<char>(in)),
                                         std::istreambuf_iterator<char>());

    const quv::ConfigPtr config(createQUVSigningConfig());
    if (!config) return 1;
    String keyFile = argv[1], passphrase = "NOTSET";  // "NOTSET": not encrypted
    const LocalKeyParams params{&keyFile, &passphrase};
    if (const ResultCode rc = config->setLocalKeyParams(&params); rc != SIGN_OK) {
        return fail("setLocalKeyParams", rc);
    }
    std::uint8_t signature[256], key[270];  // RSA-2048: 256-byte signature, 270-byte key
    std::uint32_t signatureSize = 0, keySize = 0;
    if (const ResultCode rc = getSignatureDataToSign(config.get(), data.data(),
                                                     static_cast<std::uint32_t>(data.size()),
                                                     signature, &signatureSize);
        rc != SIGN_OK) {
        return fail("getSignatureDataToSign", rc);
    }
    if (const ResultCode rc = fetchPublicKey(config.get(), key, &keySize); rc != SIGN_OK) {
        return fail("fetchPublicKey", rc);
    }
    if (!writeFile(argv[3], signature, signatureSize) || !writeFile(argv[4], key, keySize)) {
        return 2;
    }
    std::printf("signed %zu bytes: %u-byte signature, %u-byte public key\n", data.size(),
                signatureSize, keySize);
    return 0;
}
