// The commands of quv-sign, each from its parsed arguments to an exit code.
// Every command writes its results through the result stream (files.h) or
// to files, and its errors as one line (or two, with a cause) to standard
// error.
#ifndef QUV_SIGN_COMMANDS_H
#define QUV_SIGN_COMMANDS_H

#include "key_source.h"

#include <string>

namespace quv_sign {

/// Where the header's first 128 bytes come from: exactly one is set.
struct PrefixSource {
    std::string prefix;  ///< the bytes themselves (--prefix)
    std::string fields;  ///< a JSON description of the caller fields (--fields)
};

struct HeaderArgs {
    PrefixSource prefix;
    std::string payload;
    std::string output;
};
int runHeader(const HeaderArgs& args, const KeySource& keys);

struct TbsArgs {
    PrefixSource prefix;
    std::string payload;
    std::string output;
};
int runTbs(const TbsArgs& args);

struct AttachArgs {
    PrefixSource prefix;
    std::string payload;
    std::string signature;
    std::string pubkey;
    std::string output;
};
int runAttach(const AttachArgs& args);

struct SignArgs {
    std::string input;
    std::string output;
    bool json = false;
};
int runSign(const SignArgs& args, const KeySource& keys);

struct PubkeyArgs {
    std::string output = "-";
    bool pem = false;
    bool json = false;
};
int runPubkey(const PubkeyArgs& args, const KeySource& keys);

struct KeygenArgs {
    std::string output;
    std::string pubout;
    std::string passphrase;  ///< a secret source, or empty for an unencrypted key
    bool force = false;      ///< replace existing files
    bool json = false;
};
int runKeygen(const KeygenArgs& args);

struct PrefixArgs {
    std::string description = "-";  ///< the JSON description ('-': standard input)
    std::string output;
};
int runPrefix(const PrefixArgs& args);

struct VerifyArgs {
    std::string image;
    std::string pubkey;
    bool json = false;
    std::string logProof;   ///< a .tlog-proof file to check beside the image
    std::string logKey;     ///< the transparency log's verifier key
    std::string logOrigin;  ///< default: the key's name
    std::string logPolicy;  ///< a policy file whose witness quorum must have cosigned
};
int runVerify(const VerifyArgs& args);

struct InspectArgs {
    std::string image;
    bool json = false;
};
int runInspect(const InspectArgs& args);

struct PermissionsArgs {
    bool json = false;
};
int runPermissions(const PermissionsArgs& args, const KeySource& keys);

/// Leaves out the "cause: ..." line that follows a library error (--quiet).
void hideLibraryCauses();

/// Prints "quv-sign: <message>" on standard error.
void printError(const std::string& message);

}  // namespace quv_sign

#endif  // QUV_SIGN_COMMANDS_H
