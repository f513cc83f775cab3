/*
 * Runs the quv-sign subcommands: each run function reads its inputs, does the work through the
 * signing library or the local crypto helpers, writes one result and returns the process exit
 * code. The helpers share a convention: 0 means go on, and any other value is an exit code whose
 * message has already been printed, so callers just return it. Inputs are read and checked before
 * the key source is configured, and an image is laid out and verified in memory before it is
 * written. Results go to a file or standard output, messages to standard error. The one piece of
 * shared state is a flag that silences the library's causes.
 */
#include "commands.h"

#include "crypto.h"
#include "description.h"
#include "files.h"
#include "image.h"
#include "library_causes.h"
#include "log_commands.h"
#include "prompt.h"
#include "secrets.h"

#include <quv_mobile_signing.h>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdio>
#include <iostream>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace quv_sign {
namespace {

// Largest inputs the tool reads besides the header payload (whose limit is
// the size field's, kMaxPayloadSize): an image to check or show, the data to
// sign (the library takes a 32-bit length), and key and signature files.
constexpr std::uint64_t kMaxImage = 64u << 20;
constexpr std::uint64_t kMaxSignInput = std::numeric_limits<std::uint32_t>::max();
// 1 MiB; it also bounds the JSON field descriptions that readDescription loads.
constexpr std::uint64_t kMaxKeyFile = 1u << 20;

// Pads to eight digits, so 26 becomes 0x0000001A. With the prefix and the terminator that takes 11
// of the 16 bytes.
std::string hex32(std::uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08X", v);
    return buf;
}

// Prints and hands back the exit code in one step, so that a caller can write `return fail(...)`.
int fail(ErrorKind kind, const std::string& message) {
    printError(message);
    return exitCode(kind);
}

// Set by hideLibraryCauses and never cleared here. It drops only the cause and hint lines; the
// line with the result code is still printed.
bool quietCauses = false;

// "<context>: SIGN_ERR_KEY_FILE (0x0001001A): the local key file cannot ..."
// and, from the library's diagnostics, "cause: ..." under it, with "hint: ..."
// when quv-sign knows what to do about that cause.
int libraryError(const std::string& context, ResultCode code, bool fromLibrary = true) {
    // Both lookups may give null for a code outside the library's table; the message then falls
    // back to fixed words and still shows the number.
    const char* name = signResultName(code);
    const char* meaning = signResultMeaning(code);
    const int rc = fail(ErrorKind::Library, context + ": " + (name ? name : "unknown result code") +
                                                " (" + hex32(code) + "): " +
                                                (meaning ? meaning : "not a code of the library's table"));
    // `fromLibrary` is false where quv-sign picked the code itself or the message came from
    // elsewhere. The library's last cause would then belong to some other call and mislead the
    // reader.
    const std::string cause = fromLibrary && !quietCauses ? lastLibraryCause() : std::string();
    // A cause that only repeats the meaning printed above is left out. With no known meaning there
    // is nothing to repeat, so any cause is shown.
    if (!cause.empty() && (meaning == nullptr || cause != meaning)) {
        printError("cause: " + cause);
        // The hint depends on a cause having been printed, since the advice is looked up by the
        // cause's text.
        if (const std::string advice = adviceFor(cause); !advice.empty())
            printError("hint: " + advice);
    }
    return rc;
}

// These two fix the error kind, and with it the exit code: usage for what the caller gave wrongly,
// I/O for files and streams that fail.
int usageError(const std::string& message) { return fail(ErrorKind::Usage, message); }
int ioError(const std::string& message) { return fail(ErrorKind::Io, message); }

// Makes the configuration or reports why not. Every command that calls the
// library comes here first.
int configure(const KeySource& keys, Config& out) {
    // On success `out` takes over the configuration and must outlive the library calls made with
    // its raw pointer. On failure `out` is left untouched.
    ConfigResult r = keys.makeConfig();
    if (r.config) {
        out = std::move(r.config);
        return 0;
    }
    // Only a failure of kind Library has a result code to show. The key source has already put the
    // explanation in its message, so the library's cause is not asked for.
    const int rc = r.kind == ErrorKind::Library ? libraryError(r.message, r.code, false)
                                                : fail(r.kind, r.message);
    if (!r.hint.empty()) printError(r.hint);
    return rc;
}

// What a command writes, as writeFile writes it; binary bytes are never
// sent to a terminal, where they would only garble it.
enum class Content { Binary, Text };

// `instead` completes the refusal with what the user can do; runPubkey, for one, can offer --pem.
// Text skips the terminal check, so callers must pass Content::Text for PEM or the user cannot see
// it on screen.
int writeOutput(const std::string& path, const std::vector<std::uint8_t>& bytes,
                Content content = Content::Binary, FileMode mode = FileMode::Public,
                const char* instead = "give -o FILE") {
    if (content == Content::Binary && isTerminal(path)) {
        return usageError(std::string("not writing binary output to a terminal; ") + instead);
    }
    std::string error;
    if (!writeFile(path, bytes.data(), bytes.size(), error, mode)) return ioError(error);
    return 0;
}

// --json and binary results cannot share standard output.
int jsonNeedsAFile(const std::string& path) {
    std::string resolved;
    // Only a path that resolves to the result stream collides with the JSON; any other target is
    // left for the later write to accept or refuse.
    if (inspectTarget(path, resolved) != OutputTarget::ResultStream) return 0;
    return usageError("--json prints to standard output: give the result a file with -o FILE");
}

// Gives an empty string when the DER does not parse as an RSA key, which orNull then turns into a
// JSON null.
std::string fingerprintOfPkcs1(const std::vector<std::uint8_t>& der) {
    PKey key = rsaFromPkcs1Der(der);
    return key ? keyFingerprint(key.get()) : std::string();
}

nlohmann::json orNull(const std::string& text) {
    return text.empty() ? nlohmann::json() : nlohmann::json(text);
}

int writeText(const std::string& text) {
    if (!writeResult(text)) return ioError("cannot write to standard output");
    return 0;
}

using Blob = quv::BlobPtr;

// The 128 prefix bytes from a JSON description of the caller fields.
int readDescription(const std::string& path, std::vector<std::uint8_t>& prefix) {
    std::vector<std::uint8_t> text;
    std::string error;
    if (readFile(path, kMaxKeyFile, text, error) != ReadStatus::Ok) return ioError(error);
    // A file that cannot be read is an I/O error, while one that reads but does not describe the
    // fields is a usage error.
    if (!prefixFromDescription(std::string(text.begin(), text.end()), prefix, error)) {
        return usageError("the field description " + path + ": " + error);
    }
    return 0;
}

// The 128-byte prefix of a header, as bytes (--prefix) or described (--fields).
int readPrefix(const PrefixSource& source, std::vector<std::uint8_t>& prefix) {
    // Comparing the two emptiness tests catches both mistakes at once: neither option given is
    // true == true, both given is false == false, and exactly one given passes.
    if (source.prefix.empty() == source.fields.empty()) {
        return usageError("give the header's first 128 bytes as --prefix FILE or as --fields FILE");
    }
    if (!source.fields.empty()) return readDescription(source.fields, prefix);
    const std::string& path = source.prefix;
    std::string error;
    // The limit is the exact size wanted, so a file of 129 bytes ends as TooLarge without being
    // read whole. A shorter one, say 100 bytes, reads as Ok and is caught by the size check after
    // the switch.
    switch (readFile(path, kSignedPrefixSize, prefix, error)) {
    case ReadStatus::Ok: break;
    case ReadStatus::TooLarge:
        return usageError("the header prefix " + path + " must be exactly " +
                          std::to_string(kSignedPrefixSize) + " bytes");
    default: return ioError(error);
    }
    if (prefix.size() != kSignedPrefixSize) {
        return usageError("the header prefix " + path + " is " + std::to_string(prefix.size()) +
                          " bytes, not " + std::to_string(kSignedPrefixSize));
    }
    return 0;
}

// The payload of a header, refused as soon as it passes what the size field
// can count (the library's SIGN_ERR_SIZE_RANGE, found without reading on).
int readPayload(const std::string& path, Input& payload) {
    std::string error;
    // `payload` stays open for the caller, who uses its data and size after this returns. The size
    // limit enforced here is what later allows the size to be narrowed to 32 bits.
    switch (payload.open(path, kMaxPayloadSize, error)) {
    case ReadStatus::Ok: break;
    case ReadStatus::TooLarge:
        return libraryError("the payload " + path + " is larger than " +
                                std::to_string(kMaxPayloadSize) + " bytes",
                            SIGN_ERR_SIZE_RANGE, false);
    default: return ioError(error);
    }
    // Only a note, not a refusal: a payload of 10 bytes leaves a remainder of 2 and goes on. It is
    // sent to standard error so that a result on standard output is not disturbed.
    if (payload.size() % 4 != 0) {
        std::cerr << "quv-sign: note: the payload is " << payload.size()
                  << " bytes, not a multiple of 4; the size field counts whole 4-byte units"
                  << std::endl;
    }
    return 0;
}

// Checks an image quv-sign is about to write, the way `verify` does, with
// `signer` when known; says which key the header embeds when it fails.
int checkBeforeWriting(const std::vector<std::uint8_t>& image, EVP_PKEY* signer) {
    // `signer` may be null, as it is from runHeader; the failure message then names just the
    // embedded key.
    const Verdict v = verifyImage(image, signer);
    if (v.ok) return 0;
    std::string message = "the image does not verify, nothing written: " + v.reason;
    PKey embedded = embeddedKey(image);
    const std::string fingerprint = embedded ? keyFingerprint(embedded.get()) : std::string();
    if (!fingerprint.empty()) message += "; the header embeds the public key " + fingerprint;
    const std::string expected = signer ? keyFingerprint(signer) : std::string();
    // The expected key is added only when it differs from the embedded one. If the two match, the
    // key is not the reason for the failure and naming it twice would suggest otherwise.
    if (!expected.empty() && expected != fingerprint) message += ", the expected key is " + expected;
    return fail(ErrorKind::VerifyFailed, message);
}

// Puts the caller's fields into a new store and has the library finish it.
int buildHeaderFields(const std::vector<std::uint8_t>& prefix, const Input& payload,
                      ISigningConfig* config, Blob& blob) {
    // The order matters: the type, then the caller's fields, then the payload, and
    // createSigningHeader last, because it completes the header from what the store already holds.
    blob.reset(createQUVSigningBlob());
    if (!blob) return libraryError("cannot create a field store", SIGN_ERR_NO_MEMORY, false);
    if (ResultCode rc = blob->setType(0); rc != SIGN_OK) return libraryError("setType", rc);
    // The record's data pointer is not const; addField only copies from it.
    for (const FieldLayout& f : hostFields()) {
        // Each field is a slice of the prefix at its own offset, so `prefix` must reach at least
        // to the end of the last host field.
        HeaderField field{f.id, f.offset, f.size, const_cast<std::uint8_t*>(prefix.data()) + f.offset};
        if (ResultCode rc = blob->addField(&field); rc != SIGN_OK) {
            return libraryError("adding field " + std::to_string(f.id), rc);
        }
    }
    // The payload is one more field, placed directly after the header. Its size was bounded by
    // readPayload before the cast.
    HeaderField payloadField{kPayloadId, kHeaderSize, static_cast<std::uint32_t>(payload.size()),
                             const_cast<std::uint8_t*>(payload.data())};
    if (ResultCode rc = blob->addField(&payloadField); rc != SIGN_OK) {
        return libraryError("adding the payload", rc);
    }
    if (ResultCode rc = createSigningHeader(blob.get(), config); rc != SIGN_OK) {
        return libraryError("createSigningHeader", rc);
    }
    return 0;
}

// Lays the 20 finished fields out at their offsets, trusting none of them to
// be where it should be without a check.
int layOutImage(ISigningBlob& blob, std::size_t payloadSize, std::vector<std::uint8_t>& image) {
    // Sized once for header and payload and filled with zeros, so any header byte that no field
    // covers comes out as 0.
    image.assign(kHeaderSize + payloadSize, 0);
    for (const FieldLayout& f : headerLayout()) {
        HeaderField got{};
        if (ResultCode rc = blob.getField(f.id, &got); rc != SIGN_OK) {
            return libraryError("reading field " + std::to_string(f.id), rc);
        }
        // Checked before the copy, which writes got.size bytes: a field of another size would run
        // into its neighbour or past the header.
        if (got.offset != f.offset || got.size != f.size || !got.data) {
            return libraryError("field " + std::to_string(f.id) + " is not where the layout puts it",
                                SIGN_ERR_OUTPUT_INCOMPLETE, false);
        }
        std::copy(got.data, got.data + got.size, image.begin() + f.offset);
    }
    HeaderField got{};
    if (ResultCode rc = blob.getField(kPayloadId, &got); rc != SIGN_OK) {
        return libraryError("reading the payload", rc);
    }
    // The image has room for exactly `payloadSize` bytes after the header, so the sizes must agree
    // before the copy. A null pointer is refused even when both sizes are 0.
    if (got.size != payloadSize || !got.data) {
        return libraryError("the payload came back changed", SIGN_ERR_OUTPUT_INCOMPLETE, false);
    }
    std::copy(got.data, got.data + got.size, image.begin() + kHeaderSize);
    return 0;
}

// The bytes of tbs and attach: prefix and payload, size field set.
int readSignedBytes(const PrefixSource& prefixSource, const std::string& payloadPath,
                    std::vector<std::uint8_t>& signedBytes) {
    // runTbs and runAttach both build their bytes here. The same prefix and payload must give the
    // same bytes in both, or a signature made over the output of the first would not verify in the
    // second.
    std::vector<std::uint8_t> prefix;
    Input payload;
    if (int rc = readPrefix(prefixSource, prefix); rc != 0) return rc;
    if (int rc = readPayload(payloadPath, payload); rc != 0) return rc;
    bytesToSign(prefix.data(), payload.data(), payload.size(), signedBytes);
    return 0;
}

int readPublicKey(const std::string& path, PKey& key) {
    std::vector<std::uint8_t> bytes;
    std::string error;
    if (readFile(path, kMaxKeyFile, bytes, error) != ReadStatus::Ok) return ioError(error);
    // `key` is replaced even when decoding fails, and is then null; callers stop on the nonzero
    // return and do not use it.
    key = decodePublicKey(bytes);
    if (!key) return usageError(path + " holds no public key (PEM or DER expected)");
    return 0;
}

nlohmann::json describeAsJson(const ImageDescription& d) {
    nlohmann::json doc;
    doc["length"] = d.length;
    doc["complete"] = d.complete;
    // The size units and the exponent are left out of the document, not set to null, when the
    // image has none to show.
    if (d.hasSizeField) doc["sizeUnits"] = d.sizeUnits;
    if (!d.exponent.empty()) doc["exponentHex"] = toHex(d.exponent.data(), d.exponent.size());
    nlohmann::json fields = nlohmann::json::array();
    for (const ShownField& s : d.fields) {
        nlohmann::json f{{"id", s.id}, {"offset", s.offset}, {"size", s.size}};
        // A field carries either its bytes as hex or a digest in their place, never both; an empty
        // digest means the bytes are shown. describeAsText makes the same choice.
        if (s.sha256.empty()) {
            f["hex"] = s.hex;
        } else {
            f["sha256"] = s.sha256;
        }
        fields.push_back(std::move(f));
    }
    doc["fields"] = std::move(fields);
    return doc;
}

std::string describeAsText(const ImageDescription& d) {
    std::string out = "image: " + std::to_string(d.length) + " bytes";
    if (d.hasSizeField) {
        // Widened before multiplying: 0x40000000 units are 4294967296 bytes, one more than 32 bits
        // can hold.
        out += ", size field " + std::to_string(d.sizeUnits) + " units (" +
               std::to_string(std::uint64_t(d.sizeUnits) * 4) + " bytes)";
    }
    if (!d.exponent.empty()) out += ", exponent 0x" + toHex(d.exponent.data(), d.exponent.size());
    out += "\n";
    if (!d.complete) {
        out += "truncated: shorter than the " + std::to_string(kHeaderSize) + "-byte header\n";
    }
    out += "  id  offset    size  bytes\n";
    for (const ShownField& s : d.fields) {
        // Holds only the three number columns. The hex or digest can be far longer, so it is
        // appended to the string and not formatted into this buffer.
        char line[64];
        std::snprintf(line, sizeof line, "  %2u  %6u  %6llu  ", s.id, s.offset,
                      static_cast<unsigned long long>(s.size));
        out += line + (s.sha256.empty() ? s.hex : "sha256:" + s.sha256) + "\n";
    }
    return out;
}

}  // namespace

