/*
 * Performs one GET on a leased pooled connection, with at most one retry on a new connection when
 * a reused one failed. The body streams into the caller's string through a size-checked receiver,
 * both rounds share one deadline, and an exception on the way ends as kStatusInternal.
 */
#include "fetch_text.h"

#include "client_config.h"
#include "connection_pool.h"
#include "no_sigpipe.h"
#include "reply.h"
#include "watchdog.h"

namespace quv_client {

std::uint32_t fetchText(const char* clientFile1, const char* clientParam, const char* clientFile2,
                        const std::string& target, int& httpStatus, std::string& body) {
    [[maybe_unused]] const NoSigpipe noSigpipe;
    try {
        std::shared_ptr<ConnectionPool> pool;
        if (const std::uint32_t st = poolFor(clientFile1, clientParam, clientFile2, pool);
            st != kStatusOk) {
            return st;
        }
        httplib::Request request;
        request.method = "GET";
        request.path = target;
        bool tooLarge = false;
        body.clear();
        request.content_receiver = [&](const char* data, std::size_t size, std::uint64_t,
                                       std::uint64_t) {
            // Subtracting cannot wrap, as body never grows past the limit: with 1,048,000 bytes
            // held, 576 more fit and 577 stop the transfer.
            if (size > kMaxReplyBody - body.size()) {
                tooLarge = true;
                return false;
            }
            body.append(data, size);
            return true;
        };
        // A pooled connection the service closed meanwhile fails before any
        // answer: one more try on a new connection, within the same bound.
        const Clock::time_point deadline = Clock::now() + pool->exchangeLimit();
        ConnectionPool::Lease lease = pool->lease();
        for (int round = 0; round < 2 && lease.connection; ++round) {
            httplib::Response response;
            httplib::Error error = httplib::Error::Success;
            bool done = false;
            bool timedOut = false;
            {
                // The inner scope ends the watch before the connection is given back or replaced.
                ExchangeWatch watch(lease.connection->watched(), deadline);
                done = lease.connection->send(request, response, error);
                timedOut = watch.finish();
            }
            if (done) {
                httpStatus = response.status;
                pool->giveBack(std::move(lease.connection));
                return kStatusOk;
            }
            if (tooLarge) return kStatusInternal;
            // Only a reused connection earns a second round; reused is false from then on, so a
            // second failure returns here.
            if (timedOut || !lease.reused || Clock::now() >= deadline) return kStatusUnreachable;
            pool->dropIdle();
            // Bytes from the failed round must neither precede the new answer nor count against
            // its limit.
            body.clear();
            lease.connection = pool->makeConnection();
            lease.reused = false;
        }
        return lease.connection ? kStatusUnreachable : kStatusClientCertInvalid;
    } catch (...) {
        return kStatusInternal;
    }
}

}  // namespace quv_client
