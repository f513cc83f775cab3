// The three functions of the Client layer: HTTPS with mutual TLS to the
// signing service (see README.md for the protocol and the status words).
//
// Nothing here throws across the C boundary; every failure is a nonzero
// result with a status word.

#include "quv_client.h"

#include "client_config.h"
#include "connect_reason.h"
#include "failure.h"
#include "quv/hex.h"
#include "quv/protocol.h"
#include "connection_pool.h"
#include "no_sigpipe.h"
#include "reply.h"
#include "watchdog.h"

#include <nlohmann/json.hpp>
#include <openssl/err.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace quv_client {

namespace {

constexpr std::int32_t kFailed = 1;
constexpr std::size_t kMaxHexIdLength = 128;
const char* const kBadArguments =
    "a null argument, or a hexId that is not 1 to 128 hexadecimal digits";
// Tries of one exchange at most after connection failures: the first and two
// on new connections.
constexpr int kMaxAttempts = 3;
// Tries at most when the service said it did not process the request. Behind
// a round-robin balancer, each new connection goes to the next instance in
// turn, so while the other clients of a refusing instance reconnect too, a few
// of the tries can land on that instance again before the balancer's checks
// take it out; five tries, spread out, make that all but impossible.
constexpr int kMaxNotProcessedAttempts = 5;
// The pause after the n-th such refusal is drawn from
// [0, kNotProcessedPause * 2^(n-1)] (150 ms at most in all): the refused
// clients do not all come back at once, and a busy service is not met with
// tries in lock step.
constexpr std::chrono::milliseconds kNotProcessedPause{10};

// The text handed out by fetch_user_permissions, one per thread.
thread_local std::string permissionsText;

bool validHexId(const char* hexId) {
    const std::size_t length = std::strlen(hexId);
    if (length == 0 || length > kMaxHexIdLength) return false;
    return quv::hex::isHex(std::string_view(hexId, length));
}

// One try of an exchange on one connection, and what became of it.
struct Attempt {
    bool done = false;        ///< a whole reply arrived
    httplib::Error error = httplib::Error::Success;
    bool replyStarted = false;  ///< the reply's status line and header fields arrived
    bool tooLarge = false;      ///< the reply declared or sent a body above kMaxReplyBody
    bool timedOut = false;      ///< the watchdog ended it at the exchange's deadline
    bool refused = false;       ///< the service's certificate was refused
    std::string tlsReason;      ///< OpenSSL's reason for a failed TLS step, if it gave one
    Clock::duration took{};
    int httpStatus = 0;
    bool retryAfter = false;  ///< the reply carries Retry-After
    std::string body;

    /// The service said it did not process the request (HTTP 503 with
    /// Retry-After: busy, stopping, its audit log down). Nothing of it was
    /// done, so it may go again, on a new connection (behind a balancer, to
    /// another instance).
    bool notProcessed() const { return done && httpStatus == 503 && retryAfter; }

    /// A failure of the connection itself before the reply began (refused,
    /// reset, closed while idle in the pool, a failed write), which a new
    /// connection may well not meet. A time-out is not one.
    bool retryable(std::chrono::milliseconds timeout) const {
        if (done || replyStarted || tooLarge || timedOut || refused || took >= timeout) {
            return false;
        }
        switch (error) {
            case httplib::Error::Connection:
            case httplib::Error::SSLConnection:
            case httplib::Error::Read:
            case httplib::Error::Write:
            case httplib::Error::Unknown:
                return true;
            default:
                return false;
        }
    }
};

// A declared Content-Length above the limit (digits only; httplib refuses
// anything else itself).
bool declaresTooMuch(const httplib::Response& response) {
    if (!response.has_header("Content-Length")) return false;
    std::size_t value = 0;
    for (const char c : response.get_header_value("Content-Length")) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<std::size_t>(c - '0');
        if (value > kMaxReplyBody) return true;
    }
    return false;
}

// OpenSSL's reason for the first error this thread's exchange left (the
// later ones follow from it; "" when it left none); the queue is emptied, so
// that nothing of the layer's is left in the host's thread.
std::string tlsReasonOfExchange() {
    const unsigned long error = ERR_peek_error();
    const char* reason = error != 0 ? ERR_reason_error_string(error) : nullptr;
    std::string out = reason != nullptr ? reason : "";
    quv::ossl::clearErrors();
    return out;
}

std::string milliseconds(std::chrono::milliseconds value) {
    return std::to_string(value.count()) + " ms";
}

