/*
 * Finds a request's header and builds the transport's own short JSON answers, including the 503
 * that invites a retry.
 */
#include "net/exchange.h"

#include <strings.h>

namespace quv_service {

const std::string* Request::header(std::string_view name) const {
    const std::string* found = nullptr;
    for (const auto& [key, value] : headers) {
        // Equal sizes are required first, or "Host" would also match "Host-Extra" on its first
        // four characters.
        if (key.size() == name.size() && strncasecmp(key.data(), name.data(), name.size()) == 0) {
            if (found != nullptr) return nullptr;  // given twice: neither counts
            found = &value;
        }
    }
    return found;
}

Response httpAnswer(int httpStatus, const char* operation, const char* key, const char* value) {
    Response res;
    res.httpStatus = httpStatus;
    res.operation = operation;
    res.result = "http-" + std::to_string(httpStatus);
    res.body = std::string("{\"") + key + "\":\"" + value + "\"}";
    return res;
}

Response notProcessed(Response res) {
    // Only the status changes: result keeps what the caller set, so metrics count "http-503" only
    // if res was built so.
    res.httpStatus = 503;
    res.headers.emplace_back("Retry-After", "1");
    return res;
}

}  // namespace quv_service
