// A host of quv_mobile_signing, as a Windows image tool would be: it loads the
// library at run time (LoadLibrary / GetProcAddress on Windows, dlopen / dlsym
// on Linux), knows nothing of it but the public header, and drives every export
// and interface slot across the binary boundary.
//
//   quv_host_test LIBRARY [SERVICE-SETTINGS [NAME-CASES]]
//
// Run in a folder that holds the inputs the test stage makes:
//   signing-key-rsa2048.pem      RSA-2048 private key, no pass phrase
//   signing-key-encrypted.pem    the same key, encrypted with the pass phrase
//   passphrase.txt               that pass phrase (one line)
//   header-fields.bin            bytes 0..127 of a header (field 6 is ignored)
//   payload.bin                  the image's payload
//   data.bin                     arbitrary data to sign
// It writes into out/: transcript.txt (every step and its result code),
// image.bin (the finished header and payload, laid out by field offsets),
// signature.bin (the raw signature of data.bin) and public-key.der.
//
// The same source builds on Windows and on Linux; for the same inputs both
// builds must write byte-identical files. Every step's result is also checked
// against the documented behaviour; the exit status is 0 when all matched,
// 1 when some did not, 2 when the library or an input could not be loaded.
//
// With SERVICE-SETTINGS (a file of six lines: hexId, spid, keyId, clientFile1,
// clientFile2 and the client pass phrase) it also runs mode 3 against that
// signing service: public key, raw signature, and the permissions text fetched
// into a short host String, which the library must grow and the host then frees.
//
// With NAME-CASES (one line per service certificate: a name, "accepted" or
// "refused", and a client configuration naming a service that shows that
// certificate) it also fetches the public key once per case with the other
// mode-3 settings: the Client layer's check of the service's name must accept
// or refuse each certificate as the line says.

#include "quv_image_layout.h"
#include "quv_mobile_signing.h"

#include "../../common/include/quv/hex.h"  // header-only, standard library alone
#include "../../tests/support/host_files.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#if defined(_WIN32)
#  include <malloc.h>
#  include <windows.h>
#else
#  include <dlfcn.h>
#endif

namespace {

using quv_host::Bytes;
using quv_host::readFile;
using quv_host::writeFile;

// ---------------------------------------------------------------------------
// The library, resolved by export name.

struct Library {
    decltype(&createQUVSigningBlob) createBlob = nullptr;
    decltype(&createQUVSigningConfig) createConfig = nullptr;
    decltype(&createSigningHeader) signHeader = nullptr;
    decltype(&getSignatureDataToSign) signData = nullptr;
    decltype(&fetchPublicKey) publicKey = nullptr;
    decltype(&fetchUserPermissions) permissions = nullptr;
};

#if defined(_WIN32)
#  if defined(_WIN64)
// A 64-bit DLL has one calling convention and never decorates its names.
constexpr const char* kBlobFactory = "createQUVSigningBlob";
constexpr const char* kConfigFactory = "createQUVSigningConfig";
#  else
// The factories are __stdcall with no arguments: exported as name@0.
constexpr const char* kBlobFactory = "createQUVSigningBlob@0";
constexpr const char* kConfigFactory = "createQUVSigningConfig@0";
#  endif

void* openLibrary(const char* path) { return reinterpret_cast<void*>(LoadLibraryA(path)); }
void* findExport(void* module, const char* name) {
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(module), name));
}
void closeLibrary(void* module) { FreeLibrary(static_cast<HMODULE>(module)); }
#else
constexpr const char* kBlobFactory = "createQUVSigningBlob";
constexpr const char* kConfigFactory = "createQUVSigningConfig";

void* openLibrary(const char* path) { return dlopen(path, RTLD_NOW | RTLD_LOCAL); }
void* findExport(void* module, const char* name) { return dlsym(module, name); }
void closeLibrary(void* module) { dlclose(module); }
#endif

template <typename Fn>
bool resolve(void* module, const char* name, Fn& fn) {
    void* address = findExport(module, name);
    if (address == nullptr) {
        std::fprintf(stderr, "host: export %s not found\n", name);
        return false;
    }
    fn = reinterpret_cast<Fn>(address);
    return true;
}

// ---------------------------------------------------------------------------
// Texts and the transcript.

std::string firstLine(const Bytes& text) {
    std::string line(text.begin(), text.end());
    const auto end = line.find_first_of("\r\n");
    return end == std::string::npos ? line : line.substr(0, end);
}

std::string hex(const std::uint8_t* data, std::size_t size) {
    return quv::hex::encode(data, size);
}

std::string codeText(ResultCode code) {
    char value[16];
    std::snprintf(value, sizeof value, "0x%08lX", static_cast<unsigned long>(code));
    const char* name = signResultName(code);
    return std::string(name != nullptr ? name : "UNKNOWN") + " (" + value + ")";
}