// Why an exchange that brought no usable reply failed, in one phrase.
std::string whyNoReply(const Attempt& result, const ClientSettings& settings,
                       Clock::time_point deadline) {
    const std::string where = hostAndPort(settings.host, settings.port);
    const std::string openssl =
        result.tlsReason.empty() ? "" : " (OpenSSL: " + result.tlsReason + ")";
    if (result.timedOut) {
        return "time-out after " + milliseconds(settings.connectTimeout + settings.timeout) +
               " waiting for the whole answer of " + where + " (connectTimeoutMs + timeoutMs)";
    }
    if (result.refused) return ServiceConnection::certificateRefusal(settings);
    if (result.tooLarge) {
        return "the reply of " + where + " is larger than " + std::to_string(kMaxReplyBody) +
               " bytes";
    }
    switch (result.error) {
        case httplib::Error::Connection: {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            return whyNoConnection(settings.host, settings.port,
                                   std::min(left, settings.connectTimeout));
        }
        case httplib::Error::ConnectionTimeout:
            return "time-out after " + milliseconds(settings.connectTimeout) + " connecting to " +
                   where + " (connectTimeoutMs)";
        case httplib::Error::SSLConnection:
            // (A time-out leaves only the clean-up's complaint in the queue.)
            if (result.took >= settings.connectTimeout) {
                return "time-out after " + milliseconds(settings.connectTimeout) +
                       " in the TLS handshake with " + where + " (connectTimeoutMs)";
            }
            return "the TLS handshake with " + where + " failed" +
                   (openssl.empty() ? " (the connection was closed)" : openssl);
        case httplib::Error::Read:
            if (result.took >= settings.timeout) {
                return "time-out after " + milliseconds(settings.timeout) +
                       " waiting for the reply of " + where + " (timeoutMs)";
            }
            return std::string(result.replyStarted
                                   ? "the reply of " + where + " broke off"
                                   : "the connection to " + where + " ended before a reply") +
                   openssl;
        case httplib::Error::Write:
            return "the request could not be sent to " + where + openssl;
        default:
            return "the exchange with " + where + " failed (" + httplib::to_string(result.error) +
                   ")" + openssl;
    }
}

// Why a whole reply is not one the layer can use, or, for a refusal, who
// answered.
std::string whyRefused(int httpStatus, const nlohmann::json& reply,
                       const ClientSettings& settings) {
    const std::string where = hostAndPort(settings.host, settings.port);
    if (reply.is_object()) return "answered by the service at " + where;
    if (httpStatus == 413) {
        return "the service at " + where + " refused the request as too large (HTTP 413)";
    }
    if (httpStatus != 200) {
        return "the service at " + where + " answered HTTP " + std::to_string(httpStatus);
    }
    return "the reply of " + where + " is not a JSON object with a status word";
}

Attempt attempt(ServiceConnection& connection, httplib::Request request,
                Clock::time_point deadline) {
    Attempt result;
    // The body is refused as soon as it passes the limit, and before it is
    // read when its declared length does.
    request.response_handler = [&result](const httplib::Response& response) {
        result.replyStarted = true;
        result.tooLarge = declaresTooMuch(response);
        return !result.tooLarge;
    };
    request.content_receiver = [&result](const char* data, std::size_t size, std::uint64_t,
                                         std::uint64_t) {
        if (size > kMaxReplyBody - result.body.size()) {
            result.tooLarge = true;
            return false;
        }
        result.body.append(data, size);
        return true;
    };
    ServiceConnection::clearCertificateRefused();
    // OpenSSL's reasons read after a failure must be this exchange's.
    quv::ossl::clearErrors();
    const Clock::time_point start = Clock::now();
    httplib::Response response;
    {
        ExchangeWatch watch(connection.watched(), deadline);
        result.done = connection.exchange(request, response, result.error);
        result.timedOut = watch.finish();
    }
    result.took = Clock::now() - start;
    result.refused = ServiceConnection::certificateRefused();
    if (!result.done) result.tlsReason = tlsReasonOfExchange();
    result.httpStatus = response.status;
    result.retryAfter = response.has_header("Retry-After");
    return result;
}

// Sleeps a random time before the next try after the n-th refusal as not
// processed, never past the deadline.
void pauseBeforeTry(int n, Clock::time_point deadline) {
    thread_local std::minstd_rand random(std::random_device{}());
    const auto most = kNotProcessedPause * (1 << std::min(n - 1, 8));
    const auto pause = std::chrono::milliseconds(
        std::uniform_int_distribution<std::chrono::milliseconds::rep>(0, most.count())(random));
    std::this_thread::sleep_until(std::min(Clock::now() + pause, deadline));
}

