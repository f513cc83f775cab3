// A plain GET of a text resource of the signing service (the transparency
// log's endpoints), over the same pooled, mutually authenticated connections
// as the layer's three functions. Not exported from the layer: quv-sign links
// it itself (quv_client_fetch).
#ifndef QUV_CLIENT_FETCH_TEXT_H
#define QUV_CLIENT_FETCH_TEXT_H

#include <cstdint>
#include <string>

namespace quv_client {

/// GETs `target` (path and query) with the client's files, as the three
/// functions take them. kStatusOk when an answer arrived, whatever its HTTP
/// status (in `httpStatus`, its body in `body`, at most 1 MiB); else the
/// status word of what failed (configuration, credentials, no answer).
std::uint32_t fetchText(const char* clientFile1, const char* clientParam, const char* clientFile2,
                        const std::string& target, int& httpStatus, std::string& body);

}  // namespace quv_client

#endif  // QUV_CLIENT_FETCH_TEXT_H