// Every line goes to out/transcript.txt, written in binary so that Windows and
// Linux write the same bytes; mismatches against the expected results also go
// to standard error.
class Transcript {
public:
    explicit Transcript(const std::string& path) : file(std::fopen(path.c_str(), "wb")) {}
    ~Transcript() {
        if (file != nullptr) std::fclose(file);
    }
    Transcript(const Transcript&) = delete;
    Transcript& operator=(const Transcript&) = delete;

    bool ok() const { return file != nullptr; }
    int failures() const { return failed; }

    void line(const std::string& text) {
        std::fputs(text.c_str(), file);
        std::fputc('\n', file);
    }
    void expectCode(const std::string& step, ResultCode got, ResultCode want) {
        line(step + ": " + codeText(got));
        if (got != want) fail(step + ": expected " + codeText(want) + ", got " + codeText(got));
    }
    void expect(const std::string& step, bool holds, const std::string& shown) {
        line(step + ": " + shown);
        if (!holds) fail(step + ": unexpected " + shown);
    }
    void fail(const std::string& what) {
        std::fprintf(stderr, "host: FAILED %s\n", what.c_str());
        ++failed;
    }

private:
    std::FILE* file;
    int failed = 0;
};

// ---------------------------------------------------------------------------
// Owners for the library's objects: release() is the only way to destroy them.

template <typename T>
class Handle {
public:
    explicit Handle(T* object) : object(object) {}
    ~Handle() {
        if (object != nullptr) object->release();
    }
    Handle(Handle&& other) noexcept : object(other.object) { other.object = nullptr; }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    Handle& operator=(Handle&&) = delete;
    T* operator->() const { return object; }
    T* get() const { return object; }

private:
    T* object;
};

// The ZNR image layout, from the public layout header.
namespace layout = quv::layout;
constexpr std::uint32_t kPayloadId = layout::kPayloadId;
constexpr std::uint32_t kPayloadOffset = layout::field(kPayloadId).offset;

struct Inputs {
    Bytes headerBytes;  // 128 bytes; field i takes [offset, offset+size)
    Bytes payload;
    Bytes data;
    std::string passphrase;
};

// A store of type 0 with the 15 caller fields (but `leftOut`) and the payload, each field
// going through addField or, every other one, through addFieldValues (whose
// size comes before the offset) so that both slots' argument orders are used.
Handle<ISigningBlob> makeStore(const Library& lib, const Inputs& in, const Bytes& payload,
                               std::uint32_t leftOut = 0xFFFFFFFFu) {
    Handle<ISigningBlob> blob(lib.createBlob());
    if (blob.get() == nullptr) return blob;
    blob->setType(0);
    bool viaValues = false;
    for (const layout::Field& row : layout::kFields) {
        if (row.supplier != layout::Supplier::kCaller || row.id == kPayloadId) continue;
        if (row.id == leftOut) continue;
        const std::uint8_t* bytes = in.headerBytes.data() + row.offset;
        if (viaValues) {
            blob->addFieldValues(row.id, row.size, row.offset, bytes);
        } else {
            const HeaderField field{row.id, row.offset, row.size, const_cast<std::uint8_t*>(bytes)};
            blob->addField(&field);
        }
        viaValues = !viaValues;
    }
    blob->addFieldValues(kPayloadId, static_cast<std::uint32_t>(payload.size()), kPayloadOffset,
                         payload.data());
    return blob;
}

void setLocalKey(Transcript& t, const std::string& step, ISigningConfig* config,
                 const std::string& keyFile, const std::string& passphrase, ResultCode want) {
    String file = keyFile;
    String phrase = passphrase;
    const LocalKeyParams params{&file, &phrase};
    t.expectCode(step, config->setLocalKeyParams(&params), want);
}

// ---------------------------------------------------------------------------
// The checks, section by section.

// The local key setter's refusals, each leaving the mode unset.
void checkLocalKeyRefusals(Transcript& t, ISigningConfig* config) {
    String keyFile = "signing-key-rsa2048.pem";
    String phrase = "NOTSET";
    String empty;
    String missing = "no-such-key.pem";
    String blank = "pass phrase";
    const struct {
        const char* step;
        LocalKeyParams params;
        bool nullRecord;
        ResultCode want;
    } cases[] = {
        {"config.local.null-record", {}, true, SIGN_ERR_NULL_PARAM},
        {"config.local.null-key-file", {nullptr, &phrase}, false, SIGN_ERR_NULL_PARAM},
        {"config.local.null-passphrase", {&keyFile, nullptr}, false, SIGN_ERR_NULL_PARAM},
        {"config.local.empty-key-file", {&empty, &phrase}, false, SIGN_ERR_EMPTY_PARAM},
        {"config.local.empty-passphrase", {&keyFile, &empty}, false, SIGN_ERR_EMPTY_PARAM},
        {"config.local.missing-key-file", {&missing, &phrase}, false, SIGN_ERR_KEY_FILE},
        {"config.local.blank-in-passphrase", {&keyFile, &blank}, false, SIGN_ERR_BLANK_IN_PARAM},
    };
    for (const auto& c : cases) {
        t.expectCode(c.step, config->setLocalKeyParams(c.nullRecord ? nullptr : &c.params),
                     c.want);
    }
    t.expect("config.mode.after-failures", config->getMode() == SIGNING_MODE_UNSET,
             std::to_string(config->getMode()));
}

