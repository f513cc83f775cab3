// A bound on the time of each exchange with the service as a whole. The read
// and write time-outs bound each single read or write, so a service that
// trickles its handshake or its reply a byte at a time could otherwise hold a
// call for as long as it likes. One thread of the layer watches every
// exchange of the process: it is started at the first exchange, and when an
// exchange passes its deadline it shuts that exchange's socket down, which
// ends any connect, read or write under way.
#ifndef QUV_CLIENT_WATCHDOG_H
#define QUV_CLIENT_WATCHDOG_H

#include <chrono>
#include <cstdint>
#include <mutex>
#include <utility>

#include "native_socket.h"

namespace quv_client {

using Clock = std::chrono::steady_clock;

/// The socket of one connection as the watchdog sees it. On POSIX systems it
/// holds a duplicate of the connection's descriptor, so a shutdown can never
/// reach a descriptor that the connection closed and the process reused.
class WatchedSocket {
public:
    WatchedSocket() = default;
    ~WatchedSocket();
    WatchedSocket(const WatchedSocket&) = delete;
    WatchedSocket& operator=(const WatchedSocket&) = delete;

    /// Takes note of the connection's new socket (from the socket set-up
    /// callback of the connection, on the exchange's thread).
    void adopt(NativeSocket socket);
    /// Ends any connect, read or write under way on the connection, and any
    /// the connection starts later: it is not to be used again.
    void shutdown();

private:
    std::mutex mutex_;
    NativeSocket socket_ = kNoSocket;
    bool shutDown_ = false;  // a socket adopted later is shut down at once
};

/// Watches one exchange from construction to destruction (or finish()).
class ExchangeWatch {
public:
    ExchangeWatch(WatchedSocket& socket, Clock::time_point deadline);
    ~ExchangeWatch() { finish(); }
    ExchangeWatch(const ExchangeWatch&) = delete;
    ExchangeWatch& operator=(const ExchangeWatch&) = delete;

    /// Ends the watch; true when the deadline was reached and the socket shut
    /// down. The same answer on every further call.
    bool finish();

private:
    std::pair<Clock::time_point, std::uint64_t> key_;
    bool finished_ = false;
    bool fired_ = false;
};

}  // namespace quv_client

#endif  // QUV_CLIENT_WATCHDOG_H