// Has to be called before a command runs, since libraryError reads the flag at the moment it
// reports.
void hideLibraryCauses() { quietCauses = true; }

void printError(const std::string& message) {
    std::cerr << "quv-sign: " << message << std::endl;
}

// Has the library sign and complete the header, then writes header and payload as one image. The
// inputs come before configure, so a bad file is reported without asking the key source for
// anything.
int runHeader(const HeaderArgs& args, const KeySource& keys) {
    std::vector<std::uint8_t> prefix;
    Input payload;
    if (int rc = readPrefix(args.prefix, prefix); rc != 0) return rc;
    if (int rc = readPayload(args.payload, payload); rc != 0) return rc;
    Config config;
    if (int rc = configure(keys, config); rc != 0) return rc;
    Blob blob;
    if (int rc = buildHeaderFields(prefix, payload, config.get(), blob); rc != 0) return rc;
    std::vector<std::uint8_t> image;
    if (int rc = layOutImage(*blob, payload.size(), image); rc != 0) return rc;
    // No signer is known at this point, hence the null: the check runs without an expected key.
    if (int rc = checkBeforeWriting(image, nullptr); rc != 0) return rc;
    return writeOutput(args.output, image);
}

// Writes the exact bytes to be signed elsewhere and needs no key source. runAttach later joins the
// signature to the same prefix and payload.
int runTbs(const TbsArgs& args) {
    std::vector<std::uint8_t> signedBytes;
    if (int rc = readSignedBytes(args.prefix, args.payload, signedBytes); rc != 0) return rc;
    return writeOutput(args.output, signedBytes);
}

