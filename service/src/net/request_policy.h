// What the transport decides from a request's head alone, before any byte of
// its body is read: the refusals (HTTP 415, 413, 431) and what a refused or
// unreadable request is recorded as.
#ifndef QUV_SERVICE_NET_REQUEST_POLICY_H
#define QUV_SERVICE_NET_REQUEST_POLICY_H

#include "net/exchange.h"
#include "net/limits.h"

#include <boost/beast/core/error.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/optional/optional.hpp>

#include <cstdint>

namespace quv_service {

using RequestHead = boost::beast::http::request_header<>;

/// The request's method, path (without the query) and header lines, or 431
/// in `refusal` when it has more header lines than the limit.
Request requestOf(const RequestHead& head, const ServerLimits& limits);

/// For a client with a good certificate, the refusal of a body the service
/// does not read: 415 for a content coding other than identity or a transfer
/// coding other than chunked, 413 for a declared length above the limit; 0
/// when the body may be read.
int bodyRefusal(const RequestHead& head, const boost::optional<std::uint64_t>& contentLength,
                const ServerLimits& limits);

/// True when the client waits for "100 Continue" before it sends the body.
bool expectsContinue(const RequestHead& head);

/// The answer for a read that failed: 431 or 413 when the head or the body
/// passed a limit, 400 for a request that is not HTTP; 0 when nothing is
/// answered (the peer went, a deadline, a TLS failure).
int readErrorRefusal(boost::beast::error_code ec);

}  // namespace quv_service

#endif  // QUV_SERVICE_NET_REQUEST_POLICY_H
