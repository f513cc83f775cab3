// The signing service's status words: the one table of their values, names
// and messages, shared by the service that sets them, the Client layer that
// passes them on and the signing library that prints their messages.
#ifndef QUV_COMMON_SERVICE_STATUS_H
#define QUV_COMMON_SERVICE_STATUS_H

#include <cstdint>

// name (the constant is k<name>), value, message. Values and messages never change; the range has gaps.
#define QUV_SERVICE_STATUS_WORDS(X)                                                                \
    X(Ok, 0x00000000u, "OK")                                                                       \
    X(SigningFailed, 0x00010001u, "Signing failed")                                               \
    X(InvalidSignInput, 0x00010002u, "Signing failed as a result of invalid input")              \
    X(BufferTooSmall, 0x00010003u, "Allocated buffer for signed content is too small")           \
    X(UnknownSigningKey, 0x00010004u,                                                            \
      "Signing service can't link SPID + KeyID combination to valid signing key")                 \
    X(InvalidSpid, 0x00010005u, "Signing failed as a result of invalid SPID")                     \
    X(ConfigUnreadable, 0x00010006u, "Cannot read client configuration file")                     \
    X(ConfigInvalid, 0x00010007u, "Invalid client configuration file")                            \
    X(InvalidComponentCount, 0x00010008u,                                                        \
      "Component count in VRL size field is invalid/not supported")                               \
    X(AccessListMismatch, 0x00010009u,                                                           \
      "Input data doesn't conform to access control list definition")                             \
    X(LengthMismatch, 0x00010010u,                                                                \
      "The sum of SW component lengths is not equal to the length of the payload")                \
    X(NotAuthorised, 0x00020001u, "Client is not authorized to sign data")                        \
    X(InvalidWwid, 0x00020002u, "Client certificate contains an invalid WWID")                    \
    X(ClientCertInvalid, 0x00020003u, "Client certificate is not valid")                         \
    X(ScreeningDenied, 0x00040001u, "Signing request was denied in screening")                    \
    X(InvalidKeyInput, 0x00050001u, "Public key fetch failed as a result of invalid input")      \
    X(UnknownKey, 0x00050002u, "SPID + KeyID combination is unknown")                             \
    X(KeyNotPresent, 0x00050003u,                                                                \
      "SPID + KeyID combination is known, but key is not present in HSM")                         \
    X(NotInitialised, 0xFFFF0001u, "Signing service has not been properly initialized")           \
    X(NotImplemented, 0xFFFF0002u, "The requested functionality has not been yet implemented")    \
    X(InternalError, 0xFFFF0003u, "Internal error in signing service")

namespace quv::service_status {

#define QUV_SERVICE_STATUS_DEFINE(name, value, message) inline constexpr std::uint32_t k##name = value;
QUV_SERVICE_STATUS_WORDS(QUV_SERVICE_STATUS_DEFINE)
#undef QUV_SERVICE_STATUS_DEFINE

/// The service's refusal of a request whose audit line cannot be written
/// (nothing was done for it; the Client reports it as a failure of the
/// service). The service is not in a state to serve until its log is writable.
inline constexpr std::uint32_t kAuditUnavailable = kNotInitialised;

/// The message of every word without an entry of its own.
inline constexpr const char* kGeneralMessage = "General signing error";

/// The name of a status word ("UnknownKey"), or null for a word not in the table.
constexpr const char* name(std::uint32_t word) noexcept {
    switch (word) {
#define QUV_SERVICE_STATUS_NAME(name, value, message) \
    case value:                                        \
        return #name;
        QUV_SERVICE_STATUS_WORDS(QUV_SERVICE_STATUS_NAME)
#undef QUV_SERVICE_STATUS_NAME
        default:
            return nullptr;
    }
}

/// The message of a status word; kGeneralMessage for a word not in the table.
/// Never null.
constexpr const char* message(std::uint32_t word) noexcept {
    switch (word) {
#define QUV_SERVICE_STATUS_MESSAGE(name, value, message) \
    case value:                                           \
        return message;
        QUV_SERVICE_STATUS_WORDS(QUV_SERVICE_STATUS_MESSAGE)
#undef QUV_SERVICE_STATUS_MESSAGE
        default:
            return kGeneralMessage;
    }
}

}  // namespace quv::service_status

#endif  // QUV_COMMON_SERVICE_STATUS_H
