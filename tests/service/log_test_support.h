// What the service's transparency log tests share: key files made once,
// polling with a deadline, reading metrics, a signature through the Client
// layer, and the smallest configuration --check-config takes with a log.
#ifndef QUV_SERVICE_LOG_TEST_SUPPORT_H
#define QUV_SERVICE_LOG_TEST_SUPPORT_H

#include "service_fixture.h"
#include "test_keys.h"
#include "tool_run.h"

#include "quv_client.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>

namespace log_test {

/// An Ed25519 private key (PEM) at `path`, made there at its first use.
inline std::string ed25519KeyFile(const std::string& path) {
    if (!std::filesystem::exists(path)) {
        const quv_test::ToolRun made =
            quv_test::runProgram("openssl", {"genpkey", "-algorithm", "ed25519", "-out", path});
        if (made.exit != 0) throw std::runtime_error("openssl genpkey: " + made.err);
    }
    return path;
}

/// True once `condition` holds, polled until the deadline (generous: the
/// tests run on busy machines too).
inline bool waitFor(const std::function<bool()>& condition,
                    std::chrono::seconds deadline = std::chrono::seconds(30)) {
    const auto until = std::chrono::steady_clock::now() + deadline;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

/// The value of one sample of a metrics text, or -1 when it is not there.
inline double sample(const std::string& text, const std::string& name) {
    const std::size_t at = text.find("\n" + name + " ");
    return at == std::string::npos ? -1 : std::stod(text.substr(at + name.size() + 2));
}

/// How often `part` occurs in `text`.
inline std::size_t occurrences(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

/// One signature of `data` through the Client layer with client A's
/// certificate, under `hexId` (24 hex digits); true when it was answered.
inline bool signThroughClient(const quv_service_test::Pki& pki, const std::string& clientConfig,
                              const std::string& data, const char* hexId) {
    const std::int32_t spid = quv_service_test::kSpid;
    const std::int32_t keyId = quv_service_test::kKeyA;
    const auto length = static_cast<std::uint32_t>(data.size());
    std::uint8_t signature[512];
    std::uint32_t size = sizeof signature;
    std::uint32_t status = 0;
    return sign_binary(hexId, &spid, &keyId, reinterpret_cast<const std::uint8_t*>(data.data()),
                       &length, signature, &size, nullptr, nullptr, clientConfig.c_str(), "NOTSET",
                       pki.clientA.c_str(), &status) == 0;
}

/// The smallest configuration a --check-config takes with `transparencyLog`.
inline nlohmann::json checkableConfig(const quv_service_test::Pki& pki,
                                      nlohmann::json transparencyLog) {
    return {{"tls", {{"certificate", pki.serverCert}, {"key", pki.serverKey}, {"clientCa", pki.caCert}}},
            {"keys", nlohmann::json::array({{{"spid", quv_service_test::kSpid},
                                             {"keyId", quv_service_test::kKeyA},
                                             {"pemFile", pki.signingKeyA}}})},
            {"clients", nlohmann::json::array()},
            {"transparencyLog", std::move(transparencyLog)}};
}

}  // namespace log_test

#endif  // QUV_SERVICE_LOG_TEST_SUPPORT_H