// A refusal of the HSM setter, and the service setter's refusals, which still
// normalise the host's hexId String in place.
void checkHsmAndServiceRefusals(Transcript& t, ISigningConfig* config) {
    String token = "token";
    String blankKey = "key one";
    const HsmParams blankHsm{&token, &blankKey};
    t.expectCode("config.hsm.blank-in-param2", config->setHsmParams(&blankHsm),
                 SIGN_ERR_BLANK_IN_HSM_PARAM2);

    // The service parameters: hexId is normalised in place in the host's own
    // String (colons and the 0x prefix dropped), even though a later test fails.
    String hexId = "0x00:11:22:33:44:55:66:77:88:99:aa:bb";
    std::int32_t spid = 7;
    std::int32_t keyId = 1;
    String clientFile = "no-such-client.conf";
    String clientParam = "NOTSET";
    const ServiceParams service{&hexId, &spid, &keyId, &clientFile, &clientFile, &clientParam};
    t.expectCode("config.service.missing-client-file", config->setServiceParams(&service),
                 SIGN_ERR_CLIENT_FILE1);
    t.expect("config.service.hex-id-normalised", hexId == "00112233445566778899aabb", hexId);
    // The host goes on using (and growing, and at the end freeing) that String.
    hexId.append(1000, 'f');
    t.expect("config.service.hex-id-grown", hexId.size() == 1024, std::to_string(hexId.size()));
    String badHex = "00112233445566778899aabg";
    const ServiceParams badService{&badHex, &spid, &keyId, &clientFile, &clientFile, &clientParam};
    t.expectCode("config.service.bad-hex-id", config->setServiceParams(&badService),
                 SIGN_ERR_HEX_ID);
    t.expectCode("config.service.null-record", config->setServiceParams(nullptr),
                 SIGN_ERR_NULL_PARAM);
}

// A local key accepted, and read back through the getter.
void checkLocalKeyAccepted(Transcript& t, ISigningConfig* config) {
    setLocalKey(t, "config.local.ok", config, "signing-key-rsa2048.pem", "NOTSET", SIGN_OK);
    t.expect("config.mode.local", config->getMode() == SIGNING_MODE_LOCAL_KEY,
             std::to_string(config->getMode()));

    // The getter points the record at the configuration's own Strings, which
    // the library allocated; the host only reads them.
    LocalKeyParams current{};
    config->getLocalKeyParams(&current);
    const bool readable = current.keyFile != nullptr && current.passphrase != nullptr;
    t.expect("config.local.get.key-file", readable && *current.keyFile == "signing-key-rsa2048.pem",
             readable ? *current.keyFile : "null");
    t.expect("config.local.get.passphrase", readable && *current.passphrase == "NOTSET",
             readable ? "NOTSET" : "null");
    config->getLocalKeyParams(nullptr);  // ignored
}

void checkConfiguration(Transcript& t, const Library& lib) {
    Handle<ISigningConfig> config(lib.createConfig());
    t.expect("config.create", config.get() != nullptr, config.get() ? "object" : "null");
    if (config.get() == nullptr) return;
    t.expect("config.mode.new", config->getMode() == SIGNING_MODE_UNSET,
             std::to_string(config->getMode()));
    checkLocalKeyRefusals(t, config.get());
    checkHsmAndServiceRefusals(t, config.get());
    checkLocalKeyAccepted(t, config.get());
}

// Strings allocated on one side of the boundary and freed on the other. This is
// what needs one std::string implementation and one heap for host and library.
void checkStringOwnership(Transcript& t, const Library& lib) {
    Handle<ISigningConfig> config(lib.createConfig());
    if (config.get() == nullptr) return t.fail("strings: no configuration");
    // A path longer than any short-string buffer: the configuration's copy
    // lives on the heap, allocated inside the library.
    const std::string path = "./././././signing-key-rsa2048.pem";
    setLocalKey(t, "strings.set", config.get(), path, "NOTSET", SIGN_OK);
    LocalKeyParams own{};
    config->getLocalKeyParams(&own);
    if (own.keyFile == nullptr) return t.fail("strings: getter gave no String");

    // Trade buffers: the host takes the library's allocation, the library gets
    // one the host made.
    String mine(200, 'h');
    mine.swap(*own.keyFile);
    t.expect("strings.host-holds-library-buffer", mine == path, mine);
    mine.append(5000, 'x');  // reallocates: the library's buffer is freed by the host
    t.expect("strings.host-grew-it", mine.size() == path.size() + 5000,
             std::to_string(mine.size()));
    String().swap(mine);  // and the host's new buffer is freed here
    t.expect("strings.library-holds-host-buffer", *own.keyFile == String(200, 'h'),
             std::to_string(own.keyFile->size()));
    // release() frees, inside the library, the buffer the host allocated.
}

