// Keep-alive HTTPS connections to the signing service, one small pool per
// client configuration, shared by every thread of the process.
#ifndef QUV_CLIENT_CONNECTION_POOL_H
#define QUV_CLIENT_CONNECTION_POOL_H

#include "client_config.h"
#include "quv/ossl.h"

#include <openssl/x509.h>

#include <httplib.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace quv_client {

using quv::ossl::X509Ptr;

/// The connections of one configuration. A connection is used by one thread at
/// a time: a call leases one (an idle one, or a new one) and gives it back
/// when the exchange went well. At most kMaxIdle stay open.
class ConnectionPool {
public:
    static constexpr std::size_t kMaxIdle = 16;

    ConnectionPool(ClientSettings settings, X509Ptr certificate, quv::ossl::PKey key);

    struct Lease {
        std::unique_ptr<httplib::SSLClient> client;  ///< null when none could be made
        bool reused = false;
    };
    Lease lease();
    /// Returns a connection after a successful exchange.
    void giveBack(std::unique_ptr<httplib::SSLClient> client);
    /// A new connection, never an idle one.
    std::unique_ptr<httplib::SSLClient> makeClient() const;
    /// The longest one exchange may take: connecting plus one time-out.
    std::chrono::milliseconds exchangeLimit() const {
        return settings_.connectTimeout + settings_.timeout;
    }

private:
    const ClientSettings settings_;
    const X509Ptr certificate_;
    const quv::ossl::PKey key_;
    std::mutex mutex_;
    std::vector<std::unique_ptr<httplib::SSLClient>> idle_;
};

/// The pool for one configuration, credentials and pass phrase: created on
/// first use (configuration and credentials validated then), found again on
/// the following calls as long as none of the files changed. Returns a status
/// word; kStatusOk with `out` set.
std::uint32_t poolFor(const char* clientFile1, const char* clientParam, const char* clientFile2,
                      std::shared_ptr<ConnectionPool>& out);

}  // namespace quv_client

#endif  // QUV_CLIENT_CONNECTION_POOL_H