int runAttach(const AttachArgs& args) {
    std::vector<std::uint8_t> signedBytes;
    if (int rc = readSignedBytes(args.prefix, args.payload, signedBytes); rc != 0) return rc;
    PKey key;
    if (int rc = readPublicKey(args.pubkey, key); rc != 0) return rc;
    std::vector<std::uint8_t> signature;
    std::string error;
    if (readFile(args.signature, kMaxKeyFile, signature, error) != ReadStatus::Ok) {
        return ioError(error);
    }
    std::vector<std::uint8_t> image;
    // All files have been read by now, so a failure here means that the key or signature does not
    // fit, which is reported as a usage error.
    if (!assembleImage(signedBytes, key.get(), signature.data(), signature.size(), image, error)) {
        return usageError(error);
    }
    // The given key is passed on, so an image that does not verify under that very key is never
    // written.
    if (int rc = checkBeforeWriting(image, key.get()); rc != 0) return rc;
    return writeOutput(args.output, image);
}

int runSign(const SignArgs& args, const KeySource& keys) {
    // Tested first, so that a clash over standard output is found before any input is read or the
    // key is used.
    if (args.json) {
        if (int rc = jsonNeedsAFile(args.output); rc != 0) return rc;
    }
    Input data;
    std::string error;
    if (data.open(args.input, kMaxSignInput, error) != ReadStatus::Ok) return ioError(error);
    Config config;
    if (int rc = configure(keys, config); rc != 0) return rc;
    // The library writes at most 256 bytes for the RSA-2048 keys it signs
    // with; the buffer leaves room beyond that.
    std::vector<std::uint8_t> signature(1024);
    std::uint32_t length = 0;
    // The cast loses nothing, because open refused input beyond kMaxSignInput, the 32-bit maximum.
    // The call gets no capacity for the buffer, so the length it reports is checked afterwards.
    ResultCode rc = getSignatureDataToSign(config.get(), data.data(),
                                           static_cast<std::uint32_t>(data.size()),
                                           signature.data(), &length);
    if (rc != SIGN_OK) return libraryError("getSignatureDataToSign", rc);
    if (length == 0 || length > signature.size()) {
        return libraryError("the signature has an impossible length " + std::to_string(length),
                            SIGN_ERR_SIGNING, false);
    }
    // Cuts the 1024-byte buffer to what was written, 256 bytes for an RSA-2048 key; the file would
    // otherwise end in zeros.
    signature.resize(length);
    // The signature is in place before the report is built. From here on a missing public key does
    // not fail the command; it only makes "key" null.
    if (int rc2 = writeOutput(args.output, signature); rc2 != 0 || !args.json) return rc2;
    // The key that verifies the signature, as the key source hands it out
    // (none when it hands out none, or another one).
    std::string signer;
    std::vector<std::uint8_t> der(16384);
    std::uint32_t derLength = 0;
    if (fetchPublicKey(config.get(), der.data(), &derLength) == SIGN_OK && derLength <= der.size()) {
        der.resize(derLength);
        PKey key = rsaFromPkcs1Der(der);
        // The fetched key is named as signer only after it has verified the signature just made,
        // so the report cannot name a key that does not match.
        if (key && verifySha256(key.get(), {{data.data(), data.size()}}, signature.data(),
                                signature.size())) {
            signer = keyFingerprint(key.get());
        }
    }
    const Sha256 digest = sha256({{data.data(), data.size()}});
    const nlohmann::json doc{{"input", args.input},
                             {"inputSize", data.size()},
                             {"inputSha256", toHex(digest.data(), digest.size())},
                             {"output", args.output},
                             {"size", signature.size()},
                             {"key", orNull(signer)}};
    return writeText(doc.dump(2) + "\n");
}

