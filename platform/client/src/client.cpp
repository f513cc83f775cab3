// The three functions of the Client layer: HTTPS with mutual TLS to the
// signing service (see README.md for the protocol and the status words).
//
// Nothing here throws across the C boundary; every failure is a nonzero
// result with a status word.

#include "quv_client.h"

#include "client_config.h"
#include "connection_pool.h"
#include "reply.h"
#include "watchdog.h"

#include <nlohmann/json.hpp>

#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace quv_client {

namespace {

constexpr std::int32_t kFailed = 1;
constexpr std::size_t kMaxHexIdLength = 128;

// The text handed out by fetch_user_permissions, one per thread.
thread_local std::string permissionsText;

bool validHexId(const char* hexId) {
    const std::size_t length = std::strlen(hexId);
    if (length == 0 || length > kMaxHexIdLength) return false;
    return std::strspn(hexId, "0123456789abcdefABCDEF") == length;
}

std::uint32_t transportStatus(httplib::Error error) {
    return error == httplib::Error::SSLLoadingCerts ? kStatusConfigInvalid : kStatusUnreachable;
}

// Sends one request over a pooled connection and turns the reply into its
// JSON document. A reused keep-alive connection that the service has closed
// in the meantime is replaced once by a new one.
template <typename Send>
std::uint32_t exchange(ConnectionPool& pool, const Send& send, nlohmann::json& reply) {
    // Each attempt is bounded as a whole, not only read by read.
    const auto bounded = [&](httplib::SSLClient& client, bool& timedOut) {
        ExchangeWatchdog watchdog(client, pool.exchangeLimit());
        httplib::Result result = send(client);
        timedOut = watchdog.fired();
        return result;
    };
    ConnectionPool::Lease lease = pool.lease();
    if (!lease.client) return kStatusClientCertInvalid;
    bool timedOut = false;
    httplib::Result result = bounded(*lease.client, timedOut);
    if (!result && !timedOut && lease.reused &&
        (result.error() == httplib::Error::Read || result.error() == httplib::Error::Write)) {
        lease.client = pool.makeClient();
        if (!lease.client) return kStatusClientCertInvalid;
        result = bounded(*lease.client, timedOut);
    }
    if (timedOut) return kStatusUnreachable;  // the connection is dropped with the lease
    if (!result) return transportStatus(result.error());

    const httplib::Response& response = result.value();
    const std::uint32_t word = readReply(response.status, response.body, reply);
    // A well-formed reply of any status leaves the connection usable.
    if (reply.is_object()) pool.giveBack(std::move(lease.client));
    return word;
}

std::int32_t finish(std::uint32_t st, std::uint32_t* status) {
    if (st == kStatusOk) return 0;
    if (status != nullptr) *status = st;
    return kFailed;
}

bool haveClientFiles(const char* clientFile1, const char* clientParam, const char* clientFile2) {
    return clientFile1 != nullptr && clientParam != nullptr && clientFile2 != nullptr;
}

httplib::Headers keyHeaders(const char* hexId, std::int32_t spid) {
    return {{"Quv-Hex-Id", hexId}, {"Quv-Spid", std::to_string(spid)}};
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
        return kStatusInvalidSignInput;
    }
    std::shared_ptr<ConnectionPool> pool;
    if (const std::uint32_t st = poolFor(clientFile1, clientParam, clientFile2, pool);
        st != kStatusOk) {
        return st;
    }
    httplib::Headers headers = keyHeaders(hexId, *spid);
    headers.emplace("Quv-Key-Id", std::to_string(*keyId));
    const char* body = data == nullptr ? "" : reinterpret_cast<const char*>(data);
    nlohmann::json reply;
    const std::uint32_t st = exchange(
        *pool,
        [&](httplib::SSLClient& client) {
            return client.Post("/v1/sign", headers, body, *dataLength,
                               "application/octet-stream");
        },
        reply);
    if (st != kStatusOk) return st;
    if (const std::uint32_t copied = copyBinaryField(reply, "signature", signature, signatureSize);
        copied != kStatusOk) {
        return copied;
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
        return kStatusInvalidKeyInput;
    }
    std::shared_ptr<ConnectionPool> pool;
    if (const std::uint32_t st = poolFor(clientFile1, clientParam, clientFile2, pool);
        st != kStatusOk) {
        return st;
    }
    httplib::Headers headers = keyHeaders(hexId, *spid);
    headers.emplace("Quv-Key-Selector", std::to_string(selector));
    nlohmann::json reply;
    const std::uint32_t st = exchange(
        *pool, [&](httplib::SSLClient& client) { return client.Get("/v1/public-key", headers); },
        reply);
    if (st != kStatusOk) return st;
    return copyBinaryField(reply, "key", key, keySize);
}

std::uint32_t fetchUserPermissions(const char** text, const char* clientFile1,
                                   const char* clientParam, const char* clientFile2) {
    if (text == nullptr || !haveClientFiles(clientFile1, clientParam, clientFile2)) {
        return kStatusInvalidSignInput;
    }
    std::shared_ptr<ConnectionPool> pool;
    if (const std::uint32_t st = poolFor(clientFile1, clientParam, clientFile2, pool);
        st != kStatusOk) {
        return st;
    }
    nlohmann::json reply;
    const std::uint32_t st = exchange(
        *pool, [&](httplib::SSLClient& client) { return client.Get("/v1/permissions"); }, reply);
    if (st != kStatusOk) return st;
    std::string value;
    if (const std::uint32_t read = readPermissions(reply, value); read != kStatusOk) return read;
    permissionsText = std::move(value);
    *text = permissionsText.c_str();
    return kStatusOk;
}

template <typename Body>
std::int32_t guarded(std::uint32_t* status, const Body& body) {
    try {
        return finish(body(), status);
    } catch (...) {
        return finish(kStatusInternal, status);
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

}  // extern "C"
