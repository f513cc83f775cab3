// quv-sign: builds, signs, checks and shows signed images with the signing
// library, as any host of the library would.
#include "commands.h"
#include "errors.h"
#include "files.h"
#include "key_source.h"
#include "log_commands.h"
#include "prompt.h"
#include "subcommand.h"

#include <quv_mobile_signing.h>

#include <CLI/CLI.hpp>

#include <new>
#include <string>

namespace {

using namespace quv_sign;

// Shown by run() at the end of the top-level help. The text is written by hand, so it has to
// change together with exitCode(), with the mapping of parse errors in run() and with the handlers
// in main(), which count running out of memory as an I/O failure.
const char* const kExitCodes =
    "Exit codes:\n"
    "  0  success (for verify: the image verified)\n"
    "  1  an image did not verify (verify prints the reason on one line; header and\n"
    "     attach write nothing), or log-monitor found the log's checkpoint or history\n"
    "     bad\n"
    "  2  usage error, or an input that cannot be used (e.g. a prefix not 128 bytes,\n"
    "     binary output to a terminal, keygen over an existing file without --force)\n"
    "  3  the signing library reported an error (its code's name, value and meaning\n"
    "     are printed)\n"
    "  4  a file could not be read or written, or an output is a directory or a\n"
    "     dangling symbolic link (or the tool ran out of memory)\n"
    "\n"
    "Outputs: a regular file (or the file a symbolic link points at) is replaced\n"
    "atomically and keeps its mode and group; a device, FIFO or socket is written\n"
    "as it is, never replaced; '-' and /dev/stdout are standard output.\n";

// Describes options that KeySource::addOptions registers elsewhere. Nothing ties the two together,
// so a renamed or added key option has to be edited here as well.
const char* const kKeySources =
    "Key sources (header, sign, pubkey take exactly one; permissions the service's):\n"
    "  --key FILE [--passphrase SOURCE]       PEM private key\n"
    "  --hsm 'pkcs11:token=LABEL;object=LABEL' [--hsm-module PATH] [--hsm-pin SOURCE]\n"
    "                                         key on a PKCS#11 token (or --hsm-token\n"
    "                                         LABEL --hsm-key LABEL)\n"
    "  --service-hexid HEX --spid N --keyid N --client-config FILE --client-cert FILE\n"
    "      [--client-passphrase SOURCE]       key in the signing service\n"
    "A SOURCE is file:PATH (its first line), env:NAME, fd:N, stdin or - (standard\n"
    "input), or prompt (asked at the terminal, echo off; also what - and stdin do\n"
    "on a terminal, and what --key and --client-cert do when the key is encrypted\n"
    "and standard input is a terminal). Pass phrases and PINs are never taken from\n"
    "the command line.\n";

// The subcommands and what they were parsed into.
struct Commands {
    // CLI11 keeps references to these members and writes to them while parsing. The one object in
    // run() must therefore stay in place from the registration of the options until dispatch() has
    // returned.
    HeaderArgs header;
    // Each command that takes a key has a KeySource of its own, so options registered for one
    // command never write into the settings of another.
    KeySource headerKeys;
    TbsArgs tbs;
    AttachArgs attach;
    SignArgs sign;
    KeySource signKeys;
    PubkeyArgs pubkey;
    KeySource pubkeyKeys;
    KeygenArgs keygen;
    PrefixArgs prefix;
    VerifyArgs verify;
    InspectArgs inspect;
    PermissionsArgs permissions;
    KeySource permissionKeys;
    LogProofArgs logProof;
    LogMonitorArgs logMonitor;
};

// Shared by header, tbs and attach, so that the three describe an image with the same options. A
// signature made over the output of tbs fits the image attach builds only if both are given the
// same fields and payload.
void addPrefixAndPayload(CLI::App& cmd, PrefixSource& prefix, std::string& payload) {
    // The option is kept in a variable because the exclusion below needs it. CLI11 makes an
    // exclusion work in both directions, so giving --prefix and --fields together is a usage error
    // in either order. The parser does not insist on one of them being present.
    CLI::Option* bytes =
        cmd.add_option("--prefix", prefix.prefix,
                       "128-byte header prefix: fields 0..15 at their offsets (bytes 24..27, the "
                       "size field, are computed)")
            ->type_name("FILE");
    cmd.add_option("--fields", prefix.fields,
                   "instead of --prefix: the fields as JSON, as prefix reads them")
        ->type_name("FILE")
        ->excludes(bytes);
    cmd.add_option("--payload", payload, "payload file (field 19)")->type_name("FILE")->required();
}

// `what` is placed in the middle of the help sentence: "the service's answer" becomes "print the
// service's answer as JSON". It has to be a noun phrase without a final stop.
void addJson(CLI::App& cmd, bool& json, const char* what) {
    // The first operand has to be a std::string, since two C strings cannot be joined with +.
    cmd.add_flag("--json", json, std::string("print ") + what + " as JSON");
}

// Registers the commands that build an image or the bytes to be signed for one. The lambdas
// capture `c` by reference and bind options to its members, so `c` has to outlive the parse.
void addImageCommands(CLI::App& app, const std::string& chosen, Commands& c) {
    command(app, chosen, "header", "build a signed image: 644-byte header, then the payload",
            [&c](CLI::App& header) {
        addPrefixAndPayload(header, c.header.prefix, c.header.payload);
        // Required even for standard output, which must be asked for with '-'. Forgetting the
        // option is then a usage error instead of binary data appearing on the console.
        header.add_option("-o,--output", c.header.output, "image file to write ('-': stdout)")
            ->type_name("FILE")->required();
        c.headerKeys.addOptions(header, KeyUse::Sign);
        header.footer("The image is checked as verify does before it is written.");
    });

    command(app, chosen, "tbs",
            "write the bytes a header signature covers, for a signer outside quv-sign",
            [&c](CLI::App& tbs) {
        // No key options are added here, because the signature is made by another program. The
        // flow is tbs, then that signer, then attach.
        addPrefixAndPayload(tbs, c.tbs.prefix, c.tbs.payload);
        tbs.add_option("-o,--output", c.tbs.output, "file to write ('-': stdout)")
            ->type_name("FILE")->required();
        // The output is the 128-byte prefix and the payload, without the rest of the 644-byte
        // header. A payload of 1000 bytes gives 1128 bytes to sign, while the finished image has
        // 1644.
        tbs.footer("Writes bytes 0..127 with the size field computed, then the payload. Sign them\n"
                   "with RSA-2048 PKCS#1 v1.5 SHA-256, e.g. openssl dgst -sha256 -sign KEY -out SIG TBS,\n"
                   "and give the signature to attach.");
    });

    command(app, chosen, "attach",
            "build a signed image from a signature made elsewhere over the tbs bytes",
            [&c](CLI::App& attach) {
        addPrefixAndPayload(attach, c.attach.prefix, c.attach.payload);
        attach.add_option("--signature", c.attach.signature, "the raw 256-byte signature")
            ->type_name("FILE")->required();
        // Needed as a separate input because a raw signature does not contain the key that made
        // it, while an image carries the signer's key in its header.
        attach.add_option("--pubkey", c.attach.pubkey, "the signer's public key (PEM or DER)")
            ->type_name("FILE")->required();
        attach.add_option("-o,--output", c.attach.output, "image file to write ('-': stdout)")
            ->type_name("FILE")->required();
        attach.footer("The image is written only when the signature verifies under the key.");
    });
}

// Registers the commands that work with keys, signatures and prefixes on their own, without
// building an image. Of these, sign and pubkey use an existing key and get the key source options;
// keygen makes a new one and only takes a pass phrase to encrypt it with.
void addKeyCommands(CLI::App& app, const std::string& chosen, Commands& c) {
    command(app, chosen, "sign", "write the raw 256-byte signature of a file",
            [&c](CLI::App& sign) {
        sign.add_option("input", c.sign.input, "file to sign ('-': stdin)")->type_name("FILE")->required();
        // The signature is as long as the RSA modulus: 2048 bits are 256 bytes.
        sign.add_option("-o,--output", c.sign.output, "signature file to write ('-': stdout)")
            ->type_name("FILE")->required();
        addJson(sign, c.sign.json, "the paths, sizes, the input's SHA-256 and the signing key's digest");
        c.signKeys.addOptions(sign, KeyUse::Sign);
    });

    command(app, chosen, "pubkey", "write the public key: PKCS#1 RSAPublicKey DER, or PEM with --pem",
            [&c](CLI::App& pubkey) {
        pubkey.add_flag("--pem", c.pubkey.pem,
                         "write PEM SubjectPublicKeyInfo (\"-----BEGIN PUBLIC KEY-----\"), the form "
                         "openssl dgst -verify takes");
        // Not required, unlike the output of the other commands here: leaving it out means
        // standard output, which suits the PEM form.
        pubkey.add_option("-o,--output", c.pubkey.output,
                           "file to write ('-': stdout, the default; DER is not written to a terminal)")
            ->type_name("FILE");
        addJson(pubkey, c.pubkey.json, "the path, format, size and the key's digest");
        c.pubkeyKeys.addOptions(pubkey, KeyUse::PublicKey);
    });

    command(app, chosen, "keygen", "make an RSA-2048 key file (PEM PKCS#8)",
            [&c](CLI::App& keygen) {
        keygen.add_option("-o,--output", c.keygen.output, "private key file to write (mode 0600)")
            ->type_name("FILE")->required();
        keygen.add_option("--pubout", c.keygen.pubout, "also write the public key (PEM SubjectPublicKeyInfo)")
            ->type_name("FILE");
        keygen.add_option("--passphrase", c.keygen.passphrase,
                           std::string("encrypt the key (PKCS#8, AES-256-CBC) with the pass phrase from: ") +
                               kSourceForms + "; asked twice at the terminal")
            ->type_name("SOURCE");
        // Applies to the private key file and to the --pubout file alike.
        keygen.add_flag("--force", c.keygen.force, "replace existing files (otherwise refused)");
        addJson(keygen, c.keygen.json, "the paths, sizes and the key's digest");
    });

    command(app, chosen, "prefix", "write the 128-byte header prefix from a JSON description of its fields",
            [&c](CLI::App& prefix) {
        // Optional, so that the command can stand at the end of a pipe, as in the round trip shown
        // in the footer.
        prefix.add_option("description", c.prefix.description,
                           "the description ('-': stdin, the default), e.g. what inspect --json writes")
            ->type_name("FILE");
        prefix.add_option("-o,--output", c.prefix.output, "prefix file to write ('-': stdout)")
            ->type_name("FILE")->required();
        // The sizes add up to the whole prefix: fourteen fields of 4 bytes are 56, and with 8 for
        // field 12 and 64 for field 13 that makes 128. Field 6 therefore starts at 6 * 4 = 24, the
        // bytes 24..27 named in the help of --prefix. In the example, value 7 in little order
        // stands for the bytes 07 00 00 00.
        prefix.footer(
            "The description: {\"fields\": [{\"id\": 0, \"hex\": \"5a4e5231\"},\n"
            "                {\"id\": 3, \"value\": 7, \"byteOrder\": \"little\"}, ...]}\n"
            "Caller fields are ids 0..5 and 7..15 (sizes as in the header layout: 4 bytes,\n"
            "field 12 8 bytes, field 13 64 bytes); each gives \"hex\" (exactly its size) or an\n"
            "unsigned \"value\" with its \"byteOrder\" (little or big). A field left out is\n"
            "zero-filled; field 6 (the size) and fields 16..19 are computed when the image is\n"
            "built, so what they hold is ignored. Round trip:\n"
            "  quv-sign inspect --json old.img | quv-sign prefix -o prefix.bin");
    });
}

// Registers the commands that only report: on an image, or on what the signing service allows the
// client.
void addCheckCommands(CLI::App& app, const std::string& chosen, Commands& c) {
    command(app, chosen, "verify", "check an image: size field, embedded RSA-2048 key, signature",
            [&c](CLI::App& verify) {
        verify.add_option("image", c.verify.image, "image file")->type_name("FILE")->required();
        verify.add_option("--pubkey", c.verify.pubkey,
                           "expected signer's public key (PEM or DER); without it a valid image only "
                           "proves it was signed by the key embedded in it")
            ->type_name("FILE");
        verify.add_flag("--json", c.verify.json, "print the result as JSON");
        // The two options are kept in variables because each has to name the other as a condition.
        CLI::Option* logProof =
            verify.add_option("--log-proof", c.verify.logProof,
                               "also check this transparency log proof (FILE.tlog-proof) of the signature")
                ->type_name("FILE");
        CLI::Option* logKey =
            verify.add_option("--log-key", c.verify.logKey, "the log's verifier key, NAME+KEYID+KEY")
                ->type_name("VKEY")->needs(logProof);
        // A CLI11 `needs` works in one direction only, so the pair takes two calls, and this one
        // has to wait until --log-key exists. Either option alone is now a usage error; a proof
        // cannot be checked without the log's key.
        logProof->needs(logKey);
        // Needs only --log-proof, which in turn brings in --log-key, so the key need not be named
        // again. The same holds for --log-policy.
        verify.add_option("--log-origin", c.verify.logOrigin, "the log's origin (default: the key's name)")
            ->type_name("ORIGIN")->needs(logProof);
        verify.add_option("--log-policy", c.verify.logPolicy,
                           "also require the witnesses' quorum of this policy file on the proof's checkpoint")
            ->type_name("FILE")->needs(logProof);
        verify.footer("Prints one line, OK: or FAIL: with the reason; exit 0 only when it verified.\n"
                      "With --log-policy (lines log, witness, group, quorum; see the README) the\n"
                      "proof's checkpoint must carry valid cosignatures of the policy's quorum, and\n"
                      "the line says when a quorum of witnesses had seen the entry in the log.");
    });

    command(app, chosen, "inspect", "print the fields of an image",
            [&c](CLI::App& inspect) {
        inspect.add_option("image", c.inspect.image, "image file")->type_name("FILE")->required();
        inspect.add_flag("--json", c.inspect.json,
                          "print JSON: the fields as prefix and header --fields read them");
    });

    command(app, chosen, "permissions", "print the signing service's permissions for the client",
            [&c](CLI::App& permissions) {
        addJson(permissions, c.permissions.json, "the service's answer");
        c.permissionKeys.addOptions(permissions, KeyUse::Permissions);
    });
}

// Runs the command that was parsed and returns its result as the exit code. The strings must equal
// the names given to command() at registration; a new command needs a line here too, or it parses
// well and then ends in the error at the bottom.
int dispatch(const CLI::App& app, const Commands& c) {
    // front() has an element to return because require_subcommand(1) makes the parse fail unless
    // exactly one command was given. This must not be called before a successful parse.
    const std::string name = app.get_subcommands().front()->get_name();
    if (name == "header") return runHeader(c.header, c.headerKeys);
    if (name == "tbs") return runTbs(c.tbs);
    if (name == "attach") return runAttach(c.attach);
    if (name == "sign") return runSign(c.sign, c.signKeys);
    if (name == "pubkey") return runPubkey(c.pubkey, c.pubkeyKeys);
    if (name == "keygen") return runKeygen(c.keygen);
    if (name == "prefix") return runPrefix(c.prefix);
    if (name == "verify") return runVerify(c.verify);
    if (name == "inspect") return runInspect(c.inspect);
    if (name == "permissions") return runPermissions(c.permissions, c.permissionKeys);
    // This command and log-monitor are registered by addLogCommands, not by the functions above.
    if (name == "log-proof") return runLogProof(c.logProof);
    if (name == "log-monitor") return runLogMonitor(c.logMonitor);
    printError("no subcommand");
    return exitCode(ErrorKind::Usage);
}

// Builds the parser, parses, applies the global settings and runs the command, in that order.
// Errors in the command line end here; exceptions thrown by a command pass through to main().
int run(int argc, char** argv) {
    CLI::App app{"quv-sign: build, sign, verify and inspect signed images", "quv-sign"};
    app.set_version_flag("--version", std::string("quv-sign ") + QUV_MOBILE_SIGNING_VERSION);
    app.require_subcommand(1);
    bool quiet = false;
    app.add_flag("-q,--quiet", quiet, "do not show the cause (and hint) under a library error");
    // Subcommands copy this setting from the parent when they are created, so it has to be made
    // before the add functions run. With it, both `quv-sign -q sign ...` and `quv-sign sign ...
    // -q` reach the flag.
    app.fallthrough();  // --quiet may follow the command too
    Commands commands;
    // Taken from the raw arguments ahead of CLI11's own parse, because command() wants the name
    // while the options are still being registered.
    const std::string chosen = chosenCommand(argc, argv);
    addImageCommands(app, chosen, commands);
    addKeyCommands(app, chosen, commands);
    addCheckCommands(app, chosen, commands);
    addLogCommands(app, chosen, commands.logProof, commands.logMonitor);
    // Set after the subcommands were added, which would otherwise inherit it.
    app.footer(std::string(kKeySources) + "\n" + kExitCodes);
    // CLI11 reports the help and version requests as exceptions too, and their type derives from
    // ParseError. The handler for Success must stay first, or --help would end with the usage
    // error code.
    try {
        app.parse(argc, argv);
    } catch (const CLI::Success& e) {  // --help, --version
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        // Called for the message it prints. The number it returns is CLI11's own and is dropped,
        // so that the caller sees the documented code for a usage error.
        app.exit(e);
        return exitCode(ErrorKind::Usage);
    }
    // Placed after the parse, whose help and error texts have been printed by then, and before
    // dispatch, so that it is in force when the command writes its results.
    separateResultsFromConsole();
    // The flag has its value only after the parse, and it must take effect before a command can
    // call the library.
    if (quiet) hideLibraryCauses();
    return dispatch(app, commands);
}

}  // namespace

// The outermost handler, which turns an exception left over from run() into one line of text and
// an exit code. std::bad_alloc derives from std::exception, so it has to be caught first to get
// its own message.
int main(int argc, char** argv) {
    try {
        return run(argc, argv);
    } catch (const std::bad_alloc&) {
        printError("out of memory");
        return exitCode(ErrorKind::Io);
    } catch (const std::exception& e) {
        printError(e.what());
        return exitCode(ErrorKind::Io);
    }
}
