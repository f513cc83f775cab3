/*
 * Turns a parsed head into the service's Request and maps heads and read errors to HTTP statuses,
 * where 0 means no refusal. The functions keep no state and do no I/O; sending the answer is left
 * to the caller.
 */
#include "net/request_policy.h"

#include <boost/beast/http/error.hpp>

#include <cstring>
#include <string>

#include <strings.h>

namespace quv_service {

namespace http = boost::beast::http;

namespace {

bool equalsNoCase(boost::beast::string_view a, const char* b) {
    // The view need not end in a zero byte, so the lengths are compared first and bound the
    // comparison.
    const std::size_t n = std::strlen(b);
    return a.size() == n && strncasecmp(a.data(), b, n) == 0;
}

}  // namespace

Request requestOf(const RequestHead& head, const ServerLimits& limits) {
    Request request;
    request.method = std::string(head.method_string());
    const boost::beast::string_view target = head.target();
    const std::size_t question = target.find('?');
    // "/a?b=c" gives the path "/a" and the query "b=c"; without a '?' the path is the whole
    // target.
    request.path = std::string(target.substr(0, question));
    if (question != boost::beast::string_view::npos) request.query = std::string(target.substr(question + 1));
    std::size_t count = 0;
    for (const auto& field : head) {
        // With a limit of 100, the 101st line sets the refusal and the first 100 are kept.
        if (++count > limits.maxHeaderCount) {
            request.refusal = 431;
            break;
        }
        request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    return request;
}

int bodyRefusal(const RequestHead& head, const boost::optional<std::uint64_t>& contentLength,
                const ServerLimits& limits) {
    const auto encoding = head.find(http::field::content_encoding);
    if (encoding != head.end() && !equalsNoCase(encoding->value(), "identity")) return 415;
    const auto transfer = head.find(http::field::transfer_encoding);
    // The whole value is compared, so a list such as "gzip, chunked" is refused.
    if (transfer != head.end() && !equalsNoCase(transfer->value(), "chunked")) return 415;
    if (contentLength && *contentLength > limits.maxBodyBytes) return 413;
    return 0;
}

bool expectsContinue(const RequestHead& head) {
    const auto expect = head.find(http::field::expect);
    return expect != head.end() && equalsNoCase(expect->value(), "100-continue");
}

int readErrorRefusal(boost::beast::error_code ec) {
    if (ec == http::error::header_limit) return 431;
    if (ec == http::error::body_limit) return 413;
    // Must come before the category test: both errors share the parser's category, and a peer that
    // merely left would otherwise get a 400.
    if (ec == http::error::end_of_stream || ec == http::error::partial_message) return 0;
    if (ec.category() == http::make_error_code(http::error::bad_target).category()) return 400;
    return 0;  // an I/O error or a TLS failure: nothing to answer
}

}  // namespace quv_service