// Sends one request over a pooled connection and turns the reply into its
// JSON document. A connection-level failure before the reply began, and a
// request the service did not process, are tried again on a new connection
// (the old one is dropped), within the same overall bound.
std::uint32_t exchange(ConnectionPool& pool, const httplib::Request& request,
                       nlohmann::json& reply) {
    const Clock::time_point deadline = Clock::now() + pool.exchangeLimit();
    const char* const noConnection =
        "no TLS connection could be set up with the client's certificate and key";
    ConnectionPool::Lease lease = pool.lease();
    if (!lease.connection) return failed(kStatusClientCertInvalid, noConnection);
    Attempt result = attempt(*lease.connection, request, deadline);
    int notProcessed = 0;
    for (int tries = 1;
         (result.notProcessed() ? tries < kMaxNotProcessedAttempts
                                : tries < kMaxAttempts && result.retryable(pool.timeout())) &&
         Clock::now() < deadline;
         ++tries) {
        if (result.notProcessed()) {
            pauseBeforeTry(++notProcessed, deadline);
        } else if (lease.reused) {
            pool.dropIdle();
        }
        lease.reused = false;
        lease.connection = pool.makeConnection();
        if (!lease.connection) return failed(kStatusClientCertInvalid, noConnection);
        result = attempt(*lease.connection, request, deadline);
    }
    if (!result.done || result.timedOut || result.refused || result.tooLarge) {
        noteFailure(whyNoReply(result, pool.settings(), deadline));
    }
    // A failed connection is dropped with the lease.
    if (result.timedOut || result.refused) return kStatusUnreachable;
    if (result.tooLarge) return kStatusInternal;
    if (!result.done) {
        return result.error == httplib::Error::Canceled ? kStatusInternal : kStatusUnreachable;
    }
    const std::uint32_t word = readReply(result.httpStatus, result.body, reply);
    if (word != kStatusOk) noteFailure(whyRefused(result.httpStatus, reply, pool.settings()));
    // A well-formed reply of any status leaves the connection usable; one from
    // an instance that does not process requests is not kept.
    if (reply.is_object() && !result.notProcessed()) pool.giveBack(std::move(lease.connection));
    return word;
}

// One exchange on the pool of the client's files.
std::uint32_t call(const char* clientFile1, const char* clientParam, const char* clientFile2,
                   const httplib::Request& request, nlohmann::json& reply) {
    std::shared_ptr<ConnectionPool> pool;
    if (const std::uint32_t st = poolFor(clientFile1, clientParam, clientFile2, pool);
        st != kStatusOk) {
        return st;
    }
    return exchange(*pool, request, reply);
}

// Why a reply's base64 field could not be handed out.
std::string unusableField(std::uint32_t word, const char* name, std::uint32_t bufferSize) {
    if (word == kStatusBufferTooSmall) {
        return std::string("the service's ") + name + " is longer than the caller's " +
               std::to_string(bufferSize) + "-byte buffer";
    }
    return std::string("the service's reply holds no well-formed \"") + name + "\"";
}

std::int32_t finish(std::uint32_t st, std::uint32_t* status) {
    if (st == kStatusOk) {
        beginCall();  // a step tried again may have noted a cause
        return 0;
    }
    if (status != nullptr) *status = st;
    return kFailed;
}

bool haveClientFiles(const char* clientFile1, const char* clientParam, const char* clientFile2) {
    return clientFile1 != nullptr && clientParam != nullptr && clientFile2 != nullptr;
}

namespace protocol = quv::protocol;

httplib::Request newRequest(protocol::Operation operation) {
    const protocol::Endpoint& endpoint = protocol::endpoint(operation);
    httplib::Request out;
    out.method = endpoint.method;
    out.path = endpoint.path;
    return out;
}

httplib::Request keyRequest(protocol::Operation operation, const char* hexId, std::int32_t spid) {
    httplib::Request out = newRequest(operation);
    out.headers = {{protocol::header::kHexId, hexId},
                   {protocol::header::kSpid, std::to_string(spid)}};
    return out;
}

std::uint32_t signBinary(const char* hexId, const std::int32_t* spid, const std::int32_t* keyId,
                         const std::uint8_t* data, const std::uint32_t* dataLength,
                         std::uint8_t* signature, std::uint32_t* signatureSize, std::uint8_t*,
                         std::uint32_t* extraSize, const char* clientFile1,
                         const char* clientParam, const char* clientFile2) {
    if (hexId == nullptr || spid == nullptr || keyId == nullptr || dataLength == nullptr ||
        (data == nullptr && *dataLength != 0) || signature == nullptr ||
        signatureSize == nullptr || !haveClientFiles(clientFile1, clientParam, clientFile2) ||
        !validHexId(hexId)) {
        return failed(kStatusInvalidSignInput, kBadArguments);
    }
    httplib::Request sign = keyRequest(protocol::Operation::kSign, hexId, *spid);
    sign.headers.emplace(protocol::header::kKeyId, std::to_string(*keyId));
    sign.headers.emplace("Content-Type", "application/octet-stream");
    if (data != nullptr) sign.body.assign(reinterpret_cast<const char*>(data), *dataLength);
    nlohmann::json reply;
    const std::uint32_t st = call(clientFile1, clientParam, clientFile2, sign, reply);
    if (st != kStatusOk) return st;
    if (const std::uint32_t copied = copyBinaryField(reply, protocol::member::kSignature, signature,
                                                          signatureSize);
        copied != kStatusOk) {
        return failed(copied, unusableField(copied, protocol::member::kSignature, *signatureSize));
    }
    // The second output buffer carries nothing from this service.
    if (extraSize != nullptr) *extraSize = 0;
    return kStatusOk;
}

