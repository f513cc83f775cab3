// quv-sign: builds, signs, checks and shows signed images with the signing
// library, as any host of the library would.
#include "crypto.h"
#include "files.h"
#include "image.h"
#include "key_source.h"

#include <quv_mobile_signing.h>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdio>
#include <iostream>
#include <limits>
#include <string>
#include <vector>

namespace {

using quv_sign::readFile;
using quv_sign::writeFile;

enum Exit : int {
    kExitOk = 0,
    kExitVerifyFailed = 1,
    kExitUsage = 2,
    kExitLibrary = 3,
    kExitIo = 4,
};

const char* const kExitCodes =
    "Exit codes:\n"
    "  0  success (for verify: the image verified)\n"
    "  1  verify: the image did not verify (the reason is printed on one line)\n"
    "  2  usage error, or an input that cannot be used (e.g. a prefix not 128 bytes)\n"
    "  3  the signing library reported an error (its code's name, value and meaning\n"
    "     are printed)\n"
    "  4  a file could not be read or written (or the tool ran out of memory)\n";

const char* const kKeySources =
    "Key sources (header, sign, pubkey, permissions take exactly one):\n"
    "  --key FILE [--passphrase-file FILE]    PEM private key; the pass phrase is read\n"
    "                                         from the file's first line, never from\n"
    "                                         the command line\n"
    "  --hsm-token LABEL --hsm-key LABEL      key in the HSM; its PIN and module come\n"
    "                                         from the HSM layer's own settings\n"
    "  --service-hexid HEX --spid N --keyid N --client-config FILE --client-cert FILE\n"
    "      [--client-passphrase-file FILE]    key in the signing service\n";

// Largest inputs the tool reads: the header payload limit of the library is
// far below these; the data to sign is limited by its 32-bit length.
constexpr std::uint64_t kMaxPayload = 16u << 20;
constexpr std::uint64_t kMaxImage = 64u << 20;
constexpr std::uint64_t kMaxSignInput = std::numeric_limits<std::uint32_t>::max();
constexpr std::uint64_t kMaxKeyFile = 1u << 20;

void printError(const std::string& message) {
    std::cerr << "quv-sign: " << message << std::endl;
}

std::string hex32(std::uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08X", v);
    return buf;
}

// "<context>: SIGN_ERR_KEY_FILE (0x0001001A): the local key file cannot ..."
int libraryError(const std::string& context, ResultCode code) {
    const char* name = signResultName(code);
    const char* meaning = signResultMeaning(code);
    printError(context + ": " + (name ? name : "unknown result code") + " (" + hex32(code) +
               "): " + (meaning ? meaning : "not a code of the library's table"));
    return kExitLibrary;
}

int ioError(const std::string& message) {
    printError(message);
    return kExitIo;
}

int usageError(const std::string& message) {
    printError(message);
    return kExitUsage;
}

// Makes the configuration or reports why not.
int configure(const quv_sign::KeySource& keys, quv_sign::Config& out) {
    quv_sign::ConfigResult r = keys.makeConfig();
    if (r.config) {
        out = std::move(r.config);
        return kExitOk;
    }
    if (r.usageError) return usageError(r.message);
    if (r.ioError) return ioError(r.message);
    return libraryError(r.message, r.code);
}

struct BlobRelease {
    void operator()(ISigningBlob* b) const {
        if (b) b->release();
    }
};
using Blob = std::unique_ptr<ISigningBlob, BlobRelease>;

// ---- header ---------------------------------------------------------------

struct HeaderArgs {
    std::string prefix;
    std::string payload;
    std::string output;
};

int runHeader(const HeaderArgs& args, const quv_sign::KeySource& keys) {
    using namespace quv_sign;
    std::vector<std::uint8_t> prefix;
    std::vector<std::uint8_t> payload;
    std::string error;
    if (!readFile(args.prefix, kSignedPrefixSize + 1, prefix, error)) {
        if (prefix.empty() && error.find("larger") != std::string::npos) {
            return usageError("the header prefix " + args.prefix + " must be exactly " +
                              std::to_string(kSignedPrefixSize) + " bytes");
        }
        return ioError(error);
    }
    if (prefix.size() != kSignedPrefixSize) {
        return usageError("the header prefix " + args.prefix + " is " +
                          std::to_string(prefix.size()) + " bytes, not " +
                          std::to_string(kSignedPrefixSize));
    }
    if (!readFile(args.payload, kMaxPayload, payload, error)) return ioError(error);
    if (payload.size() % 4 != 0) {
        std::cerr << "quv-sign: note: the payload is " << payload.size()
                  << " bytes, not a multiple of 4; the size field counts whole 4-byte units"
                  << std::endl;
    }

    Config config;
    if (int rc = configure(keys, config); rc != kExitOk) return rc;
    Blob blob(createQUVSigningBlob());
    if (!blob) return libraryError("cannot create a field store", SIGN_ERR_NO_MEMORY);
    if (ResultCode rc = blob->setType(0); rc != SIGN_OK) return libraryError("setType", rc);
    for (const FieldLayout& f : hostFields()) {
        HeaderField field{f.id, f.offset, f.size, prefix.data() + f.offset};
        if (ResultCode rc = blob->addField(&field); rc != SIGN_OK) {
            return libraryError("adding field " + std::to_string(f.id), rc);
        }
    }
    // A payload of 0 bytes still needs a data pointer.
    std::uint8_t none = 0;
    HeaderField payloadField{kPayloadId, kHeaderSize, static_cast<std::uint32_t>(payload.size()),
                             payload.empty() ? &none : payload.data()};
    if (ResultCode rc = blob->addField(&payloadField); rc != SIGN_OK) {
        return libraryError("adding the payload", rc);
    }
    if (ResultCode rc = createSigningHeader(blob.get(), config.get()); rc != SIGN_OK) {
        return libraryError("createSigningHeader", rc);
    }

    // Lay the 20 finished fields out at their offsets, trusting none of them
    // to be where they should without a check.
    std::vector<std::uint8_t> image(kHeaderSize + payload.size());
    for (const FieldLayout& f : headerLayout()) {
        HeaderField got{};
        if (ResultCode rc = blob->getField(f.id, &got); rc != SIGN_OK) {
            return libraryError("reading field " + std::to_string(f.id), rc);
        }
        if (got.offset != f.offset || got.size != f.size || !got.data) {
            return libraryError("field " + std::to_string(f.id) + " is not where the layout puts it",
                                SIGN_ERR_OUTPUT_INCOMPLETE);
        }
        std::copy(got.data, got.data + got.size, image.begin() + f.offset);
    }
    HeaderField got{};
    if (ResultCode rc = blob->getField(kPayloadId, &got); rc != SIGN_OK) {
        return libraryError("reading the payload", rc);
    }
    if (got.size != payload.size() || !got.data) {
        return libraryError("the payload came back changed", SIGN_ERR_OUTPUT_INCOMPLETE);
    }
    std::copy(got.data, got.data + got.size, image.begin() + kHeaderSize);

    if (!writeFile(args.output, image.data(), image.size(), error)) return ioError(error);
    return kExitOk;
}

// ---- sign -----------------------------------------------------------------

struct SignArgs {
    std::string input;
    std::string output;
};

int runSign(const SignArgs& args, const quv_sign::KeySource& keys) {
    std::vector<std::uint8_t> data;
    std::string error;
    if (!readFile(args.input, kMaxSignInput, data, error)) return ioError(error);
    quv_sign::Config config;
    if (int rc = configure(keys, config); rc != kExitOk) return rc;
    // The library writes at most 256 bytes for the RSA-2048 keys it signs
    // with; the buffer leaves room beyond that.
    std::vector<std::uint8_t> signature(1024);
    std::uint32_t length = 0;
    ResultCode rc = getSignatureDataToSign(config.get(), data.data(),
                                           static_cast<std::uint32_t>(data.size()),
                                           signature.data(), &length);
    if (rc != SIGN_OK) return libraryError("getSignatureDataToSign", rc);
    if (length == 0 || length > signature.size()) {
        return libraryError("the signature has an impossible length " + std::to_string(length),
                            SIGN_ERR_SIGNING);
    }
    if (!writeFile(args.output, signature.data(), length, error)) return ioError(error);
    return kExitOk;
}

// ---- pubkey ---------------------------------------------------------------

struct PubkeyArgs {
    std::string output = "-";
    bool pem = false;
};

int runPubkey(const PubkeyArgs& args, const quv_sign::KeySource& keys) {
    quv_sign::Config config;
    if (int rc = configure(keys, config); rc != kExitOk) return rc;
    // fetchPublicKey has no capacity argument; the buffer is far larger than
    // any key the back-ends hand out (270 bytes for RSA-2048, 2048 at most).
    std::vector<std::uint8_t> key(16384);
    std::uint32_t length = 0;
    ResultCode rc = fetchPublicKey(config.get(), key.data(), &length);
    if (rc != SIGN_OK) return libraryError("fetchPublicKey", rc);
    if (length == 0 || length > key.size()) {
        return libraryError("the public key has an impossible length " + std::to_string(length),
                            SIGN_ERR_PUBLIC_KEY);
    }
    key.resize(length);
    std::string error;
    if (!args.pem) {
        if (!writeFile(args.output, key.data(), key.size(), error)) return ioError(error);
        return kExitOk;
    }
    quv_sign::PKey pkey = quv_sign::rsaFromPkcs1Der(key);
    std::string pem = pkey ? quv_sign::toSubjectPublicKeyInfoPem(pkey.get()) : std::string();
    if (pem.empty()) {
        return libraryError("the public key is not a PKCS#1 RSA public key", SIGN_ERR_PUBLIC_KEY);
    }
    if (!writeFile(args.output, reinterpret_cast<const std::uint8_t*>(pem.data()), pem.size(),
                   error)) {
        return ioError(error);
    }
    return kExitOk;
}

// ---- verify ---------------------------------------------------------------

struct VerifyArgs {
    std::string image;
    std::string pubkey;
};

int runVerify(const VerifyArgs& args) {
    std::string error;
    quv_sign::PKey expected;
    if (!args.pubkey.empty()) {
        std::vector<std::uint8_t> keyBytes;
        if (!readFile(args.pubkey, kMaxKeyFile, keyBytes, error)) return ioError(error);
        expected = quv_sign::decodePublicKey(keyBytes);
        if (!expected) {
            return usageError(args.pubkey + " holds no public key (PEM or DER expected)");
        }
    }
    std::vector<std::uint8_t> image;
    if (!readFile(args.image, kMaxImage, image, error)) {
        if (error.find("larger") != std::string::npos) {
            std::cout << "FAIL: image is larger than " << kMaxImage << " bytes" << std::endl;
            return kExitVerifyFailed;
        }
        return ioError(error);
    }
    quv_sign::Verdict v = quv_sign::verifyImage(image, expected.get());
    std::cout << (v.ok ? "OK: " : "FAIL: ") << v.reason << std::endl;
    return v.ok ? kExitOk : kExitVerifyFailed;
}

// ---- inspect --------------------------------------------------------------

struct InspectArgs {
    std::string image;
    bool json = false;
};

int runInspect(const InspectArgs& args) {
    using namespace quv_sign;
    std::vector<std::uint8_t> image;
    std::string error;
    if (!readFile(args.image, kMaxImage, image, error)) return ioError(error);

    const ImageDescription d = describeImage(image);
    if (args.json) {
        nlohmann::json doc;
        doc["length"] = d.length;
        doc["complete"] = d.complete;
        if (d.hasSizeField) doc["sizeUnits"] = d.sizeUnits;
        if (!d.exponent.empty()) doc["exponentHex"] = toHex(d.exponent.data(), d.exponent.size());
        nlohmann::json fields = nlohmann::json::array();
        for (const ShownField& s : d.fields) {
            nlohmann::json f{{"id", s.id}, {"offset", s.offset}, {"size", s.size}};
            if (s.sha256.empty()) {
                f["hex"] = s.hex;
            } else {
                f["sha256"] = s.sha256;
            }
            fields.push_back(std::move(f));
        }
        doc["fields"] = std::move(fields);
        std::cout << doc.dump(2) << std::endl;
        return kExitOk;
    }
    std::cout << "image: " << d.length << " bytes";
    if (d.hasSizeField) {
        std::cout << ", size field " << d.sizeUnits << " units ("
                  << std::uint64_t(d.sizeUnits) * 4 << " bytes)";
    }
    if (!d.exponent.empty()) {
        std::cout << ", exponent 0x" << toHex(d.exponent.data(), d.exponent.size());
    }
    std::cout << "\n";
    if (!d.complete) std::cout << "truncated: shorter than the " << kHeaderSize << "-byte header\n";
    std::cout << "  id  offset    size  bytes\n";
    for (const ShownField& s : d.fields) {
        char line[64];
        std::snprintf(line, sizeof line, "  %2u  %6u  %6llu  ", s.id, s.offset,
                      static_cast<unsigned long long>(s.size));
        std::cout << line << (s.sha256.empty() ? s.hex : "sha256:" + s.sha256) << "\n";
    }
    std::cout.flush();
    return kExitOk;
}

// ---- permissions ----------------------------------------------------------

int runPermissions(const quv_sign::KeySource& keys) {
    quv_sign::Config config;
    if (int rc = configure(keys, config); rc != kExitOk) return rc;
    String text;
    if (ResultCode rc = fetchUserPermissions(config.get(), &text); rc != SIGN_OK) {
        return libraryError("fetchUserPermissions", rc);
    }
    std::cout << text;
    if (text.empty() || text.back() != '\n') std::cout << "\n";
    std::cout.flush();
    return kExitOk;
}

int run(int argc, char** argv) {
    CLI::App app{"quv-sign: build, sign, verify and inspect signed images"};
    app.footer(std::string(kKeySources) + "\n" + kExitCodes);
    app.require_subcommand(1);

    HeaderArgs header;
    quv_sign::KeySource headerKeys;
    CLI::App* cHeader = app.add_subcommand(
        "header", "build a signed image: 644-byte header, then the payload");
    cHeader->add_option("--prefix", header.prefix,
                        "128-byte header prefix: fields 0..15 at their offsets (bytes 24..27, "
                        "the size field, are computed)")->type_name("FILE")
        ->required();
    cHeader->add_option("--payload", header.payload, "payload file (field 19)")->type_name("FILE")->required();
    cHeader->add_option("-o,--output", header.output, "image file to write")->type_name("FILE")->required();
    headerKeys.addOptions(*cHeader);

    SignArgs sign;
    quv_sign::KeySource signKeys;
    CLI::App* cSign = app.add_subcommand("sign", "write the raw 256-byte signature of a file");
    cSign->add_option("input", sign.input, "file to sign")->type_name("FILE")->required();
    cSign->add_option("-o,--output", sign.output, "signature file to write ('-': stdout)")->type_name("FILE")
        ->required();
    signKeys.addOptions(*cSign);

    PubkeyArgs pubkey;
    quv_sign::KeySource pubkeyKeys;
    CLI::App* cPubkey = app.add_subcommand(
        "pubkey", "write the public key: PKCS#1 RSAPublicKey DER, or PEM with --pem");
    cPubkey->add_flag("--pem", pubkey.pem,
                      "write PEM SubjectPublicKeyInfo (\"-----BEGIN PUBLIC KEY-----\"), the "
                      "form openssl dgst -verify takes");
    cPubkey->add_option("-o,--output", pubkey.output, "file to write ('-': stdout, the default)")->type_name("FILE");
    pubkeyKeys.addOptions(*cPubkey);

    VerifyArgs verify;
    CLI::App* cVerify = app.add_subcommand(
        "verify", "check an image: size field, embedded RSA-2048 key, signature");
    cVerify->add_option("image", verify.image, "image file")->type_name("FILE")->required();
    cVerify->add_option("--pubkey", verify.pubkey,
                        "expected signer's public key (PEM or DER); without it a valid image "
                        "only proves it was signed by the key embedded in it")->type_name("FILE");
    cVerify->footer("Prints one line, OK: or FAIL: with the reason; exit 0 only when it verified.");

    InspectArgs inspect;
    CLI::App* cInspect = app.add_subcommand("inspect", "print the fields of an image");
    cInspect->add_option("image", inspect.image, "image file")->type_name("FILE")->required();
    cInspect->add_flag("--json", inspect.json, "print JSON");

    quv_sign::KeySource permissionKeys;
    CLI::App* cPermissions = app.add_subcommand(
        "permissions", "print the signing service's permissions for the client");
    permissionKeys.addOptions(*cPermissions);

    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        app.exit(e);
        return kExitUsage;
    }
    if (cHeader->parsed()) return runHeader(header, headerKeys);
    if (cSign->parsed()) return runSign(sign, signKeys);
    if (cPubkey->parsed()) return runPubkey(pubkey, pubkeyKeys);
    if (cVerify->parsed()) return runVerify(verify);
    if (cInspect->parsed()) return runInspect(inspect);
    if (cPermissions->parsed()) return runPermissions(permissionKeys);
    return usageError("no subcommand");
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return run(argc, argv);
    } catch (const std::bad_alloc&) {
        printError("out of memory");
        return kExitIo;
    } catch (const std::exception& e) {
        printError(e.what());
        return kExitIo;
    }
}