// Every export's argument checks, and each export in a configuration of no mode.
void checkExportArguments(Transcript& t, const Library& lib, const Inputs& in) {
    Handle<ISigningConfig> unset(lib.createConfig());
    Handle<ISigningBlob> blob(lib.createBlob());
    if (unset.get() == nullptr || blob.get() == nullptr) return t.fail("errors: no objects");
    std::uint8_t buffer[2048];
    std::uint32_t length = 0;
    String text = "unchanged";
    const std::uint8_t* data = in.data.data();
    const auto size = static_cast<std::uint32_t>(in.data.size());

    t.expectCode("export.header.null-config", lib.signHeader(blob.get(), nullptr),
                 SIGN_ERR_NULL_OBJECT);
    t.expectCode("export.header.null-blob", lib.signHeader(nullptr, unset.get()),
                 SIGN_ERR_NULL_OBJECT);
    t.expectCode("export.header.type-not-set", lib.signHeader(blob.get(), unset.get()),
                 SIGN_ERR_BLOB_TYPE);
    t.expectCode("export.sign.null-config", lib.signData(nullptr, data, size, buffer, &length),
                 SIGN_ERR_NULL_OBJECT);
    t.expectCode("export.sign.null-data", lib.signData(unset.get(), nullptr, size, buffer, &length),
                 SIGN_ERR_NO_DATA);
    t.expectCode("export.sign.zero-size", lib.signData(unset.get(), data, 0, buffer, &length),
                 SIGN_ERR_NO_DATA);
    t.expectCode("export.sign.null-signature",
                 lib.signData(unset.get(), data, size, nullptr, &length), SIGN_ERR_NULL_OUTPUT);
    t.expectCode("export.sign.null-length", lib.signData(unset.get(), data, size, buffer, nullptr),
                 SIGN_ERR_NULL_OUTPUT);
    t.expectCode("export.sign.mode-unset", lib.signData(unset.get(), data, size, buffer, &length),
                 SIGN_ERR_SIGNING);
    t.expectCode("export.key.null-config", lib.publicKey(nullptr, buffer, &length),
                 SIGN_ERR_NULL_OBJECT);
    t.expectCode("export.key.null-key", lib.publicKey(unset.get(), nullptr, &length),
                 SIGN_ERR_NULL_OUTPUT);
    t.expectCode("export.key.null-length", lib.publicKey(unset.get(), buffer, nullptr),
                 SIGN_ERR_NULL_OUTPUT);
    t.expectCode("export.key.mode-unset", lib.publicKey(unset.get(), buffer, &length),
                 SIGN_ERR_PUBLIC_KEY);
    t.expectCode("export.permissions.null-config", lib.permissions(nullptr, &text),
                 SIGN_ERR_NULL_OBJECT);
    t.expectCode("export.permissions.null-text", lib.permissions(unset.get(), nullptr),
                 SIGN_ERR_NULL_OUTPUT);
    t.expectCode("export.permissions.mode-unset", lib.permissions(unset.get(), &text),
                 SIGN_ERR_PERMISSIONS);
    t.expect("export.permissions.text-untouched", text == "unchanged", text);
}

// Pass phrases: the configuration accepts any; the key only opens with the right one.
void checkPassphrases(Transcript& t, const Library& lib, const Inputs& in) {
    Handle<ISigningConfig> encrypted(lib.createConfig());
    if (encrypted.get() == nullptr) return t.fail("errors: no configuration");
    std::uint8_t buffer[2048];
    std::uint32_t length = 0;
    const std::uint8_t* data = in.data.data();
    const auto size = static_cast<std::uint32_t>(in.data.size());
    const struct {
        const char* step;
        std::string passphrase;
        ResultCode wantKey;
        ResultCode wantSign;
    } phrases[] = {
        {"passphrase.wrong", "not-the-pass-phrase", SIGN_ERR_PUBLIC_KEY, SIGN_ERR_SIGNING},
        {"passphrase.none", "NOTSET", SIGN_ERR_PUBLIC_KEY, SIGN_ERR_SIGNING},
        {"passphrase.right", in.passphrase, SIGN_OK, SIGN_OK},
    };
    for (const auto& p : phrases) {
        const std::string step = p.step;
        setLocalKey(t, step + ".set", encrypted.get(), "signing-key-encrypted.pem", p.passphrase,
                    SIGN_OK);
        length = 0;
        t.expectCode(step + ".public-key", lib.publicKey(encrypted.get(), buffer, &length),
                     p.wantKey);
        if (p.wantKey == SIGN_OK) t.line(step + ".public-key.der: " + hex(buffer, length));
        length = 0;
        t.expectCode(step + ".sign", lib.signData(encrypted.get(), data, size, buffer, &length),
                     p.wantSign);
        if (p.wantSign == SIGN_OK) t.line(step + ".signature: " + hex(buffer, length));
    }
}