// Writes the key source's public key as the library's DER, or as PEM on request.
int runPubkey(const PubkeyArgs& args, const KeySource& keys) {
    if (args.json) {
        if (int rc = jsonNeedsAFile(args.output); rc != 0) return rc;
    }
    // Refused before the key source is asked (an HSM PIN, a network call).
    if (!args.pem && isTerminal(args.output)) {
        return usageError("not writing binary DER to a terminal; give --pem for text, or -o FILE");
    }
    Config config;
    if (int rc = configure(keys, config); rc != 0) return rc;
    // fetchPublicKey has no capacity argument; the buffer is far larger than
    // any key the back-ends hand out (270 bytes for RSA-2048, 2048 at most).
    std::vector<std::uint8_t> key(16384);
    std::uint32_t length = 0;
    ResultCode rc = fetchPublicKey(config.get(), key.data(), &length);
    if (rc != SIGN_OK) return libraryError("fetchPublicKey", rc);
    // Runs before the resize: a length of 0 would write an empty file, and one above the buffer's
    // size would add zeros that are not part of the key.
    if (length == 0 || length > key.size()) {
        return libraryError("the public key has an impossible length " + std::to_string(length),
                            SIGN_ERR_PUBLIC_KEY, false);
    }
    key.resize(length);
    // Taken from the DER before any conversion, so the report shows the same fingerprint for both
    // formats. It is empty when the DER does not parse, which does not stop a DER export.
    const std::string fingerprint = fingerprintOfPkcs1(key);
    std::vector<std::uint8_t> out = key;
    // The two formats differ in more than encoding: the DER is the PKCS#1 key as fetched, while
    // the PEM wraps it as SubjectPublicKeyInfo. The PEM therefore needs a key that parses.
    if (args.pem) {
        PKey pkey = rsaFromPkcs1Der(key);
        const std::string pem = pkey ? toSubjectPublicKeyInfoPem(pkey.get()) : std::string();
        if (pem.empty()) {
            return libraryError("the public key is not a PKCS#1 RSA public key", SIGN_ERR_PUBLIC_KEY,
                                false);
        }
        out.assign(pem.begin(), pem.end());
    }
    if (int rc2 = writeOutput(args.output, out, args.pem ? Content::Text : Content::Binary,
                              FileMode::Public, "give --pem for text, or -o FILE");
        rc2 != 0 || !args.json) {
        return rc2;
    }
    // "size" counts the bytes written, so with --pem it is the length of the text and not of the
    // DER.
    const nlohmann::json doc{{"output", args.output},
                             {"format", args.pem ? "pem" : "der"},
                             {"size", out.size()},
                             {"key", orNull(fingerprint)}};
    return writeText(doc.dump(2) + "\n");
}

