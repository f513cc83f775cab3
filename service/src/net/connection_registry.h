// Who is connected: the counts behind the caps on connections in all and per
// client address, admission of a new connection, and the eviction of idle
// keep-alive connections to make room. Knows nothing of sockets: a member is
// anything that reports its phase and can be asked to close.
#ifndef QUV_SERVICE_NET_CONNECTION_REGISTRY_H
#define QUV_SERVICE_NET_CONNECTION_REGISTRY_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace quv_service {

/// Where a connection is. Only kIdle connections (keep-alive, between two
/// requests) are closed to make room for new ones.
enum class Phase { kHandshake, kFirstRequest, kIdle, kHead, kBody, kQueued, kWriting, kClosing };

class ConnectionRegistry {
public:
    using Clock = std::chrono::steady_clock;

    /// A connection as the registry sees it; its calls may come from any thread.
    class Member {
    public:
        virtual ~Member() = default;
        virtual Phase phase() const = 0;
        /// When it last became idle (meaningful while phase() is kIdle).
        virtual Clock::time_point idleSince() const = 0;
        /// Closes it if it is still idle (room for a new one); returns at once.
        virtual void evict() = 0;
        /// At a stop: closes it now when no request is in flight, or whatever
        /// it does when `force`; returns at once.
        virtual void stop(bool force) = 0;
    };

    enum class Admission {
        kAdmitted,         ///< below the caps, or room made by evicting an idle connection
        kConnectionLimit,  ///< refused: as many connections as the service may hold, none idle
        kAddressLimit,     ///< refused: as many from that address as it may hold, none idle
    };

    struct Record {
        std::weak_ptr<Member> member;
        std::string address;
    };
    using Entry = std::list<Record>::iterator;

    ConnectionRegistry(std::size_t maxConnections, std::size_t maxPerAddress)
        : maxConnections_(maxConnections), maxPerAddress_(maxPerAddress) {}

    /// Whether a new connection from `address` may come in. At a cap the
    /// connection idle the longest (of that address, when it is the address
    /// that holds too many) is evicted and the new one admitted; with no idle
    /// connection to evict it is refused. Counts nothing: add() does.
    Admission admit(const std::string& address);

    /// Counts an admitted connection; the entry goes back with remove(), which
    /// the member's destructor calls. No member may die while the registry's
    /// lock is held, so the registry never holds the last reference to one.
    Entry add(std::weak_ptr<Member> member, std::string address);
    void remove(Entry entry);

    std::size_t open() const;
    /// Connections that have ended since start.
    std::uint64_t ended() const;
    /// The members still alive.
    std::vector<std::shared_ptr<Member>> live() const;
    void stopAll(bool force);

private:
    const std::size_t maxConnections_;
    const std::size_t maxPerAddress_;
    mutable std::mutex mutex_;
    std::list<Record> records_;
    std::unordered_map<std::string, std::size_t> perAddress_;
    std::size_t open_ = 0;
    std::uint64_t ended_ = 0;
};

}  // namespace quv_service

#endif  // QUV_SERVICE_NET_CONNECTION_REGISTRY_H