// Mode 2 through the HSM layer, with a token that no module holds: the
// layer's failure comes back as the library's own codes.
void checkHsmFailure(Transcript& t, const Library& lib, const Inputs& in) {
    Handle<ISigningConfig> config(lib.createConfig());
    if (config.get() == nullptr) return t.fail("mode 2: no configuration");
    String token = "quv-no-such-token";
    String key = "quv-no-such-key";
    const HsmParams params{&token, &key};
    t.expectCode("mode2.set", config->setHsmParams(&params), SIGN_OK);
    t.expect("mode2.mode", config->getMode() == SIGNING_MODE_HSM,
             std::to_string(config->getMode()));
    std::uint8_t buffer[2048];
    std::uint32_t length = 0;
    t.expectCode("mode2.no-token.public-key", lib.publicKey(config.get(), buffer, &length),
                 SIGN_ERR_PUBLIC_KEY);
    t.expectCode("mode2.no-token.sign",
                 lib.signData(config.get(), in.data.data(),
                              static_cast<std::uint32_t>(in.data.size()), buffer, &length),
                 SIGN_ERR_SIGNING);
}

void checkStore(Transcript& t, const Library& lib) {
    Handle<ISigningBlob> blob(lib.createBlob());
    if (blob.get() == nullptr) return t.fail("store: no object");
    char type[16];
    std::snprintf(type, sizeof type, "0x%08lX", static_cast<unsigned long>(blob->getType()));
    t.expect("store.type.new", blob->getType() == 0xFFFFFFFFu, type);
    t.expectCode("store.type.set-1", blob->setType(1), SIGN_ERR_BLOB_TYPE);
    t.expectCode("store.type.set-0", blob->setType(0), SIGN_OK);
    HeaderField field{};
    t.expectCode("store.get.no-such-field", blob->getField(99, &field), SIGN_ERR_NO_SUCH_FIELD);
    t.expectCode("store.get.null-record", blob->getField(0, nullptr), SIGN_ERR_NULL_PARAM);
    t.expectCode("store.add.null-record", blob->addField(nullptr), SIGN_ERR_NULL_PARAM);
    t.expectCode("store.add.null-data", blob->addFieldValues(1, 4, 4, nullptr),
                 SIGN_ERR_NULL_PARAM);
    const std::uint8_t first[4] = {1, 2, 3, 4};
    const std::uint8_t second[4] = {5, 6, 7, 8};
    t.expectCode("store.add.first", blob->addFieldValues(3, 4, 12, first), SIGN_OK);
    // Replacing a field: the library writes its two warning lines to standard output.
    t.expectCode("store.add.replace", blob->addFieldValues(3, 4, 12, second), SIGN_OK);
    const ResultCode rc = blob->getField(3, &field);
    const bool same = rc == SIGN_OK && field.id == 3 && field.offset == 12 && field.size == 4 &&
                      field.data != nullptr;
    t.expect("store.get.replaced", same && std::memcmp(field.data, second, 4) == 0,
             same ? hex(field.data, field.size) : codeText(rc));
    t.expect("store.count", blob->getFieldCount() == 1, std::to_string(blob->getFieldCount()));
}

void checkHeaderErrors(Transcript& t, const Library& lib, const Inputs& in,
                       ISigningConfig* config) {
    // Stores that differ from a good one in one respect each: a caller field
    // left out, and then one field added or replaced.
    constexpr std::uint32_t kNone = 0xFFFFFFFFu;
    struct Case {
        const char* step;
        std::uint32_t leftOut;
        void (*change)(ISigningBlob*, const Inputs&);
        ResultCode want;
    };
    const Case cases[] = {
        {"header.id-6-in-place-of-15", 15,
         [](ISigningBlob* b, const Inputs& i) {
             b->addFieldValues(6, 4, 24, i.headerBytes.data() + 24);
         },
         SIGN_ERR_INVALID_INPUT},
        {"header.field-missing", 15, [](ISigningBlob*, const Inputs&) {}, SIGN_ERR_FIELD_COUNT},
        {"header.extra-field", kNone,
         [](ISigningBlob* b, const Inputs& i) {
             b->addFieldValues(6, 4, 24, i.headerBytes.data() + 24);
         },
         SIGN_ERR_FIELD_COUNT},
        {"header.field-13-size-60", kNone,
         [](ISigningBlob* b, const Inputs& i) {
             b->addFieldValues(13, 60, 56, i.headerBytes.data() + 56);
         },
         SIGN_ERR_FIELD_LAYOUT},
        {"header.field-12-offset-52", kNone,
         [](ISigningBlob* b, const Inputs& i) {
             b->addFieldValues(12, 8, 52, i.headerBytes.data() + 48);
         },
         SIGN_ERR_FIELD_LAYOUT},
        {"header.payload-too-large", kNone,
         [](ISigningBlob* b, const Inputs&) {
             const Bytes big(39356, 0x5a);
             b->addFieldValues(kPayloadId, static_cast<std::uint32_t>(big.size()), kPayloadOffset,
                               big.data());
         },
         SIGN_ERR_SIZE_RANGE},
    };
    for (const Case& c : cases) {
        Handle<ISigningBlob> blob = makeStore(lib, in, in.payload, c.leftOut);
        if (blob.get() == nullptr) return t.fail("header errors: no store");
        c.change(blob.get(), in);
        const std::string step = c.step;
        t.expectCode(step, lib.signHeader(blob.get(), config), c.want);
        // A failure in validation adds nothing but, at most, the size field.
        t.line(step + ".fields: " + std::to_string(blob->getFieldCount()));
    }
}