std::uint32_t fetchPublicKey(const char* hexId, const std::int32_t* spid, std::int32_t selector,
                             std::uint8_t* key, std::uint32_t* keySize, const char* clientFile1,
                             const char* clientParam, const char* clientFile2) {
    if (hexId == nullptr || spid == nullptr || key == nullptr || keySize == nullptr ||
        !haveClientFiles(clientFile1, clientParam, clientFile2) || !validHexId(hexId)) {
        return failed(kStatusInvalidKeyInput, kBadArguments);
    }
    httplib::Request get = keyRequest(protocol::Operation::kPublicKey, hexId, *spid);
    get.headers.emplace(protocol::header::kKeySelector, std::to_string(selector));
    nlohmann::json reply;
    const std::uint32_t st = call(clientFile1, clientParam, clientFile2, get, reply);
    if (st != kStatusOk) return st;
    const std::uint32_t bufferSize = *keySize;
    const std::uint32_t copied = copyBinaryField(reply, protocol::member::kKey, key, keySize);
    return copied == kStatusOk
               ? copied
               : failed(copied, unusableField(copied, protocol::member::kKey, bufferSize));
}

std::uint32_t fetchUserPermissions(const char** text, const char* clientFile1,
                                   const char* clientParam, const char* clientFile2) {
    if (text == nullptr || !haveClientFiles(clientFile1, clientParam, clientFile2)) {
        return failed(kStatusInvalidSignInput, "a null argument");
    }
    nlohmann::json reply;
    const std::uint32_t st = call(clientFile1, clientParam, clientFile2,
                                  newRequest(protocol::Operation::kPermissions), reply);
    if (st != kStatusOk) return st;
    std::string value;
    if (const std::uint32_t read = readPermissions(reply, value); read != kStatusOk) {
        return failed(read, "the service's reply holds no permissions text");
    }
    permissionsText = std::move(value);
    *text = permissionsText.c_str();
    return kStatusOk;
}

template <typename Body>
std::int32_t guarded(std::uint32_t* status, const Body& body) {
    // Where writes cannot raise SIGPIPE by themselves (see no_sigpipe.h), the
    // whole call runs with the signal blocked.
    std::optional<NoSigpipe> noSigpipe;
    if (!kWritesRaiseNoSignal) noSigpipe.emplace();
    beginCall();
    try {
        return finish(body(), status);
    } catch (const std::bad_alloc&) {
        return finish(failed(kStatusInternal, "out of memory"), status);
    } catch (...) {
        return finish(failed(kStatusInternal, "an unexpected internal error"), status);
    }
}

}  // namespace

}  // namespace quv_client

extern "C" {

QUV_CLIENT_API int32_t QUV_CLIENT_CALL sign_binary(const char* hexId, const int32_t* spid,
                                                   const int32_t* keyId, const uint8_t* data,
                                                   const uint32_t* dataLength, uint8_t* signature,
                                                   uint32_t* signatureSize, uint8_t* extra,
                                                   uint32_t* extraSize, const char* clientFile1,
                                                   const char* clientParam,
                                                   const char* clientFile2, uint32_t* status) {
    return quv_client::guarded(status, [&] {
        return quv_client::signBinary(hexId, spid, keyId, data, dataLength, signature,
                                      signatureSize, extra, extraSize, clientFile1, clientParam,
                                      clientFile2);
    });
}

QUV_CLIENT_API int32_t QUV_CLIENT_CALL fetch_public_key(const char* hexId, const int32_t* spid,
                                                        int32_t selector, uint8_t* key,
                                                        uint32_t* keySize, const char* clientFile1,
                                                        const char* clientParam,
                                                        const char* clientFile2, uint32_t* status) {
    return quv_client::guarded(status, [&] {
        return quv_client::fetchPublicKey(hexId, spid, selector, key, keySize, clientFile1,
                                          clientParam, clientFile2);
    });
}

QUV_CLIENT_API int32_t QUV_CLIENT_CALL fetch_user_permissions(const char** text,
                                                              const char* clientFile1,
                                                              const char* clientParam,
                                                              const char* clientFile2,
                                                              uint32_t* status) {
    return quv_client::guarded(status, [&] {
        return quv_client::fetchUserPermissions(text, clientFile1, clientParam, clientFile2);
    });
}

QUV_CLIENT_API const char* QUV_CLIENT_CALL last_failure_cause(void) {
    return quv_client::failureCause();
}

}  // extern "C"