namespace {

// A path keygen is about to write: an existing regular file only with
// --force, never a directory or a dangling link.
int keygenTarget(const std::string& option, const std::string& path, bool force) {
    std::string resolved;
    // Any target not named in a case, such as a path with no file yet, passes. --force lifts only
    // the refusal of a regular file; directories and dangling links are refused with it too.
    switch (inspectTarget(path, resolved)) {
    case OutputTarget::Regular:
        if (force) return 0;
        return usageError(option + " " + path + " exists; keygen does not replace a file unless "
                          "given --force");
    case OutputTarget::Directory: return ioError("cannot write " + path + ": it is a directory");
    case OutputTarget::DanglingLink:
        return ioError("cannot write " + path + ": it is a symbolic link to nothing; give the file itself");
    default: return 0;
    }
}

}  // namespace

int runKeygen(const KeygenArgs& args) {
    if (!args.pubout.empty() && args.pubout == args.output) {
        return usageError("-o and --pubout name the same file");
    }
    if (args.json) {
        if (int rc = jsonNeedsAFile(args.output); rc != 0) return rc;
        if (!args.pubout.empty()) {
            if (int rc = jsonNeedsAFile(args.pubout); rc != 0) return rc;
        }
    }
    // Both targets are checked before the pass phrase is asked for and the key is made, so a
    // refusal leaves nothing behind.
    if (int rc = keygenTarget("-o", args.output, args.force); rc != 0) return rc;
    if (!args.pubout.empty()) {
        if (int rc = keygenTarget("--pubout", args.pubout, args.force); rc != 0) return rc;
    }
    SecretString passphrase;
    if (!args.passphrase.empty()) {
        std::string error;
        const Question question{"pass phrase for the new key " + args.output, true};
        switch (obtainSecret(args.passphrase, question, passphrase, error)) {
        case SecretStatus::Ok: break;
        case SecretStatus::BadSource: return usageError("--passphrase: " + error);
        case SecretStatus::Unreadable: return ioError("--passphrase: " + error);
        }
        // A reference into `passphrase`, so no second copy of the secret is made.
        const std::string& text = passphrase.value();
        const std::string reason = unusablePassphrase(text);
        // An empty `reason` means that unusablePassphrase has no objection. Emptiness is tested
        // separately and gets its own wording when no reason was given.
        if (text.empty() || !reason.empty()) {
            return usageError("--passphrase: " + (reason.empty() ? "the pass phrase is empty" : reason) +
                              "; choose one that is non-empty, without blanks, and not NOTSET");
        }
    }
    PKey key = generateRsa2048();
    if (!key) return fail(ErrorKind::Io, "cannot generate an RSA-2048 key");
    SecretString pem;
    // A null pass phrase pointer asks for an unencrypted key. The test is on the option and not on
    // the phrase, which cannot be empty here once the option was given.
    pem.value() = toPkcs8Pem(key.get(), args.passphrase.empty() ? nullptr : &passphrase.value());
    const std::string pub = toSubjectPublicKeyInfoPem(key.get());
    // Both encodings must exist before the first write, so that an encoding failure creates no
    // file.
    if (pem.empty() || pub.empty()) return fail(ErrorKind::Io, "cannot encode the new key");
    std::string error;
    // Goes to writeFile directly: writeOutput takes a plain byte vector, which would mean a copy
    // of the private key outside its SecretString.
    if (!writeFile(args.output, reinterpret_cast<const std::uint8_t*>(pem.value().data()),
                   pem.value().size(), error, FileMode::Private)) {
        return ioError(error);
    }
    // The public half follows the private one. If this write fails the command returns an error
    // with the private key file already written.
    if (!args.pubout.empty()) {
        if (int rc = writeOutput(args.pubout, std::vector<std::uint8_t>(pub.begin(), pub.end()),
                                 Content::Text);
            rc != 0) {
            return rc;
        }
    }
    if (!args.json) return 0;
    nlohmann::json doc{{"output", args.output},
                       {"size", pem.value().size()},
                       {"encrypted", !args.passphrase.empty()},
                       {"key", keyFingerprint(key.get())}};
    doc["pubout"] = args.pubout.empty() ? nlohmann::json() : nlohmann::json(args.pubout);
    return writeText(doc.dump(2) + "\n");
}