// What one mode's public key and raw signature of the data came to.
struct KeyAndSignature {
    Bytes key;  // PKCS#1 RSAPublicKey DER
    Bytes signature;
};

// The public key and the raw signature of in.data in a configured mode, each
// checked for its RSA-2048 length and written to out/: `step` names the
// steps ("mode1"), `files` begins the file names ("" or "service-").
KeyAndSignature checkKeyAndSignature(Transcript& t, const Library& lib, ISigningConfig* config,
                                     const Inputs& in, const std::string& step,
                                     const std::string& files) {
    KeyAndSignature out;
    std::uint8_t key[2048];
    std::uint32_t keyLength = 0;
    t.expectCode(step + ".public-key", lib.publicKey(config, key, &keyLength), SIGN_OK);
    t.expect(step + ".public-key.length", keyLength == 270, std::to_string(keyLength));
    out.key.assign(key, key + std::min<std::size_t>(keyLength, sizeof key));
    writeFile("out/" + files + "public-key.der", out.key.data(), out.key.size());

    std::uint8_t signature[256];
    std::uint32_t signatureLength = 0;
    t.expectCode(step + ".sign",
                 lib.signData(config, in.data.data(), static_cast<std::uint32_t>(in.data.size()),
                              signature, &signatureLength),
                 SIGN_OK);
    t.expect(step + ".sign.length", signatureLength == 256, std::to_string(signatureLength));
    out.signature.assign(signature,
                         signature + std::min<std::size_t>(signatureLength, sizeof signature));
    writeFile("out/" + files + "signature.bin", out.signature.data(), out.signature.size());
    return out;
}

// The image a host lays out from a finished store: every field at its
// offset, each transcribed but the modulus, the signature and the payload.
Bytes layOutImage(Transcript& t, ISigningBlob* blob, std::size_t payloadSize) {
    Bytes image(kPayloadOffset + payloadSize, 0);
    for (std::uint32_t id = 0; id < layout::kFieldCount; ++id) {
        HeaderField field{};
        const ResultCode rc = blob->getField(id, &field);
        const bool fits = rc == SIGN_OK && field.id == id && field.data != nullptr &&
                          field.offset <= image.size() && field.size <= image.size() - field.offset;
        if (!fits) {
            t.fail("mode1.header: field " + std::to_string(id) + " unusable: " + codeText(rc));
            continue;
        }
        std::memcpy(image.data() + field.offset, field.data, field.size);
        if (id != layout::kModulusId && id != layout::kSignatureId && id != kPayloadId) {
            t.line("mode1.header.field." + std::to_string(id) + ": " + std::to_string(field.offset) +
                   "+" + std::to_string(field.size) + " " + hex(field.data, field.size));
        }
    }
    return image;
}

// The fields the library added to the image: the size field, and the modulus
// of `key` (PKCS#1 RSAPublicKey DER).
void checkAddedFields(Transcript& t, const Bytes& image, const Bytes& key) {
    // Field 6 is the image's size in 4-byte units, little-endian.
    const std::uint32_t units = static_cast<std::uint32_t>(image.size() / 4);
    const std::uint8_t expected6[4] = {static_cast<std::uint8_t>(units),
                                       static_cast<std::uint8_t>(units >> 8), 0, 0};
    const std::uint8_t* sizeField = image.data() + layout::field(layout::kSizeFieldId).offset;
    t.expect("mode1.header.size-field", std::memcmp(sizeField, expected6, 4) == 0,
             hex(sizeField, 4));
    // The header's modulus is the one inside the DER public key (its last 261
    // bytes hold 00 + the 256-byte modulus, then 02 03 01 00 01).
    t.expect("mode1.header.modulus-matches-key",
             key.size() == 270 &&
                 std::memcmp(image.data() + layout::field(layout::kModulusId).offset,
                             key.data() + 9, 256) == 0,
             key.size() == 270 ? "compared" : "no key");
}

