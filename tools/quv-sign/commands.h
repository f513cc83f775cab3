// The commands of quv-sign, each from its parsed arguments to an exit code.
// Every command writes its results through the result stream (files.h) or
// to files, and its errors as one line (or two, with a cause) to standard
// error.
#ifndef QUV_SIGN_COMMANDS_H
#define QUV_SIGN_COMMANDS_H

#include "key_source.h"

#include <string>

namespace quv_sign {

struct HeaderArgs {
    std::string prefix;
    std::string payload;
    std::string output;
};
int runHeader(const HeaderArgs& args, const KeySource& keys);

struct TbsArgs {
    std::string prefix;
    std::string payload;
    std::string output;
};
int runTbs(const TbsArgs& args);

struct AttachArgs {
    std::string prefix;
    std::string payload;
    std::string signature;
    std::string pubkey;
    std::string output;
};
int runAttach(const AttachArgs& args);

struct SignArgs {
    std::string input;
    std::string output;
};
int runSign(const SignArgs& args, const KeySource& keys);

struct PubkeyArgs {
    std::string output = "-";
    bool pem = false;
};
int runPubkey(const PubkeyArgs& args, const KeySource& keys);

struct KeygenArgs {
    std::string output;
    std::string pubout;
    std::string passphrase;  ///< a secret source, or empty for an unencrypted key
};
int runKeygen(const KeygenArgs& args);

struct VerifyArgs {
    std::string image;
    std::string pubkey;
    bool json = false;
};
int runVerify(const VerifyArgs& args);

struct InspectArgs {
    std::string image;
    bool json = false;
};
int runInspect(const InspectArgs& args);

int runPermissions(const KeySource& keys);

/// Prints "quv-sign: <message>" on standard error.
void printError(const std::string& message);

}  // namespace quv_sign

#endif  // QUV_SIGN_COMMANDS_H