// Turns a JSON field description into the binary prefix, which the other commands then accept
// through --prefix.
int runPrefix(const PrefixArgs& args) {
    std::vector<std::uint8_t> prefix;
    if (int rc = readDescription(args.description, prefix); rc != 0) return rc;
    return writeOutput(args.output, prefix);
}

int runVerify(const VerifyArgs& args) {
    PKey expected;
    // Without --pubkey `expected` stays null: the image is verified with no expected signer, and
    // the JSON says so with "signerChecked": false.
    if (!args.pubkey.empty()) {
        if (int rc = readPublicKey(args.pubkey, expected); rc != 0) return rc;
    }
    Input in;
    std::string error;
    Verdict v;
    std::vector<std::uint8_t> image;
    switch (in.open(args.image, kMaxImage, error)) {
    case ReadStatus::Ok:
        image = in.copy();
        v = verifyImage(image, expected.get());
        break;
    // An oversized image is a failed verdict and not an I/O error, so it is still reported in the
    // chosen format and ends with the verification exit code. `image` stays empty in this case.
    case ReadStatus::TooLarge:
        v = Verdict{false, "image is larger than " + std::to_string(kMaxImage) + " bytes"};
        break;
    default: return ioError(error);
    }
    nlohmann::json proven;
    // The log proof is consulted only for an image that has already verified, so it can turn OK
    // into FAIL but never the other way round.
    if (v.ok && !args.logProof.empty()) {
        std::string reason;
        bool io = false;
        if (!checkImageLogProof(image, args.logProof, args.logKey, args.logOrigin, args.logPolicy,
                                reason, proven, io)) {
            // `io` separates a proof that could not be read from one that does not hold; only the
            // latter becomes a verdict.
            if (io) return ioError(reason);
            v = Verdict{false, reason};
        } else {
            v.reason += "; " + reason;
        }
    }
    std::string out;
    if (args.json) {
        nlohmann::json doc{{"ok", v.ok}, {"reason", v.reason}, {"signerChecked", bool(expected)}};
        if (!proven.is_null()) doc["proven"] = proven;
        PKey embedded = embeddedKey(image);
        const std::string fingerprint = embedded ? keyFingerprint(embedded.get()) : std::string();
        // "embeddedKey" is in every report, null when no fingerprint is found, while "expectedKey"
        // appears only if a key was given.
        doc["embeddedKey"] = fingerprint.empty() ? nlohmann::json() : nlohmann::json(fingerprint);
        if (expected) doc["expectedKey"] = keyFingerprint(expected.get());
        out = doc.dump(2) + "\n";
    } else {
        out = std::string(v.ok ? "OK: " : "FAIL: ") + v.reason + "\n";
    }
    // The verdict is printed for failures too, before the exit code is chosen. If it cannot be
    // written the I/O error wins, even over an OK.
    if (int rc = writeText(out); rc != 0) return rc;
    return exitCode(v.ok ? ErrorKind::None : ErrorKind::VerifyFailed);
}

