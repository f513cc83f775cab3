// One POST of a checkpoint to a witness (plain HTTP/1.1, one connection per
// request), bounded as a whole: name lookup, connect, write and read end
// within the bound, or the request fails.
#ifndef QUV_SERVICE_WITNESS_CLIENT_H
#define QUV_SERVICE_WITNESS_CLIENT_H

#include "service_config.h"

#include <chrono>
#include <string>

namespace quv_service {

struct WitnessReply {
    int status = 0;     ///< the HTTP status; 0: no answer (then `error` says why)
    std::string body;   ///< at most 64 KiB
    std::string error;
};

WitnessReply postToWitness(const LogWitness& witness, const std::string& body,
                           std::chrono::milliseconds bound);

}  // namespace quv_service

#endif  // QUV_SERVICE_WITNESS_CLIENT_H