// Mode 1 end to end: header, raw signature and public key, written to out/.
void checkModeOne(Transcript& t, const Library& lib, const Inputs& in) {
    Handle<ISigningConfig> config(lib.createConfig());
    if (config.get() == nullptr) return t.fail("mode 1: no configuration");
    setLocalKey(t, "mode1.set", config.get(), "signing-key-rsa2048.pem", "NOTSET", SIGN_OK);

    const KeyAndSignature outputs = checkKeyAndSignature(t, lib, config.get(), in, "mode1", "");
    t.line("mode1.sign.signature: " + hex(outputs.signature.data(), outputs.signature.size()));

    checkHeaderErrors(t, lib, in, config.get());

    Handle<ISigningBlob> blob = makeStore(lib, in, in.payload);
    if (blob.get() == nullptr) return t.fail("mode 1: no store");
    t.expectCode("mode1.header", lib.signHeader(blob.get(), config.get()), SIGN_OK);
    t.expect("mode1.header.fields", blob->getFieldCount() == 20,
             std::to_string(blob->getFieldCount()));
    const Bytes image = layOutImage(t, blob.get(), in.payload.size());
    writeFile("out/image.bin", image.data(), image.size());
    checkAddedFields(t, image, outputs.key);
    t.expectCode("mode1.header.again", lib.signHeader(blob.get(), config.get()),
                 SIGN_ERR_FIELD_COUNT);
    t.expectCode("mode1.permissions", lib.permissions(config.get(), nullptr),
                 SIGN_ERR_NULL_OUTPUT);
}

// The lines of a text file, without their line ends (LF or CR LF).
std::vector<std::string> textLines(const Bytes& raw) {
    std::vector<std::string> lines;
    std::string current;
    for (const std::uint8_t c : raw) {
        if (c == '\r') continue;
        if (c == '\n') {
            lines.push_back(current);
            current.clear();
        } else {
            current += static_cast<char>(c);
        }
    }
    if (!current.empty()) lines.push_back(current);
    return lines;
}

// Mode 3 against a signing service: the public key and a raw signature (to
// out/service-public-key.der and out/service-signature.bin), and the
// permissions text, which the library assigns to a short host String that the
// host then grows and frees.
// A mode-3 configuration from the six settings lines, with `clientFile1`
// in place of the fourth when given.
Handle<ISigningConfig> serviceConfig(Transcript& t, const Library& lib, const std::string& step,
                                     const std::vector<std::string>& lines,
                                     const std::string& clientFile1Override = "") {
    Handle<ISigningConfig> config(lib.createConfig());
    if (config.get() == nullptr) {
        t.fail(step + ": no configuration");
        return config;
    }
    String hexId = lines[0];
    std::int32_t spid = static_cast<std::int32_t>(std::strtol(lines[1].c_str(), nullptr, 10));
    std::int32_t keyId = static_cast<std::int32_t>(std::strtol(lines[2].c_str(), nullptr, 10));
    String clientFile1 = clientFile1Override.empty() ? lines[3] : clientFile1Override;
    String clientFile2 = lines[4];
    String clientParam = lines[5];
    const ServiceParams params{&hexId, &spid, &keyId, &clientFile1, &clientFile2, &clientParam};
    t.expectCode(step, config->setServiceParams(&params), SIGN_OK);
    return config;
}

// The service's certificate name check, one case per line of `casesPath`:
// an accepted certificate gives the service's key, a refused one
// SIGN_ERR_PUBLIC_KEY (the layer never sends the request).
void checkServiceNames(Transcript& t, const Library& lib, const std::vector<std::string>& settings,
                       const std::string& casesPath, const Bytes& serviceKey) {
    Bytes raw;
    const std::vector<std::string> cases = readFile(casesPath, raw) ? textLines(raw)
                                                                   : std::vector<std::string>();
    if (cases.empty()) return t.fail("names: cannot read " + casesPath);
    for (const std::string& line : cases) {
        const std::size_t first = line.find(' ');
        const std::size_t second = first == std::string::npos ? first : line.find(' ', first + 1);
        if (second == std::string::npos) return t.fail("names: bad line \"" + line + "\"");
        const std::string name = line.substr(0, first);
        const std::string expected = line.substr(first + 1, second - first - 1);
        const std::string clientConfig = line.substr(second + 1);
        if (expected != "accepted" && expected != "refused") {
            return t.fail("names: bad expectation \"" + expected + "\"");
        }
        const bool accepted = expected == "accepted";
        const std::string step = "names." + name;
        const Handle<ISigningConfig> config =
            serviceConfig(t, lib, step + ".set", settings, clientConfig);
        if (config.get() == nullptr) continue;
        std::uint8_t key[2048];
        std::uint32_t keyLength = 0;
        t.expectCode(step, lib.publicKey(config.get(), key, &keyLength),
                     accepted ? SIGN_OK : SIGN_ERR_PUBLIC_KEY);
        if (accepted) {
            t.expect(step + ".key", Bytes(key, key + keyLength) == serviceKey,
                     std::to_string(keyLength) + " bytes");
        }
    }
}