// Describes the image without verifying it; one shorter than the header is still shown and marked
// as truncated. Unlike in runVerify, an image over the limit is an I/O error here, as there is no
// verdict to give.
int runInspect(const InspectArgs& args) {
    std::vector<std::uint8_t> image;
    std::string error;
    if (readFile(args.image, kMaxImage, image, error) != ReadStatus::Ok) return ioError(error);
    const ImageDescription d = describeImage(image);
    return writeText(args.json ? describeAsJson(d).dump(2) + "\n" : describeAsText(d));
}

int runPermissions(const PermissionsArgs& args, const KeySource& keys) {
    Config config;
    if (int rc = configure(keys, config); rc != 0) return rc;
    String text;
    if (ResultCode rc = fetchUserPermissions(config.get(), &text); rc != SIGN_OK) {
        return libraryError("fetchUserPermissions", rc);
    }
    if (args.json) {
        // The service's text, as JSON when it is JSON and as a string otherwise.
        nlohmann::json permissions = nlohmann::json::parse(text, nullptr, false);
        // The parse above is told not to throw and marks bad input as discarded. A reply of [1]
        // thus stays an array, while plain words become one JSON string.
        if (permissions.is_discarded()) permissions = text;
        return writeText(nlohmann::json{{"permissions", permissions}}.dump(2) + "\n");
    }
    // Ends the text with a newline without doubling one that is there. The emptiness test comes
    // first because back() needs at least one character; an empty reply prints as a blank line.
    if (text.empty() || text.back() != '\n') text += "\n";
    return writeText(text);
}

}  // namespace quv_sign
