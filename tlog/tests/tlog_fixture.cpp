// Writes a small log for a verifier that is not ours to check:
//   quv_tlog_fixture DIR
// DIR/log (the store), DIR/vkey (the verifier key), DIR/origin,
// DIR/entries (the lines), DIR/checkpoint-13 and DIR/checkpoint-37,
// DIR/proof-I.tlog-proof for every entry against the checkpoint of 37, and
// DIR/consistency-13-37.
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "quv/ossl.h"
#include "quv/tlog/checkpoint.h"
#include "quv/tlog/entry.h"
#include "quv/tlog/proof_file.h"
#include "quv/tlog/store.h"

namespace {

// One text serves as the signer's name, the origin in the log's identity, the origin passed to
// both checkpoints and the content of DIR/origin, so a change here reaches all of them together.
const std::string kOrigin = "signing.example/log";

// Binary mode keeps a newline one byte on platforms that would translate it, so the file holds the
// bytes of `text` as given.
bool write(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    return static_cast<bool>(out);
}

int fail(const std::string& what) {
    std::fprintf(stderr, "quv_tlog_fixture: %s\n", what.c_str());
    return 1;
}

// The line of entry `i` depends on `i` alone, time included, because main builds it twice, once
// for the store and once for the proof file, and the two must match. Key ids cycle through 0, 1,
// 2; even entries get a 24-digit lower-case hexId and odd ones a 44-digit upper-case one, so the
// log holds both spellings.
std::string lineNumber(int i) {
    quv::tlog::Entry e;
    e.time = "2026-12-31T15:07:36.123Z";
    e.spid = 7;
    e.keyId = static_cast<std::uint32_t>(i % 3);
    e.hexId = i % 2 == 0 ? "0a1b2c3d4e5f60718293a4b5" : "0A1B2C3D4E5F60718293A4B5C6D7E8F901234567ABCD";
    const std::string data = "data " + std::to_string(i);
    e.dataSha256 = quv::tlog::sha256(data.data(), data.size());
    const std::string sig = "signature " + std::to_string(i);
    e.signatureSha256 = quv::tlog::sha256(sig.data(), sig.size());
    e.certificateSha256 = quv::tlog::sha256("cert", 4);
    std::string line, error;
    quv::tlog::formatEntry(e, line, error);
    return line;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) return fail("usage: quv_tlog_fixture DIR");
    const std::string dir = argv[1];
    quv::ossl::PKey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
    quv::ossl::Bio bio(BIO_new(BIO_s_mem()));
    if (!key || !bio ||
        PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
        return fail("cannot make a key");
    }
    // `pem` will point into memory the BIO owns: it is not freed here, and `bio` must live until
    // the bytes are copied by length into the string below.
    char* pem = nullptr;
    const long pemLength = BIO_get_mem_data(bio.get(), &pem);
    std::string error, notice;
    const auto signer = quv::tlog::NoteSigner::fromPem(
        std::string(pem, static_cast<std::size_t>(pemLength)), kOrigin, error);
    if (!signer) return fail(error);
    quv::tlog::StoreOptions options;
    options.directory = dir + "/log";
    options.identity = {kOrigin, signer->verifierKey()};
    std::string report;
    if (!quv::tlog::initLogDirectory(options.directory, std::nullopt, options.identity, report,
                                     error)) {
        return fail(error);
    }
    auto store = quv::tlog::Store::open(options, error, notice);
    if (!store) return fail(error);
    std::string entries;
    std::vector<std::string> batch;
    std::string checkpoint13, checkpoint37;
    for (int i = 0; i < 37; ++i) {
        batch.push_back(lineNumber(i));
        entries += batch.back() + "\n";
        // Appends in three batches, entries 0-4, 5-12 and 13-36, so the log grows to 5, then 13,
        // then 37 entries.
        if (i == 4 || i == 12 || i == 36) {
            std::uint64_t first = 0;
            if (!store->append(batch, first, error)) return fail(error);
            batch.clear();
        }
        // Has to come after the append of the same pass: only then does the log hold 13 entries (0
        // to 12), the size this checkpoint is named for.
        if (i == 12 && !store->publishCheckpoint(*signer, kOrigin, checkpoint13, error)) {
            return fail(error);
        }
    }
    if (!store->publishCheckpoint(*signer, kOrigin, checkpoint37, error)) return fail(error);
    std::vector<quv::tlog::Hash> consistency;
    if (!quv::tlog::consistencyProof(*store, 13, 37, consistency)) return fail("no consistency proof");
    bool ok = write(dir + "/vkey", quv::tlog::formatVerifierKey(signer->verifierKey()) + "\n") &&
              write(dir + "/origin", kOrigin + "\n") && write(dir + "/entries", entries) &&
              write(dir + "/checkpoint-13", checkpoint13) &&
              write(dir + "/checkpoint-37", checkpoint37) &&
              write(dir + "/consistency-13-37", quv::tlog::formatHashLines(consistency));
    // Each proof is made against the final size of 37 and carries that checkpoint and its own
    // entry line, without the newline that DIR/entries adds. The first failed write ends the loop.
    for (int i = 0; ok && i < 37; ++i) {
        quv::tlog::ProofFile proof;
        proof.extra = lineNumber(i);
        proof.index = static_cast<std::uint64_t>(i);
        proof.checkpoint = checkpoint37;
        if (!quv::tlog::inclusionProof(*store, proof.index, 37, proof.path)) return fail("no path");
        ok = write(dir + "/proof-" + std::to_string(i) + ".tlog-proof", quv::tlog::formatProof(proof));
    }
    return ok ? 0 : fail("cannot write the files");
}
