// What went wrong, as a kind: each kind has one exit code, whatever the
// message says.
#ifndef QUV_SIGN_ERRORS_H
#define QUV_SIGN_ERRORS_H

namespace quv_sign {

enum class ErrorKind {
    None,          ///< success
    VerifyFailed,  ///< an image (or a signature to attach) did not verify
    Usage,         ///< the command line, or an input that cannot be used
    Library,       ///< the signing library reported an error
    Io,            ///< a file could not be read or written, or memory ran out
};

/// The one table of exit codes.
constexpr int exitCode(ErrorKind kind) {
    switch (kind) {
    case ErrorKind::None: return 0;
    case ErrorKind::VerifyFailed: return 1;
    case ErrorKind::Usage: return 2;
    case ErrorKind::Library: return 3;
    case ErrorKind::Io: return 4;
    }
    return 4;
}

}  // namespace quv_sign

#endif  // QUV_SIGN_ERRORS_H