void checkServiceMode(Transcript& t, const Library& lib, const Inputs& in,
                      const std::string& settingsPath, const std::string& namesPath) {
    Bytes raw;
    if (!readFile(settingsPath, raw)) return t.fail("mode 3: cannot read " + settingsPath);
    const std::vector<std::string> lines = textLines(raw);
    if (lines.size() < 6) return t.fail("mode 3: the settings need six lines");

    const Handle<ISigningConfig> config = serviceConfig(t, lib, "mode3.set", lines);
    if (config.get() == nullptr) return;
    t.expect("mode3.mode", config->getMode() == SIGNING_MODE_SERVICE,
             std::to_string(config->getMode()));

    checkKeyAndSignature(t, lib, config.get(), in, "mode3", "service-");

    String text = "x";  // short: the library has to allocate a new buffer
    t.expectCode("mode3.permissions", lib.permissions(config.get(), &text), SIGN_OK);
    t.expect("mode3.permissions.text", text.size() > 15, text);
    text.append(4096, ' ');  // the host grows the library's allocation...
    text.shrink_to_fit();
    String().swap(text);  // ...and frees it
    t.expect("mode3.permissions.freed", text.empty(), std::to_string(text.size()));

    if (!namesPath.empty()) {
        Bytes serviceKey;
        if (!readFile("out/service-public-key.der", serviceKey)) {
            return t.fail("names: no out/service-public-key.der to compare with");
        }
        checkServiceNames(t, lib, lines, namesPath, serviceKey);
    }
}

// Every export by name; false, with a line on standard error, when one is missing.
bool resolveExports(void* module, Library& lib) {
    return resolve(module, kBlobFactory, lib.createBlob) &&
           resolve(module, kConfigFactory, lib.createConfig) &&
           resolve(module, "createSigningHeader", lib.signHeader) &&
           resolve(module, "getSignatureDataToSign", lib.signData) &&
           resolve(module, "fetchPublicKey", lib.publicKey) &&
           resolve(module, "fetchUserPermissions", lib.permissions);
}

// The inputs the test stage made in the current folder.
bool readInputs(Inputs& in) {
    Bytes phrase;
    if (!readFile("header-fields.bin", in.headerBytes) ||
        in.headerBytes.size() != layout::kSignedPrefixSize || !readFile("payload.bin", in.payload) ||
        !readFile("data.bin", in.data) || in.data.empty() || !readFile("passphrase.txt", phrase)) {
        return false;
    }
    in.passphrase = firstLine(phrase);
    return true;
}

// Every section, in the transcript's order; the number of failed checks.
int runChecks(Transcript& t, const Library& lib, const Inputs& in, const char* serviceSettings,
              const char* nameCases) {
    checkConfiguration(t, lib);
    checkStringOwnership(t, lib);
    checkExportArguments(t, lib, in);
    checkPassphrases(t, lib, in);
    checkStore(t, lib);
    checkModeOne(t, lib, in);
    checkHsmFailure(t, lib, in);
    if (serviceSettings != nullptr) {
        checkServiceMode(t, lib, in, serviceSettings, nameCases != nullptr ? nameCases : "");
    }
    return t.failures();
}

// After every check: on Windows, every cross-boundary free went to the one C
// runtime heap, which must still be consistent, and the library and host must
// share one C++ runtime. The number of failed checks.
int checkRuntime() {
    int failures = 0;
#if defined(_WIN32)
    if (_heapchk() != _HEAPOK) {
        std::fprintf(stderr, "host: FAILED the C runtime heap is damaged\n");
        ++failures;
    }
    if (GetModuleHandleA("libstdc++-6.dll") == nullptr) {
        std::fprintf(stderr, "host: FAILED libstdc++-6.dll is not loaded\n");
        ++failures;
    }
#endif
    return failures;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || argc > 4) {
        std::fprintf(stderr, "usage: %s LIBRARY [SERVICE-SETTINGS [NAME-CASES]]\n", argv[0]);
        return 2;
    }
    void* module = openLibrary(argv[1]);
    if (module == nullptr) {
        std::fprintf(stderr, "host: cannot load %s\n", argv[1]);
        return 2;
    }
    Library lib;
    if (!resolveExports(module, lib)) return 2;
    Inputs in;
    if (!readInputs(in)) {
        std::fprintf(stderr, "host: inputs missing (run in the folder the test stage made)\n");
        return 2;
    }

    int failures = 0;
    {
        Transcript t("out/transcript.txt");
        if (!t.ok()) {
            std::fprintf(stderr, "host: cannot write out/transcript.txt\n");
            return 2;
        }
        failures = runChecks(t, lib, in, argc >= 3 ? argv[2] : nullptr, argc == 4 ? argv[3] : nullptr);
    }
    failures += checkRuntime();
    closeLibrary(module);
    std::fprintf(stderr, "host: %s (%d failed)\n", failures == 0 ? "all checks passed" : "FAILED",
                 failures);
    return failures == 0 ? 0 : 1;
}
